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
#include <string_view>
#include <vector>

#include "boot/card_definitions.h"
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

// What is wrong with the installer archive, the first fault in this
// order; None when it can be installed from.
enum class ArchiveFault { None, Missing, NotAFile, Unreadable, Empty, NotStartable };
ArchiveFault ArchiveFaultOf(const ArchiveFacts& facts);

// Why the archive cannot be installed from; empty when it can.
std::string WhyArchiveUnfit(const ArchiveFacts& facts);

// Whether a card of this size may be restored for the kind on a drive of
// this type. A fixed drive takes the size window of Windows CE cards
// whatever the kind: CompactFlash cards often report themselves fixed,
// hard disks are kept out by their size.
SizeCheck CheckCardSize(SystemKind kind, DriveType driveType, double bytes);

// Whether a card reader reporting these heads gives the card a geometry
// the panel's BIOS cannot use, to be repaired from the card definitions.
bool NeedsGeometryRepair(std::optional<unsigned> heads);

// Why the card definitions cannot repair the geometry of a card of this
// capacity: none when one fits; else the string id of the message why the
// definition file cannot be read, or 0 when it reads and none fits.
std::optional<unsigned> WhyNoCardDefinitionFits(const CardDefinitionSource& source, double capacity);

// What saving a project folder needs where the copies go: every path
// within the platform's limit, and the space.
struct SaveRoom {
  std::string copyPrefix;  // the longest path a saved copy's Project folder gets, separator included
  char separator = '\\';
  std::size_t maxPath = 0;                 // the longest local path, in characters; 0: no limit
  std::optional<std::uint64_t> freeBytes;  // none: cannot be told
  std::size_t maxName = 0;                 // the longest name, where it is a limit of its own; 0: none
  std::uint64_t blockBytes = 4096;         // what a file takes is whole blocks of this size
  std::uint64_t extraBytes = 4096;         // what a copy takes besides its tree (the note)
};

// The longest path a saved copy's Project folder gets in folder: the
// longest name a copy's folder is given, then "Project".
std::string CopyPrefixIn(std::string folder, char separator);

// What one entry of the project tree, and the whole copy, cannot have
// where the copies go; each platform tells it in its own words.
struct SaveProblem {
  enum class Kind { None, UnsafeName, LongName, LongPath, NoRoom };
  Kind kind = Kind::None;
  std::string why;          // UnsafeName: why the name is unsafe
  std::uint64_t size = 0;   // the name's or the path's length; NoRoom: the bytes the copy needs
  std::uint64_t limit = 0;  // the limit it passes; NoRoom: the free bytes
  explicit operator bool() const { return kind != Kind::None; }
};

// An entry at path (relative to the Project folder), name its last
// component: its name, then its path where the copy goes.
SaveProblem SaveEntryProblem(std::string_view path, std::string_view name, const SaveRoom& room);

// The bytes an entry's copy takes, a little generously: whole blocks, a
// block for a folder.
std::uint64_t BytesToSaveEntry(bool directory, std::uint64_t size, std::uint64_t blockBytes);

// Whether the copy, this many bytes, finds the room.
SaveProblem SaveSpaceProblem(std::uint64_t bytes, const SaveRoom& room);

// The bytes a copy of the tree takes, a little generously (whole blocks
// per file and folder, and the note).
std::uint64_t BytesToSave(const std::vector<TreeEntry>& tree, const SaveRoom& room = {});

// Why the project folder's tree (entries relative to it) cannot be saved;
// empty when it can.
std::string WhyProjectCannotBeSaved(const std::vector<TreeEntry>& tree, const SaveRoom& room);

// "512 MB", "300 KB", "512 bytes": whole units, rounded down, for the
// messages.
std::string SizeText(std::uint64_t bytes);

}  // namespace tessarin
