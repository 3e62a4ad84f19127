// How a run of either program ends: the process's exit status, the facts a
// box adds once the card has been changed, and the line that closes the
// run in the log file.
#pragma once

#include <optional>
#include <string>

#include "restore/restore_context.h"
#include "restore/restore_sequence.h"

namespace tessarin {

// The exit statuses, with the same meanings in both programs.
inline constexpr int kExitRestored = 0;        // restored, the Project Folder back on the card
inline constexpr int kExitFailed = 1;          // failed after the card was changed
inline constexpr int kExitNothingChanged = 2;  // refused or stopped before the first write
inline constexpr int kExitDeclined = 3;        // the question was answered No (or never asked)
inline constexpr int kExitProjectWaits = 4;    // restored, but the Project Folder waits on this PC

// The status of one restore: what it ended with, and whether it had sent
// the card a write by then. A restore that stopped once the card was
// changed never says that nothing was changed.
int ExitStatusOf(RestoreResult result, bool cardChanged);
inline int ExitStatusOf(const RestoreContext& ctx, RestoreResult result) {
  return ExitStatusOf(result, ctx.m_bCardChanged);
}

// The worse of two statuses, in the order 0, 3, 2, 4, 1 (best first); an
// absent status counts as none.
int WorseExitStatus(std::optional<int> a, int b);

// For people: "failed after the drive was changed", ...
const char* ExitStatusMeaning(int status);

// What a box shown after the card's first write adds to its own text:
// that the drive was changed, and where its Project Folder waits (or that
// none was saved). Empty while the card is unchanged.
std::string CardFactsForBox(bool cardChanged, const std::string& savedCopy, bool savedCopyExists);
// The same for the restore that ctx holds now; empty outside the stretch
// of the restore that tells the card's state in its boxes.
std::string CardFactsForBox(RestoreContext& ctx);

// The line that ends a restore in the log file: its status and meaning,
// the drive, the installer archive and where a saved Project Folder waits.
std::string DescribeRunEnd(int status, const std::string& driveEntry, const std::string& archive,
                           const std::string& savedCopy, bool savedCopyExists);
std::string DescribeRunEnd(RestoreContext& ctx, int status);

}  // namespace tessarin
