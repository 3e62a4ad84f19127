// The version of the reports for machines, and the stable codes of every
// way a run can end other than a restored card. Scripts match the code; the
// sentence beside it is for people and may change.
#pragma once

#include <span>
#include <string_view>

namespace tessarin::linux_port {

// Every JSON object the program writes carries it. Raised only when a
// field changes its meaning or goes away; new fields keep it.
inline constexpr int kReportFormat = 1;

enum class RunCode {
  kTargetUnusable,
  kNotWholeCard,
  kSystemDisk,
  kNoMedium,
  kNoFatPartition,
  kWriteProtected,
  kCardInUse,
  kNoTerminal,
  kSaveFolderUnusable,
  kWorkingDirectoryUnusable,
  kLogUnusable,
  kNoFormatter,
  kArchiveDamaged,
  kArchiveDigestMismatch,
  kSizeOutsideWindow,
  kGeometryNotRepairable,
  kTooSmall,
  kCardUnreadable,
  kProjectNotSavable,
  kSavedCopyUnfit,
  kSavedCopiesUnknown,
  kDeclined,
  kInterrupted,
  kLockFailed,
  kProjectNotSaved,
  kFormatFailed,
  kBootRecordFailed,
  kBootSectorFailed,
  kInstallFailed,
  kReadBackMismatch,
  kProjectNotRestored,
  kInternalError,
};

struct RunCodeEntry {
  RunCode code;
  const char* name;     // "card-in-use"
  const char* meaning;  // for people
};

// The one table of codes, in the order the manual lists them.
std::span<const RunCodeEntry> RunCodeTable();
const char* RunCodeName(RunCode code);
const char* RunCodeMeaning(RunCode code);

// Where a check tells the code of its refusal, when its caller asks.
inline void SetRunCode(RunCode* out, RunCode code) {
  if (out != nullptr) *out = code;
}

}  // namespace tessarin::linux_port
