#include "restore/restore_sequence.h"

#include <algorithm>
#include <utility>

#include "boot/boot_sector.h"
#include "boot/master_boot_record.h"
#include "card/sector_layout.h"
#include "install/firmware.h"
#include "install/project_folder.h"
#include "restore/preflight.h"
#include "restore/saved_projects.h"

namespace tessarin {
namespace {

// The dialog's controls as a restore without the operator sees them: none
// to disable, no clip to play, the values its caller set. Boxes and log
// lines go to the operator's side as ever.
class NoControls final : public OperatorPort {
 public:
  NoControls(OperatorPort& ui, DialogValues values) : ui_(ui), values_(std::move(values)) {}
  int ShowMessageBox(const std::string& text, unsigned flags) override { return ui_.ShowMessageBox(text, flags); }
  void AddLogLine(const std::string& line) override { ui_.AddLogLine(line); }
  void AddLogLineNoScroll(const std::string& line) override { ui_.AddLogLineNoScroll(line); }
  void StartProgressAnimation() override {}
  void StopProgressAnimation() override {}
  void SetBusy(bool /*busy*/) override {}
  DialogValues ExchangeIntoMembers() override { return values_; }

 private:
  OperatorPort& ui_;
  DialogValues values_;
};

class Sequence {
 public:
  // controls: the dialog's (or none, for a restore without the operator,
  // who is then not asked before the card is formatted).
  Sequence(RestoreContext& ctx, OperatorPort& controls, bool askOperator)
      : ctx_(ctx), log_(ctx.log), ui_(controls), card_(ctx.ports.card), askOperator_(askOperator) {}

  RestoreResult Run();

 private:
  void Info(const char* text) { log_.Log(std::string(kInfo) + text); }

  // The operator must be able to find a project folder that was saved but
  // not put back: the last line of the log names it.
  void NameSavedProject() {
    const std::string saved = SavedProjectCopy(ctx_.ports.files.Separator());
    if (saved.empty()) return;
    if (ctx_.ports.files.Exists(saved)) {
      log_.Log(std::string(kWarning) + "The Project Folder is saved in " + saved);
    } else {
      log_.Log(std::string(kError) + "The saved copy of the Project Folder in " + saved + " is gone.");
    }
  }

  RestoreResult ExitLockFailed() {  // exit A
    log_.StopProgressAnimation();
    log_.Log(std::string(kError) + "Failed to Lock the Volume. Try removing reinserting drive and try again.");
    NameSavedProject();
    log_.ShowMessageBox(kLockFailedBox, kMbOk);
    ui_.SetBusy(false);
    return RestoreResult::Failed;
  }

  RestoreResult ExitFormatFailed() {  // exit B
    log_.StopProgressAnimation();
    log_.Log(std::string(kError) + "Failed to Format the drive. Try removing reinserting drive and try again.");
    NameSavedProject();
    log_.ShowMessageBox(kFormatFailedBox, kMbOk);
    ui_.SetBusy(false);
    return RestoreResult::Failed;
  }

  RestoreResult ExitMbrFailed() {  // exit C: the step has reported and stopped the animation
    card_.SetVolumeLock(drive_, false);
    NameSavedProject();
    ui_.SetBusy(false);
    return RestoreResult::Failed;
  }

  RestoreResult ExitStepFailed() {  // exit D
    log_.StopProgressAnimation();
    card_.SetVolumeLock(drive_, false);
    NameSavedProject();
    ui_.SetBusy(false);
    return RestoreResult::Failed;
  }

  RestoreResult ExitBackupFailed(BackupResult why) {
    log_.StopProgressAnimation();
    card_.SetVolumeLock(drive_, false);
    log_.Log(
        std::string(kError) +
        (why == BackupResult::NoTempFolder
             ? "Failed to back up the Project Folder: no temporary folder could be made. The drive was not changed."
         : why == BackupResult::NotDurable
             ? "Failed to back up the Project Folder: the copy could not be written to the disk for good. The "
               "drive was not changed."
             : "Failed to back up the Project Folder completely. The drive was not changed."));
    log_.ShowMessageBox(kBackupFailedBox, kMbOk | kMbIconExclamation);
    ui_.SetBusy(false);
    return RestoreResult::Failed;
  }

