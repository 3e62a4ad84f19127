#include "lx/support/run_codes.h"

namespace tessarin::linux_port {
namespace {

constexpr RunCodeEntry kCodes[] = {
    // Refused before the question: nothing was changed (exit status 2).
    {RunCode::kTargetUnusable, "target-unusable",
     "the TARGET cannot be found, opened or read, or is neither a block device nor an image file"},
    {RunCode::kNotWholeCard, "not-whole-card", "the TARGET is a partition; the whole card must be named"},
    {RunCode::kSystemDisk, "system-disk", "the TARGET is a disk the running system stands on"},
    {RunCode::kNoMedium, "no-medium", "the card reader holds no card"},
    {RunCode::kNoFatPartition, "no-fat-partition",
     "the card has no partition table, or its first partition is missing or not a FAT partition"},
    {RunCode::kWriteProtected, "write-protected",
     "the card cannot be written: a write-protect switch, an image file without write permission"},
    {RunCode::kCardInUse, "card-in-use",
     "the card is mounted, used by a mapped device, held by another restore or open for writing elsewhere"},
    {RunCode::kNoTerminal, "no-terminal", "no terminal to confirm the restore on, and no --yes"},
    {RunCode::kSaveFolderUnusable, "save-folder-unusable", "the folder for saved Project folders is not a folder"},
    {RunCode::kWorkingDirectoryUnusable, "working-directory-unusable", "the folder --dir names cannot be entered"},
    {RunCode::kLogUnusable, "log-unusable", "the service record --log names cannot be opened for appending"},
    {RunCode::kNoFormatter, "no-formatter", "mkfs.fat is nowhere to be found"},
    {RunCode::kArchiveDamaged, "archive-damaged",
     "the installer archive is missing, unreadable or damaged, or holds an entry a FAT card cannot take"},
    {RunCode::kArchiveDigestMismatch, "archive-digest-mismatch",
     "the installer archive's SHA-256 is not the one --sha256 gives, or it cannot be read for it"},
    {RunCode::kSizeOutsideWindow, "size-outside-window", "the card's size is outside the system's size window"},
    {RunCode::kGeometryNotRepairable, "geometry-not-repairable",
     "the card's geometry needs repair and no card definition fits it"},
    {RunCode::kTooSmall, "too-small", "the system's files do not fit on the card's first partition"},
    {RunCode::kCardUnreadable, "card-unreadable",
     "the card's files cannot be read, so its Project folder cannot be saved (--no-preserve restores it)"},
    {RunCode::kProjectNotSavable, "project-not-savable",
     "the card's Project folder cannot be saved whole and put back as it is: an unreadable file, a name or path "
     "the save folder cannot hold, a name the card cannot take back as it stands, a second root entry of its name, "
     "a save folder that cannot take the copy"},
    {RunCode::kSavedCopyUnfit, "saved-copy-unfit",
     "a saved Project folder that must go back onto the card cannot (incomplete, damaged, not this user's, in use)"},
    {RunCode::kSavedCopiesUnknown, "saved-copies-unknown",
     "whether a Project folder saved from the card waits cannot be told: the save folder cannot be listed"},
    // Ended by the operator.
    {RunCode::kDeclined, "declined", "the question was answered No; nothing was changed"},
    {RunCode::kInterrupted, "interrupted",
     "stopped by an interrupt: before the question nothing was changed; later at a step's boundary"},
    // Failed after the question (exit status 1); the card may be changed.
    {RunCode::kLockFailed, "lock-failed", "the card could not be locked"},
    {RunCode::kProjectNotSaved, "project-not-saved",
     "the Project folder could not be saved, made durable or bound to the card by its mark"},
    {RunCode::kFormatFailed, "format-failed", "formatting the card failed"},
    {RunCode::kBootRecordFailed, "boot-record-failed",
     "the master boot record could not be written, or reads back different"},
    {RunCode::kBootSectorFailed, "boot-sector-failed",
     "the volume boot sector could not be built, written, or reads back different"},
    {RunCode::kInstallFailed, "install-failed", "installing the system from the archive failed"},
    {RunCode::kReadBackMismatch, "read-back-mismatch",
     "the installed files or the system files' marks read back from the card differ from what was written"},
    // Restored, but the Project folder waits (exit status 4).
    {RunCode::kProjectNotRestored, "project-not-restored",
     "the system is on the card, the Project folder could not be put back; it waits in its saved folder"},
    {RunCode::kInternalError, "internal-error", "an unexpected failure; the messages say what"},
};

}  // namespace

std::span<const RunCodeEntry> RunCodeTable() { return kCodes; }

const char* RunCodeName(RunCode code) {
  for (const RunCodeEntry& e : kCodes)
    if (e.code == code) return e.name;
  return "internal-error";
}

const char* RunCodeMeaning(RunCode code) {
  for (const RunCodeEntry& e : kCodes)
    if (e.code == code) return e.meaning;
  return "an unexpected failure";
}

}  // namespace tessarin::linux_port
