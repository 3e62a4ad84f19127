// Everything about the drive, the card, the installer archive, the
// formatter and the project folder that can be checked before the card is
// touched, checked before the operator is asked (or, without an operator,
// before the formatter runs). A refusal changes nothing: the card stays
// exactly as it was.
//
// The rules live here once; a platform answers the questions through the
// card, system and file ports and the PreflightPort. Without a
// PreflightPort in the context only the write protection is asked: the
// platform then checks the rest itself before the restore starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "card/file_port.h"
#include "card/preflight_port.h"
#include "card/system_kinds.h"
#include "card/system_port.h"
#include "restore/restore_context.h"

namespace tessarin {

struct PreflightRequest {
  std::string driveEntry;
  bool preserveProject = true;
  // The operator is there to be asked about a project folder that cannot
  // be read (restore without it or not); without one, such a card is
  // refused here.
  bool operatorPresent = true;
};

struct PreflightVerdict {
  bool refused = false;
  std::string box;   // what the operator is shown; it says that nothing was changed
  std::string line;  // the log line, with its prefix
  // What the log should carry even when the restore goes on.
  std::vector<std::string> notices;
};

PreflightVerdict RunPreflight(RestoreContext& ctx, const PreflightRequest& request);

// The rules by themselves, for the platforms that ask the questions in
// their own way.

// Why the archive cannot be installed from; empty when it can.
std::string WhyArchiveUnfit(const ArchiveFacts& facts);

// Whether a card of this size may be restored for the kind on a drive of
// this type. A fixed drive takes the size window of Windows CE cards
// whatever the kind: CompactFlash cards often report themselves fixed,
// hard disks are kept out by their size.
SizeCheck CheckCardSize(SystemKind kind, DriveType driveType, double bytes);

// What saving a project folder needs where the copies go: every path
// within the platform's limit, and the space.
struct SaveRoom {
  std::string copyPrefix;  // the longest path a saved copy's Project folder gets, separator included
  char separator = '\\';
  std::size_t maxPath = 0;                 // the longest local path, in characters
  std::optional<std::uint64_t> freeBytes;  // none: cannot be told
};

// The bytes a copy of the tree takes, a little generously (whole blocks of
// 4 KiB per file and folder, and the note).
std::uint64_t BytesToSave(const std::vector<TreeEntry>& tree);

// Why the project folder's tree (entries relative to it) cannot be saved;
// empty when it can.
std::string WhyProjectCannotBeSaved(const std::vector<TreeEntry>& tree, const SaveRoom& room);

// "512 MB", "300 KB", "512 bytes": whole units, rounded down, for the
// messages.
std::string SizeText(std::uint64_t bytes);

}  // namespace tessarin