  // Stops with the card as it was: its lock let go, the box shown.
  void RefuseKeepingCard(unsigned box, const std::string& line) {
    ui_.StopProgressAnimation();
    log_.ShowMessageBox(WithDriveLetter(box), kMbOk | kMbIconExclamation);
    log_.Log(std::string(kError) + line);
    card_.SetVolumeLock(drive_, false);
    ui_.SetBusy(false);
  }

  // A text of the string table with the drive's letter for its "%c".
  std::string WithDriveLetter(unsigned id) const {
    std::string text = log_.LoadResString(id);
    if (const std::size_t at = text.find("%c"); at != std::string::npos) text.replace(at, 2, 1, DriveLetter(drive_));
    return text;
  }

  // The card, now held: who it is, which saved project folders wait for
  // it. A copy saved now is bound to the card (its note, then the card's
  // mark); a card that carries the mark of a waiting copy gets that copy
  // back, whatever it holds now; every other copy that waits is named.
  // False when the restore stops here, the card as it was (or, should
  // marking it fail, with only its disk signature changed).
  bool PlaceSavedProjects(BackupResult backup);
  std::optional<CardIdentity> IdentifyHeldCard();
  bool PutBackWaitingCopy(const WaitingCopy& copy, const std::optional<CardIdentity>& card);
  bool BindNewCopy(const CardIdentity& card);
  bool MarkCard(std::uint32_t mark);
  void NameWaitingCopies(const WaitingChoice& choice);
  // Each copy's note rewritten as set aside, for the reason given; false
  // (and said) when one could not be.
  bool SetAsideCopies(const std::vector<std::pair<WaitingCopy, std::string>>& copies);
  void RemoveFinishedCopies(const std::vector<WaitingCopy>& finished);
  // Marks a saved copy's note as put back, before the copy is deleted.
  bool FinishCopy(const std::string& folder);

