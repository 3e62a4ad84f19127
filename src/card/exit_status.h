// The exit statuses of a restore, with the same meanings in both programs,
// and how the statuses of several restores make one.
#pragma once

#include <optional>

namespace tessarin {

// The exit statuses, with the same meanings in both programs.
inline constexpr int kExitRestored = 0;        // restored, the Project Folder back on the card
inline constexpr int kExitFailed = 1;          // failed after the card was changed
inline constexpr int kExitNothingChanged = 2;  // refused or stopped before the first write
inline constexpr int kExitDeclined = 3;        // the question was answered No (or never asked)
inline constexpr int kExitProjectWaits = 4;    // restored, but the Project Folder waits on this PC
inline constexpr int kExitInterrupted = 130;   // stopped by a signal (128 + SIGINT)

// The worse of two statuses, in the order 0, 3, 2, 4, 1, 130 (best first):
// a restore stopped by a signal outranks everything. A status this list
// does not know (a restore killed otherwise) counts as failed and is
// given as 1; an absent status counts as none.
int WorseExitStatus(std::optional<int> a, int b);

// For people: "failed after the drive was changed", ...
const char* ExitStatusMeaning(int status);

}  // namespace tessarin
