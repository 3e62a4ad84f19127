// How a run of either program ends: the process's exit status, the facts a
// box adds once the card has been changed, and the line that closes the
// run in the log file.
#pragma once

#include <string>

#include "card/exit_status.h"
#include "restore/restore_context.h"
#include "restore/restore_sequence.h"

namespace tessarin {

// The status of one restore: what it ended with, whether it had sent the
// card a write by then, and whether it left a saved copy of the Project
// Folder behind. A restore that stopped once the card was changed never
// says that nothing was changed; nor does a failed one that left a copy
// on this PC for someone to look after.
int ExitStatusOf(RestoreResult result, bool cardChanged, bool copyLeft = false);
// The Windows program tells a copy left on this PC by its log and its box,
// not by the status: a card never written ends with 2.
inline int ExitStatusOf(const RestoreContext& ctx, RestoreResult result) {
  return ExitStatusOf(result, ctx.m_bCardChanged);
}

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
