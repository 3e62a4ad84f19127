#include "card/exit_status.h"

namespace tessarin {
namespace {

int Rank(int status) {
  switch (status) {
    case kExitRestored:
      return 0;
    case kExitDeclined:
      return 1;
    case kExitNothingChanged:
      return 2;
    case kExitProjectWaits:
      return 3;
    case kExitInterrupted:
      return 5;
    default:
      return 4;  // failed, or a status this list does not know
  }
}

// A status as the worst of several gives it: one this list does not know
// is a failure.
int Known(int status) { return Rank(status) == 4 ? kExitFailed : status; }

}  // namespace

int WorseExitStatus(std::optional<int> a, int b) {
  if (!a) return Known(b);
  return Rank(*a) >= Rank(b) ? Known(*a) : Known(b);
}

const char* ExitStatusMeaning(int status) {
  switch (status) {
    case kExitRestored:
      return "restored, the Project Folder back on the drive";
    case kExitFailed:
      return "failed after the drive was changed";
    case kExitNothingChanged:
      return "stopped before anything was written: the drive was not changed";
    case kExitDeclined:
      return "not confirmed: the drive was not changed";
    case kExitProjectWaits:
      return "restored, but the Project Folder waits on this PC";
    default:
      return "an unknown outcome";
  }
}

}  // namespace tessarin
