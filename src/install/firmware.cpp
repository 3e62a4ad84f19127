#include "install/firmware.h"

#include <algorithm>
#include <optional>

#include "install/boot_file.h"
#include "res/string_table.h"

namespace tessarin {
namespace {

std::string DriveRoot(char letter, char separator) {
  std::string root(1, letter);
  root += ':';
  root += separator;
  return root;
}

// How many of a failed check's findings the box names, and the log.
constexpr std::size_t kNamedInBox = 5;
constexpr std::size_t kNamedInLog = 50;

// "read-only, hidden, system and archive", "archive", "no mark".
std::string MarksText(std::uint32_t attributes) {
  static constexpr struct {
    std::uint32_t bit;
    const char* name;
  } kMarks[] = {
      {kAttrReadOnly, "read-only"}, {kAttrHidden, "hidden"}, {kAttrSystem, "system"}, {kAttrArchive, "archive"}};
  std::vector<const char*> names;
  for (const auto& mark : kMarks)
    if ((attributes & mark.bit) != 0) names.push_back(mark.name);
  if (names.empty()) return "no mark";
  std::string text = names[0];
  for (std::size_t i = 1; i < names.size(); ++i) text += std::string(i + 1 == names.size() ? " and " : ", ") + names[i];
  return text;
}

// The marks of the system files, set and then read back: a file system or
// reader that refuses a mark, or takes it without keeping it, leaves a
// card whose loader is not protected and may not be found. A file the
// archive did not bring is passed over without a word. One sentence per
// file whose marks did not take.
std::vector<std::string> MarkSystemFiles(FilePort& files, const std::vector<std::string>& systemFiles) {
  constexpr std::uint32_t kMarkBits = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive;
  std::vector<std::string> problems;
  for (const std::string& file : systemFiles) {
    if (!files.SetAttributes(file, kSystemFileAttributes)) {
      switch (files.Probe(file)) {
        case PathPresence::Absent:
          continue;
        case PathPresence::Unreadable:
          problems.push_back(file + ": cannot be read to be marked " + MarksText(kSystemFileAttributes));
          continue;
        case PathPresence::Present:
          problems.push_back(file + ": could not be marked " + MarksText(kSystemFileAttributes));
          continue;
      }
    }
    const std::optional<std::uint32_t> marks = files.Attributes(file);
    if (!marks) {
      problems.push_back(file + ": its marks cannot be read back");
    } else if ((*marks & kMarkBits) != kSystemFileAttributes) {
      problems.push_back(file + ": marked " + MarksText(kSystemFileAttributes) + ", but it reads back as " +
                         MarksText(*marks & kMarkBits));
    }
  }
  return problems;
}

// The findings of a failed check: each in the log (up to a limit), the
// first few in the box under the heading.
void ReportFindings(OperationLog& log, const std::string& heading, const std::vector<std::string>& findings) {
  for (std::size_t i = 0; i < findings.size() && i < kNamedInLog; ++i)
    log.LogNoScroll(std::string(kError) + heading + " " + findings[i]);
  if (findings.size() > kNamedInLog)
    log.LogNoScroll(std::string(kError) + heading + " " + std::to_string(findings.size() - kNamedInLog) +
                    " more entries.");
  std::string text = heading + "\n";
  for (std::size_t i = 0; i < findings.size() && i < kNamedInBox; ++i) text += "\n" + findings[i];
  if (findings.size() > kNamedInBox)
    text += "\n... and " + std::to_string(findings.size() - kNamedInBox) + " more, named in the log.";
  log.ShowMessageBox(text, kMbOk | kMbIconExclamation);
}

}  // namespace

InstallerCommand InstallerCommandFor(SystemKind kind, char driveLetter, char separator) {
  const SystemKindRecord& facts = SystemKindFacts(kind);
  InstallerCommand cmd;
  cmd.driveLetter = driveLetter;
  cmd.archive = TableString(facts.archiveString);
  cmd.commandLine = cmd.archive + ' ' + facts.installerOptions + DriveRoot(driveLetter, separator);
  if (FindSystemKind(kind) != nullptr) cmd.firstFiles.assign(facts.systemFiles.begin(), facts.systemFiles.end());
  return cmd;
}

std::vector<std::string> SystemFilesFor(SystemKind kind, char driveLetter, char separator) {
  std::vector<std::string> files;
  const SystemKindRecord* facts = FindSystemKind(kind);
  if (facts == nullptr) return files;
  for (const char* name : facts->systemFiles) files.push_back(DriveRoot(driveLetter, separator) + name);
  return files;
}

int InstallFirmware(InstallerPort& installer, FilePort& files, CardPort& card, OperationLog& log, SystemKind kind,
                    std::string driveEntry) {
  const char letter = DriveLetter(driveEntry);
  const char sep = files.Separator();
  const InstallerCommand command = InstallerCommandFor(kind, letter, sep);
  const InstallerOutcome outcome = installer.RunInstaller(command);
  if (!outcome.started) {
    // The operator learns which file: a missing archive is the usual cause.
    const std::string what = "The installer archive " + command.archive + " could not be started.";
    log.Log(std::string(kError) + what);
    log.ShowSystemError(outcome.error ? outcome.error : Failure::Own(FailureKind::InvalidData), what);
    return -1;
  }
  if (outcome.exitCode != 0) {
    log.ShowMessageBoxString(IDS_INSTALLER_FAILED, kMbOk | kMbIconExclamation);
    return -1;
  }
  const std::vector<std::string> systemFiles = SystemFilesFor(kind, letter, sep);
  if (const std::vector<std::string> unmarked = MarkSystemFiles(files, systemFiles); !unmarked.empty()) {
    ReportFindings(log, "The system files on the drive did not take their marks:", unmarked);
    return -1;
  }

  // A card that took the files but gives back something else fails as an
  // installation that went wrong.
  std::vector<std::string> differences;
  if (!installer.ProveInstallation(command, systemFiles, kSystemFileAttributes, differences)) {
    if (differences.empty()) {
      log.ShowMessageBoxString(IDS_INSTALLER_FAILED, kMbOk | kMbIconExclamation);
    } else {
      ReportFindings(log, "The drive does not give back what was installed on it:", differences);
    }
    return -1;
  }

  // Every file in place is not yet a card that starts: the boot sector
  // searches only the first entries of the root folder and reads its file
  // in a row, and the archive decides the order in which its files arrive.
  const SystemKindRecord* facts = FindSystemKind(kind);
  if (facts == nullptr || facts->bootFile.search == BootFileSearch::None) return 0;
  SectorBuffer sector = card.AllocateSector();
  if (!sector) {
    log.ShowMessageBoxString(IDS_MEMORY_ERROR, kMbOk | kMbIconExclamation);
    return -1;
  }
  const BootFileFinding finding = FindBootFile(facts->bootFile, [&](std::uint64_t n, std::uint8_t* bytes) {
    if (!card.ReadVolumeSector(driveEntry, n, sector)) return false;
    std::copy(sector.data(), sector.data() + kSectorSize, bytes);
    return true;
  });
  switch (finding) {
    case BootFileFinding::Reachable:
      return 0;
    case BootFileFinding::Unreadable:
      log.ShowMessageBoxString(IDS_CANNOT_OPEN_DRIVE, kMbOk | kMbIconExclamation);
      return -1;
    case BootFileFinding::NotSearched:
    case BootFileFinding::Scattered:
      log.ShowMessageBox(log.LoadResString(finding == BootFileFinding::NotSearched ? IDS_BOOT_FILE_NOT_FOUND
                                                                                   : IDS_BOOT_FILE_SCATTERED) +
                             "\n\n" + facts->bootFile.fileName,
                         kMbOk | kMbIconExclamation);
      return -1;
  }
  return -1;
}

}  // namespace tessarin