  RestoreContext& ctx_;
  // How PlaceSavedProjects ended the restore, when it did.
  RestoreResult stopped_ = RestoreResult::Refused;
  OperationLog& log_;
  OperatorPort& ui_;
  CardPort& card_;
  const bool askOperator_;
  std::string drive_;
};

std::optional<CardIdentity> Sequence::IdentifyHeldCard() {
  SectorBuffer mbr = card_.AllocateSector();
  SectorBuffer vbr = card_.AllocateSector();
  if (!mbr || !vbr || !card_.ReadMbrSector(drive_, mbr) || !card_.ReadVolumeBootSector(drive_, vbr))
    return std::nullopt;
  return IdentifyCard(mbr.data(), vbr.data(), card_.Location(drive_));
}

bool Sequence::MarkCard(std::uint32_t mark) {
  SectorBuffer mbr = card_.AllocateSector();
  SectorBuffer back = card_.AllocateSector();
  if (!mbr || !back || !card_.ReadMbrSector(drive_, mbr)) return false;
  ctx_.NoteCardChanged();
  for (int i = 0; i < 4; ++i) mbr.data()[kMbrDiskSignature + i] = static_cast<std::uint8_t>(mark >> (8 * i));
  if (!card_.WriteMbrSector(drive_, mbr) || !card_.ReadBackMbrSector(drive_, back)) return false;
  return std::equal(mbr.data(), mbr.data() + kSectorSize, back.data());
}

bool Sequence::BindNewCopy(const CardIdentity& card) {
  FilePort& files = ctx_.ports.files;
  SavedCardNote note;
  note.card = card;
  note.savedAt = ctx_.ports.system.LocalDateTime();
  note.run = ctx_.runId;
  // A number the card never had: a clone of it keeps the old one.
  do {
    note.mark = ctx_.ports.system.NewCardMark();
  } while (note.mark == 0 || note.mark == card.diskSignature);
  note.contents = DigestSavedCopy(files, g_strSavedProjectFolder);
  // The note last, once the copy is on the disk; the mark on the card
  // only once the note is: a card that carries a mark always has its copy.
  if (!note.contents ||
      !files.WriteTextFile(g_strSavedProjectFolder + files.Separator() + kSavedCardNote, FormatSavedCardNote(note))) {
    DiscardSavedCopy(files);
    stopped_ = ExitBackupFailed(BackupResult::NotDurable);
    return false;
  }
  if (!MarkCard(note.mark)) {
    // Not formatted: the card still holds its project, and the copy is
    // let go (a mark that reached the card binds it to no copy).
    stopped_ = RestoreResult::Failed;
    DiscardSavedCopy(files);
    log_.StopProgressAnimation();
    log_.Log(std::string(kError) +
             "Failed to mark the drive as the one its saved Project Folder belongs to. Its "
             "Project Folder is still on it.");
    log_.ShowMessageBoxString(IDS_CANNOT_OPEN_DRIVE, kMbOk | kMbIconExclamation);
    card_.SetVolumeLock(drive_, false);
    ui_.SetBusy(false);
    return false;
  }
  return true;
}

bool Sequence::PutBackWaitingCopy(const WaitingCopy& copy, const std::optional<CardIdentity>& card) {
  FilePort& files = ctx_.ports.files;
  const std::string where = WaitingProject(copy, files.Separator());
  std::string why = WhyCopyUnfit(files, copy);
  if (why.empty() && !files.HoldFolder(copy.folder)) why = "another restore is putting it back";
  if (why.empty() && !card) why = "the drive cannot be read";
  if (!why.empty()) {
    // Never put back, never deleted: it may still be all there is.
    DiscardSavedCopy(files);
    std::string line = "The Project Folder saved by an earlier restore (" + copy.note.savedAt + ") in " + where +
                       " cannot be put back: " + why + ". It is kept there.";
    if (CarriesMark(copy.note, card.value_or(CardIdentity{})) && ctx_.setAsideCommand)
      line += " To keep it there and restore the drive with the Project Folder it holds now, saved beside it: " +
              ctx_.setAsideCommand(copy.folder);
    RefuseKeepingCard(IDS_SAVED_COPY_UNFIT, line + " The drive was not changed.");
    return false;
  }
  // What this restore saved of the card is not the project: the card
  // carries the mark of a copy whose restore did not finish.
  DiscardSavedCopy(files);
  g_strSavedProjectFolder = copy.folder;
  const bool own = CarriesMark(copy.note, *card);
  if (!own) {
    // Chosen by the operator: bound to this card before it is formatted.
    SavedCardNote note = copy.note;
    note.card = *card;
    note.state = CopyState::Waiting;
    note.setAsideAt.clear();
    note.setAsideWhy.clear();
    note.run = ctx_.runId;
    do {
      note.mark = ctx_.ports.system.NewCardMark();
    } while (note.mark == 0 || note.mark == card->diskSignature);
    if (!RewriteNote(files, copy, note) || !MarkCard(note.mark)) {
      stopped_ = RestoreResult::Failed;
      log_.StopProgressAnimation();
      log_.Log(std::string(kError) + "Failed to mark the drive as the one the saved Project Folder belongs to.");
      NameSavedProject();
      log_.ShowMessageBoxString(IDS_CANNOT_OPEN_DRIVE, kMbOk | kMbIconExclamation);
      card_.SetVolumeLock(drive_, false);
      ui_.SetBusy(false);
      return false;
    }
  }
  if (own) {
    log_.Log(std::string(kWarning) + "The Project Folder saved from this drive by an earlier restore (" +
             copy.note.savedAt + ") in " + where + " will be put back.");
  } else {
    log_.Log(std::string(kWarning) + "The Project Folder " +
             (NamesMark(copy.note, *card) ? std::string("set aside from this drive by an earlier restore (")
                                          : "saved from another drive (drive " + copy.note.card.location + ", ") +
             copy.note.savedAt + ") in " + where + ", chosen by the operator, will be put back.");
  }
  return true;
}

bool Sequence::FinishCopy(const std::string& folder) {
  FilePort& files = ctx_.ports.files;
  constexpr std::size_t kMaxNote = 4096;
  const auto text = files.ReadTextFile(folder + files.Separator() + kSavedCardNote, kMaxNote);
  const auto note = text ? ParseSavedCardNote(*text) : std::nullopt;
  if (!note) return false;
  SavedCardNote finished = *note;
  finished.state = CopyState::Finished;
  finished.setAsideAt = ctx_.ports.system.LocalDateTime();
  finished.setAsideWhy.clear();
  return RewriteNote(files, WaitingCopy{folder, *note}, finished);
}

void Sequence::NameWaitingCopies(const WaitingChoice& choice) {
  const char sep = ctx_.ports.files.Separator();
  for (const WaitingCopy& copy : choice.maybeThisCard) {
    std::string line = std::string(kWarning) + "A Project Folder saved from a drive like this one (" +
                       copy.note.savedAt + ", drive " + copy.note.card.location + ") waits in " +
                       WaitingProject(copy, sep) +
                       "; it is not put back by itself, as this drive does not carry its mark.";
    if (ctx_.putBackCommand) line += " To put it on this drive: " + ctx_.putBackCommand(copy.folder);
    log_.Log(line);
  }
  for (const WaitingCopy& other : choice.others)
    log_.Log(std::string(kWarning) + "A Project Folder saved by an earlier restore (" + other.note.savedAt +
             ", drive " + other.note.card.location + ") waits in " + WaitingProject(other, sep));
  for (const WaitingCopy& aside : choice.setAside) {
    std::string line = std::string(kWarning) + "A Project Folder set aside by an earlier restore (saved " +
                       aside.note.savedAt + " from drive " + aside.note.card.location + "; set aside " +
                       aside.note.setAsideAt + (aside.note.setAsideWhy.empty() ? "" : ": " + aside.note.setAsideWhy) +
                       ") is kept in " + WaitingProject(aside, sep) + "; it is never put back by itself.";
    if (ctx_.putBackCommand) line += " To put it on this drive: " + ctx_.putBackCommand(aside.folder);
    log_.Log(line);
  }
}

bool Sequence::SetAsideCopies(const std::vector<std::pair<WaitingCopy, std::string>>& copies) {
  FilePort& files = ctx_.ports.files;
  const std::string now = ctx_.ports.system.LocalDateTime();
  for (const auto& [copy, why] : copies) {
    if (!RewriteNote(files, copy, SetAside(copy.note, now, why))) {
      log_.Log(std::string(kError) + "The Project Folder saved by an earlier restore (" + copy.note.savedAt + ") in " +
               WaitingProject(copy, files.Separator()) +
               " could not be set aside; it would be put back over the drive's next Project Folder.");
      return false;
    }
    log_.Log(std::string(kWarning) + "The Project Folder saved from this drive by an earlier restore (" +
             copy.note.savedAt + ") in " + WaitingProject(copy, files.Separator()) + " is set aside: " + why +
             ". It is kept there and never put back by itself.");
  }
  return true;
}

void Sequence::RemoveFinishedCopies(const std::vector<WaitingCopy>& finished) {
  FilePort& files = ctx_.ports.files;
  for (const WaitingCopy& copy : finished) {
    // Held first: a restore that is still deleting it keeps it.
    bool removed = files.HoldFolder(copy.folder);
    if (removed) {
      files.ReleaseFolder(copy.folder);
      removed = files.DeleteFolderTree(copy.folder, kFofSilent | kFofNoConfirmation);
    }
    log_.Log(std::string(kWarning) + "What was left in " + copy.folder +
             " of a Project Folder already put back by an earlier restore (saved " + copy.note.savedAt + ", put back " +
             copy.note.setAsideAt + ") " + (removed ? "is removed." : "could not be removed."));
  }
}

bool Sequence::PlaceSavedProjects(BackupResult backup) {
  FilePort& files = ctx_.ports.files;
  const bool preserve = ctx_.m_bPreserveProject;
  const std::optional<CardIdentity> card = IdentifyHeldCard();
  // Looked for before this restore's own copy gets its note.
  bool searchComplete = true;
  std::vector<std::string> ignored;
  std::vector<UntrustedCopy> untrusted;
  const std::vector<WaitingCopy> waiting = FindWaitingCopies(files, &searchComplete, &ignored, &untrusted);
  for (const std::string& line : ignored)
    log_.Log(std::string(kWarning) + "Not taken for a saved Project Folder: " + line);
  WaitingChoice choice;
  if (card) {
    choice = ChooseWaitingCopies(waiting, *card);
  } else {
    for (const WaitingCopy& copy : waiting)
      (copy.note.state == CopyState::Finished   ? choice.finished
       : copy.note.state == CopyState::SetAside ? choice.setAside
                                                : choice.others)
          .push_back(copy);
  }

  // A copy that names this card's mark but cannot be trusted may be the
  // card's project: restoring past it would save and put back whatever
  // the card holds now, a half copy perhaps. Only a copy the operator
  // names instead gives the card a new mark and goes on.
  if (card && ctx_.m_strPutBackCopy.empty()) {
    for (const UntrustedCopy& u : untrusted) {
      if (!u.note || !CarriesMark(*u.note, *card)) continue;
      NameWaitingCopies(choice);
      DiscardSavedCopy(files);
      RefuseKeepingCard(IDS_SAVED_COPY_UNFIT,
                        "The Project Folder saved from this drive by an earlier restore (" + u.note->savedAt + ") in " +
                            u.folder + " is not trusted: " + u.why +
                            ". It is left as it is. If it is this drive's Project Folder, make it a folder of this "
                            "user's own again that nobody else may write to (not a link); otherwise move it out of "
                            "the folder saved copies go to. The drive was not changed.");
      return false;
    }
  }

  // A copy the operator sets aside: the card's project is then what the
  // card holds now.
  std::vector<std::pair<WaitingCopy, std::string>> toSetAside;
  if (!ctx_.m_strSetAsideCopy.empty()) {
    auto named = [&](const WaitingCopy& c) { return c.folder == ctx_.m_strSetAsideCopy; };
    if (choice.thisCard && named(*choice.thisCard)) {
      toSetAside.emplace_back(*std::exchange(choice.thisCard, std::nullopt), "set aside by the operator");
    } else if (const auto it = std::find_if(choice.alsoMarked.begin(), choice.alsoMarked.end(), named);
               it != choice.alsoMarked.end()) {
      toSetAside.emplace_back(*it, "set aside by the operator");
      choice.alsoMarked.erase(it);
    } else {
      DiscardSavedCopy(files);
      RefuseKeepingCard(IDS_SAVED_COPY_UNFIT, ctx_.m_strSetAsideCopy +
                                                  " is not a saved Project Folder that waits for this drive. The "
                                                  "drive was not changed.");
      return false;
    }
    // Should more copies carry the mark, the next of them is the card's.
    if (!choice.thisCard && !choice.alsoMarked.empty()) {
      choice.thisCard = choice.alsoMarked.front();
      choice.alsoMarked.erase(choice.alsoMarked.begin());
    }
    if (choice.thisCard) {
      DiscardSavedCopy(files);
      RefuseKeepingCard(IDS_SAVED_COPY_UNFIT, "Another Project Folder saved from this drive waits in " +
                                                  WaitingProject(*choice.thisCard, files.Separator()) +
                                                  "; set it aside too, or put it back. The drive was not changed.");
      return false;
    }
  }

  // The copy that goes back: the one the operator named, else the one
  // whose mark the card carries.
  std::optional<WaitingCopy> chosen;
  if (preserve && !ctx_.m_strPutBackCopy.empty()) {
    auto named = [&](const WaitingCopy& c) { return c.folder == ctx_.m_strPutBackCopy; };
    for (auto* list : {&choice.maybeThisCard, &choice.others, &choice.alsoMarked, &choice.setAside}) {
      if (const auto it = std::find_if(list->begin(), list->end(), named); it != list->end()) {
        chosen = *it;
        list->erase(it);
      }
    }
    if (choice.thisCard && named(*choice.thisCard)) chosen = std::exchange(choice.thisCard, std::nullopt);
    if (!chosen) {
      // Held by another process: a restore running now is saving or
      // putting it back.
      const bool inUse = files.Exists(ctx_.m_strPutBackCopy) && files.IsPrivateFolder(ctx_.m_strPutBackCopy, nullptr) &&
                         !files.HoldFolder(ctx_.m_strPutBackCopy);
      if (!inUse && files.Exists(ctx_.m_strPutBackCopy)) files.ReleaseFolder(ctx_.m_strPutBackCopy);
      DiscardSavedCopy(files);
      RefuseKeepingCard(IDS_SAVED_COPY_UNFIT,
                        ctx_.m_strPutBackCopy + (inUse ? " is in use by another restore running now. The drive was "
                                                         "not changed."
                                                       : " is not a complete saved Project Folder of this user. The "
                                                         "drive was not changed."));
      return false;
    }
  } else if (preserve && choice.thisCard) {
    chosen = std::exchange(choice.thisCard, std::nullopt);
  }
  // Every other copy bound to this card is set aside before anything is
  // written: the card and a copy it does not get back must never stay
  // bound, or a later restore would put that copy over newer work.
  const bool ownChosen = chosen && card && CarriesMark(chosen->note, *card);
  for (const WaitingCopy& copy : choice.alsoMarked) {
    std::string why;
    if (ownChosen && SameSavedCopy(copy.note, chosen->note)) {
      why = "it is a duplicate of " + chosen->folder + ", which goes back onto the drive";
    } else if (chosen) {
      why = "another copy bound to this drive, " + chosen->folder + ", goes back onto it";
    } else {
      why = "the drive was restored without it";
    }
    toSetAside.emplace_back(copy, why);
  }
  if (choice.thisCard) {
    toSetAside.emplace(toSetAside.begin(), *choice.thisCard,
                       chosen ? "the operator put " + chosen->folder + " back onto the drive instead"
                              : std::string("the drive was restored without it"));
  }

  if (chosen) {
    NameWaitingCopies(choice);
    if (!PutBackWaitingCopy(*chosen, card)) return false;
    if (!SetAsideCopies(toSetAside) && ownChosen) {
      // The card still carries the mark those copies carry.
      RefuseKeepingCard(IDS_SAVED_COPY_UNFIT, "The drive was not changed.");
      return false;
    }
    RemoveFinishedCopies(choice.finished);
    return true;
  }
  if (!SetAsideCopies(toSetAside)) {
    DiscardSavedCopy(files);
    RefuseKeepingCard(IDS_SAVED_COPY_UNFIT, "The drive was not changed.");
    return false;
  }
  const bool cardHasNone = backup == BackupResult::NoProjectFolder || backup == BackupResult::Unreadable;
  if (preserve && cardHasNone && (!searchComplete || !card)) {
    // The card holds no project, and whether a copy saved from it waits
    // cannot be told: formatting now could leave that copy behind for
    // good, and the restore report success.
    for (const WaitingCopy& copy : waiting)
      log_.Log(std::string(kWarning) + "A Project Folder saved by an earlier restore (" + copy.note.savedAt +
               ", drive " + copy.note.card.location + ") waits in " + WaitingProject(copy, files.Separator()));
    RefuseKeepingCard(IDS_SAVED_PROJECTS_UNKNOWN,
                      "The Project Folders saved by earlier restores cannot all be read or matched to the drive. "
                      "The drive was not changed.");
    return false;
  }
  if (preserve) {
    switch (backup) {
      case BackupResult::NoTempFolder:
      case BackupResult::CopyIncomplete:
      case BackupResult::NotDurable:
        NameWaitingCopies(choice);
        stopped_ = ExitBackupFailed(backup);
        return false;
      case BackupResult::Saved:
        if (!card) {
          DiscardSavedCopy(files);
          stopped_ = ExitBackupFailed(BackupResult::CopyIncomplete);
          return false;
        }
        if (!BindNewCopy(*card)) return false;
        break;
      case BackupResult::Unreadable:
        ui_.StopProgressAnimation();
        if (log_.ShowMessageBox(WithDriveLetter(IDS_CARD_UNREADABLE), kMbYesNo | kMbIconQuestion | kMbDefButton2) !=
            kIdYes) {
          NameWaitingCopies(choice);
          log_.Log(std::string(kError) + "The Project Folder on the drive cannot be read. The drive was not changed.");
          card_.SetVolumeLock(drive_, false);
          ui_.SetBusy(false);
          return false;
        }
        log_.Log(std::string(kWarning) + "The drive is restored without its Project Folder, which cannot be read.");
        ui_.StartProgressAnimation();
        break;
      case BackupResult::NoProjectFolder:
        break;
    }
  }
  NameWaitingCopies(choice);
  RemoveFinishedCopies(choice.finished);
  return true;
}

RestoreResult Sequence::Run() {
  ui_.SetBusy(true);
  ctx_.NoteCardUnchanged();
  const DialogValues values = ui_.ExchangeIntoMembers();
  ctx_.m_strDrive = values.drive;
  ctx_.m_bPreserveProject = values.preserveProject;
  drive_ = ctx_.m_strDrive;

  if (drive_.empty()) {
    log_.ShowMessageBoxString(IDS_NO_DESTINATION, kMbOk | kMbIconExclamation);
    ui_.SetBusy(false);
    return RestoreResult::NoDrive;
  }

  // Everything that can be told without touching the card is told before
  // anyone is asked: a refusal leaves the card as it was.
  PreflightRequest request;
  request.driveEntry = drive_;
  request.preserveProject = ctx_.m_bPreserveProject && ctx_.m_strPutBackCopy.empty();
  request.operatorPresent = askOperator_;
  const PreflightVerdict verdict = RunPreflight(ctx_, request);
  for (const std::string& notice : verdict.notices) log_.Log(notice);
  if (verdict.refused) {
    log_.Log(verdict.line);
    log_.ShowMessageBox(verdict.box, kMbOk | kMbIconExclamation);
    ui_.SetBusy(false);
    return RestoreResult::Refused;
  }

  if (askOperator_) {
    std::string question = log_.LoadResString(IDS_CONFIRM_RESTORE);
    question += ' ';
    question += DriveLetter(drive_);
    question += ":?";
    if (log_.ShowMessageBox(question, kMbYesNo | kMbIconQuestion) == kIdNo) {
      ui_.SetBusy(false);
      return RestoreResult::Declined;
    }
  }

  ui_.StartProgressAnimation();

  // A backup that failed stops the restore only once the card is known
  // not to carry the mark of a copy an earlier restore saved from it.
  BackupResult backup = BackupResult::NoProjectFolder;
  if (ctx_.m_bPreserveProject && ctx_.m_strPutBackCopy.empty()) {
    log_.StepBegins(RestoreStep::BackupProject);
    backup = BackupProjectFolder(ctx_.ports.files, log_, drive_);
    log_.StepEnds(RestoreStep::BackupProject);
  }

  log_.StepBegins(RestoreStep::FirstLock);
  Info("Forcing Lock on Volume.");
  if (card_.SetVolumeLock(drive_, true) == 0) return ExitLockFailed();
  Info("Forcing Lock on Volume Completed.");
  log_.StepEnds(RestoreStep::FirstLock);
  log_.StepBegins(RestoreStep::SavedProjects);
  if (!PlaceSavedProjects(backup)) return stopped_;
  log_.StepEnds(RestoreStep::SavedProjects);
  log_.StepBegins(RestoreStep::FirstUnlock);
  Info("Removing Lock on Volume.");
  card_.SetVolumeLock(drive_, false);
  Info("Removeing Lock on Volume Completed.");
  log_.StepEnds(RestoreStep::FirstUnlock);

  log_.StepBegins(RestoreStep::Format);
  Info("Formatting Started.");
  ctx_.NoteCardChanged();
  if (!ctx_.ports.format.FormatCard(drive_)) return ExitFormatFailed();
  Info("Formatting Completed.");
  ctx_.ports.format.SettleAfterFormatting(drive_);
  log_.StepEnds(RestoreStep::Format);

  log_.StepBegins(RestoreStep::Lock);
  Info("Locking Volume.");
  if (card_.SetVolumeLock(drive_, true) == 0) return ExitLockFailed();
  Info("Locking Volume Completed.");
  log_.StepEnds(RestoreStep::Lock);

  log_.StepBegins(RestoreStep::MasterBootRecord);
  Info("Installing Master Boot Record.");
  if (InstallMasterBootRecord(card_, ctx_.ports.resources, log_, drive_) != 0) return ExitMbrFailed();
  Info("Installing Master Boot Record Completed.");
  log_.StepEnds(RestoreStep::MasterBootRecord);

  log_.StepBegins(RestoreStep::BootSector);
  Info("Installing BootSector.");
  if (InstallBootSector(card_, ctx_.ports.resources, ctx_.CardDefinitions(), log_, ctx_.GetSystemKind(), g_nSystemKind,
                        drive_) != 0)
    return ExitStepFailed();
  Info("Installing BootSector Completed.");
  log_.StepEnds(RestoreStep::BootSector);

  log_.StepBegins(RestoreStep::Unlock);
  Info("Unlocking Volume.");
  card_.SetVolumeLock(drive_, false);
  Info("Unlocking Volume Completed.");
  log_.StepEnds(RestoreStep::Unlock);

  log_.StepBegins(RestoreStep::Firmware);
  Info("Installing Firmware... Please wait.");
  if (InstallFirmware(ctx_.ports.installer, ctx_.ports.files, card_, log_, g_nSystemKind, drive_) != 0)
    return ExitStepFailed();
  Info("Installing Firmware Completed");
  log_.StepEnds(RestoreStep::Firmware);

  std::vector<std::string> givenBackOtherwise;
  const ProjectReturn project =
      ctx_.m_bPreserveProject ? RestoreProjectFolder(ctx_.ports.files, log_, drive_, &givenBackOtherwise,
                                                     [this](const std::string& folder) { return FinishCopy(folder); })
                              : ProjectReturn::NothingSaved;

  log_.StopProgressAnimation();
  card_.SetVolumeLock(drive_, false);
  if (project == ProjectReturn::PutBack || project == ProjectReturn::NothingSaved) {
    Info("System restored to FLASH successfully.");
    NameSavedProject();
    ctx_.m_bBoxesTellCard = false;  // the box tells the outcome itself
    // Without the operator a success is told by the log alone.
    if (askOperator_) log_.ShowMessageBoxString(IDS_RESTORED, kMbOk | kMbIconExclamation);
    ui_.SetBusy(false);
    return RestoreResult::Completed;
  }
  // The system is on the card, the project is not: no success is told.
  log_.Log(std::string(kError) + "System restored to FLASH, but the Project Folder was not put back on the drive.");
  NameSavedProject();
  std::string text =
      WithDriveLetter(project == ProjectReturn::CopyGone ? IDS_PROJECT_COPY_GONE : IDS_PROJECT_NOT_RESTORED);
  // A card that takes the files and gives back others: which ones.
  constexpr std::size_t kNamedInBox = 5;
  if (!givenBackOtherwise.empty()) text += "\n\nThe drive does not give back what was put on it:";
  for (std::size_t i = 0; i < givenBackOtherwise.size() && i < kNamedInBox; ++i) text += "\n" + givenBackOtherwise[i];
  if (givenBackOtherwise.size() > kNamedInBox)
    text += "\n... and " + std::to_string(givenBackOtherwise.size() - kNamedInBox) + " more, named in the log.";
  log_.ShowMessageBox(text, kMbOk | kMbIconExclamation);
  ui_.SetBusy(false);
  return RestoreResult::ProjectNotRestored;
}

// A saved copy waits for the next restore, which may run in this same
// process (the dialog's retry): it must be able to take it.
RestoreResult Finish(RestoreContext& ctx, RestoreResult result) {
  if (!g_strSavedProjectFolder.empty() && g_strSavedProjectFolder != kNoTempFolder)
    ctx.ports.files.ReleaseFolder(g_strSavedProjectFolder);
  return result;
}

}  // namespace

RestoreResult RestoreWorker(RestoreContext& ctx) { return Finish(ctx, Sequence(ctx, ctx.ports.ui, true).Run()); }

RestoreResult RestoreWithoutOperator(RestoreContext& ctx) {
  NoControls controls(ctx.ports.ui, DialogValues{ctx.m_strDrive, ctx.m_bPreserveProject});
  return Finish(ctx, Sequence(ctx, controls, false).Run());
}

}  // namespace tessarin
