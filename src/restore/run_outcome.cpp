#include "restore/run_outcome.h"

#include "card/system_kinds.h"
#include "install/project_folder.h"

namespace tessarin {
namespace {

std::string DriveName(const std::string& driveEntry) {
  const char letter = DriveLetter(driveEntry);
  if (letter == '\0' || letter == '-' || letter == ' ') return "none";
  return std::string(1, letter) + ":";
}

}  // namespace

int ExitStatusOf(RestoreResult result, bool cardChanged, bool copyLeft) {
  switch (result) {
    case RestoreResult::Completed:
      return kExitRestored;
    case RestoreResult::ProjectNotRestored:
      return kExitProjectWaits;
    case RestoreResult::Declined:
      return cardChanged ? kExitFailed : kExitDeclined;
    case RestoreResult::NoDrive:
    case RestoreResult::Refused:
      return cardChanged ? kExitFailed : kExitNothingChanged;
    case RestoreResult::Failed:
      // A step that failed before the card was written to changed nothing,
      // unless it left a saved copy behind.
      return cardChanged || copyLeft ? kExitFailed : kExitNothingChanged;
  }
  return kExitFailed;
}

std::string CardFactsForBox(bool cardChanged, const std::string& savedCopy, bool savedCopyExists) {
  if (!cardChanged) return {};
  std::string facts = "The drive has been changed.";
  if (savedCopy.empty()) {
    facts += " No Project Folder was saved from it.";
  } else if (savedCopyExists) {
    facts += " Its Project Folder is saved in " + savedCopy + ".";
  } else {
    facts += " The saved copy of its Project Folder in " + savedCopy + " is gone.";
  }
  return facts;
}

std::string CardFactsForBox(RestoreContext& ctx) {
  if (!ctx.m_bBoxesTellCard) return {};
  const std::string saved = SavedProjectCopy(ctx.ports.files.Separator());
  return CardFactsForBox(ctx.m_bCardChanged, saved, !saved.empty() && ctx.ports.files.Exists(saved));
}

std::string DescribeRunEnd(int status, const std::string& driveEntry, const std::string& archive,
                           const std::string& savedCopy, bool savedCopyExists) {
  std::string line = "End of the restore: exit status " + std::to_string(status) + " (" + ExitStatusMeaning(status) +
                     "); drive " + DriveName(driveEntry) + "; installer archive " +
                     (archive.empty() ? std::string("none") : archive) + "; ";
  if (savedCopy.empty()) {
    line += "no Project Folder waits.";
  } else if (savedCopyExists) {
    line += "the Project Folder waits in " + savedCopy + ".";
  } else {
    line += status == kExitRestored ? std::string("no Project Folder waits.")
                                    : "the saved copy of the Project Folder in " + savedCopy + " is gone.";
  }
  return line;
}

std::string DescribeRunEnd(RestoreContext& ctx, int status) {
  const std::string saved = SavedProjectCopy(ctx.ports.files.Separator());
  return DescribeRunEnd(status, ctx.m_strDrive, ctx.log.LoadResString(SystemKindFacts(g_nSystemKind).archiveString),
                        saved, !saved.empty() && ctx.ports.files.Exists(saved));
}

}  // namespace tessarin
