#include "restore/preflight.h"

#include "boot/card_definitions.h"
#include "boot/compose.h"
#include "card/drive_rules.h"
#include "card/entry_names.h"
#include "install/project_folder.h"

namespace tessarin {
namespace {

constexpr const char* kNothingChangedBox = "\n\nNothing has been changed.";
constexpr const char* kNothingChangedLine = " The drive was not changed.";
// The longest folder name a saved copy gets: "QV" and four hex digits.
constexpr const char* kLongestCopyFolder = "QVFFFF";
constexpr std::uint64_t kBlock = 4096;

std::string DriveName(char letter) { return std::string("drive ") + ToUpperAscii(letter) + ":"; }

// A path of names from the card as a message shows it: each name escaped,
// the separators as they are.
std::string EscapePath(const std::string& path, char separator) {
  std::string out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t to = path.find(separator, from);
    out += EscapeName(std::string_view(path).substr(from, to == std::string::npos ? std::string::npos : to - from));
    if (to == std::string::npos) return out;
    out += separator;
    from = to + 1;
  }
}

std::string Capitalised(std::string text) {
  if (!text.empty()) text[0] = ToUpperAscii(text[0]);
  return text;
}

class Checks {
 public:
  Checks(RestoreContext& ctx, const PreflightRequest& request)
      : ctx_(ctx), request_(request), letter_(DriveLetter(request.driveEntry)) {}

  PreflightVerdict Run();

 private:
  bool Refuse(const std::string& box, const std::string& line) {
    verdict_.refused = true;
    verdict_.box = box + kNothingChangedBox;
    verdict_.line = std::string(kError) + line + kNothingChangedLine;
    return false;
  }
  void Notice(const std::string& line) { verdict_.notices.push_back(std::string(kWarning) + line); }
  std::string WithDriveLetter(unsigned id) const {
    std::string text = ctx_.log.LoadResString(id);
    if (const std::size_t at = text.find("%c"); at != std::string::npos) text.replace(at, 2, 1, letter_);
    return text;
  }

  bool CheckDrive();
  bool CheckWriteProtection();
  bool CheckFormatter(PreflightPort& port);
  bool CheckArchive(PreflightPort& port);
  bool CheckSize(PreflightPort& port);
  bool CheckProject(PreflightPort* port);

  RestoreContext& ctx_;
  const PreflightRequest& request_;
  const char letter_;
  PreflightVerdict verdict_;
};

bool Checks::CheckDrive() {
  if (IsCardDriveCandidate(letter_, ctx_.ports.system)) return true;
  const std::string drive = Capitalised(DriveName(letter_));
  return Refuse(drive +
                    " cannot be restored.\n\nOnly removable and fixed drives other than C: and the system drive can "
                    "be restored.",
                drive +
                    " cannot be restored: only removable and fixed drives other than C: and the system drive "
                    "can be.");
}

bool Checks::CheckWriteProtection() {
  if (ctx_.ports.card.QueryWriteProtection(request_.driveEntry) != WriteProtection::WriteProtected) return true;
  // The table's text says itself that nothing was changed.
  verdict_.refused = true;
  verdict_.box = WithDriveLetter(IDS_WRITE_PROTECTED);
  verdict_.line =
      std::string(kError) + "The SD CARD in " + DriveName(letter_) + " is write-protected." + kNothingChangedLine;
  return false;
}

bool Checks::CheckFormatter(PreflightPort& port) {
  std::string where;
  if (port.FormatterPresent(&where)) return true;
  const std::string what = "FORMAT cannot be found" + (where.empty() ? std::string() : " (" + where + ")") + ", so " +
                           DriveName(letter_) + " cannot be formatted.";
  return Refuse(what, what);
}

bool Checks::CheckArchive(PreflightPort& port) {
  const std::string name = ctx_.log.LoadResString(SystemKindFacts(g_nSystemKind).archiveString);
  ArchiveFacts facts = port.InspectArchive(name);
  const std::string why = WhyArchiveUnfit(facts);
  if (why.empty()) return true;
  const std::string text = "The installer archive " + name + " cannot be installed: " + why + ".";
  return Refuse(text, text);
}

bool Checks::CheckSize(PreflightPort& port) {
  const DriveType type = ctx_.ports.system.DriveTypeOf(ToUpperAscii(letter_));
  const SystemKind kind = ctx_.GetSystemKind();
  const std::optional<std::uint64_t> bytes = port.VolumeBytes(request_.driveEntry);
  const std::string drive = DriveName(letter_);
  if (!bytes) {
    if (type == DriveType::Fixed)
      return Refuse("The size of the fixed " + drive + " cannot be read, so it cannot be told from a hard disk.",
                    "The size of the fixed " + drive + " cannot be read, so it cannot be told from a hard disk.");
    if (CheckSizeWindow(kind, 0) == SizeCheck::Outside)
      Notice("The size of " + drive + " cannot be read before formatting; it is checked once the drive is formatted.");
    return true;
  }
  const double capacity = static_cast<double>(*bytes);
  if (CheckCardSize(kind, type, capacity) == SizeCheck::Outside) {
    const std::string holds =
        Capitalised(drive) + (type == DriveType::Fixed ? ", a fixed drive," : "") + " holds " + SizeText(*bytes) + ".";
    return Refuse(ctx_.log.LoadResString(IDS_SIZE_WINDOW) + "\n\n" + holds,
                  "Tessarin only supports disk sizes between 64MB and 4GB. " + holds);
  }

  // A geometry the panel's BIOS cannot use is repaired from the card
  // definitions once the card is formatted: they must have one for it.
  const std::optional<unsigned> heads = port.DiskHeads(request_.driveEntry);
  if (!NeedsGeometryRepair(heads)) return true;
  const std::string needs = Capitalised(drive) + " reports " + std::to_string(*heads) +
                            " heads, more than the panel's BIOS can use, so its geometry must be repaired from the "
                            "card definitions";
  const std::optional<unsigned> none = WhyNoCardDefinitionFits(ctx_.CardDefinitions(), capacity);
  if (!none) return true;
  if (*none != 0)
    return Refuse(ctx_.log.LoadResString(*none) + "\n\n" + needs + ".",
                  needs + ", and the card definition file cannot be read.");
  return Refuse(ctx_.log.LoadResString(IDS_SIZE_WINDOW) + "\n\n" + needs + ", and none of them fits its " +
                    SizeText(*bytes) + ".",
                needs + ", and none of them fits its " + SizeText(*bytes) + ".");
}

bool Checks::CheckProject(PreflightPort* port) {
  FilePort& files = ctx_.ports.files;
  const char sep = files.Separator();
  const std::string project = CardProjectFolder(request_.driveEntry, sep);
  const std::string drive = DriveName(letter_);

  std::optional<std::vector<TreeEntry>> tree;
  const PathPresence presence = files.Probe(project);
  if (presence == PathPresence::Absent) return true;
  const std::string cannot = "The Project Folder on " + drive + " cannot be saved: ";
  // Two entries that answer to the name (a crafted or damaged card): only
  // the one the lookup finds would be saved, the other formatted away.
  std::optional<std::vector<CardRootName>> root;
  if (port != nullptr) root = port->CardRoot(request_.driveEntry);
  if (root) {
    if (const std::string why = WhyProjectFolderAmbiguous(*root); !why.empty())
      return Refuse(cannot + why + ".", cannot + why + ".");
  }
  if (presence == PathPresence::Present) tree = files.ListTree(project);
  if (!tree) {
    // The operator decides about such a card; nobody is there to.
    if (request_.operatorPresent) return true;
    verdict_.refused = true;
    verdict_.box = WithDriveLetter(IDS_CARD_UNREADABLE_STOPPED);
    verdict_.line = std::string(kError) + "The files on the SD CARD in " + drive +
                    " cannot be read, so its Project Folder cannot be saved." + kNothingChangedLine;
    return false;
  }

  if (port == nullptr) return true;
  if (!root) {
    // The folder reads, the root does not: nobody could tell the operator
    // whether a second Project waits there to be formatted away.
    const std::string why =
        std::string(
            "the card's root folder cannot be read, so it cannot be told whether it holds another entry "
            "named ") +
        kProjectFolderName;
    return Refuse(cannot + why + ".", cannot + why + ".");
  }
  const std::optional<std::string> temp = files.TempPath();
  if (!temp) return Refuse(cannot + "the temporary folder cannot be determined.", cannot + "no temporary folder.");
  SaveRoom room;
  room.copyPrefix = CopyPrefixIn(*temp, sep);
  room.separator = sep;
  room.maxPath = port->MaxPathLength();
  room.freeBytes = port->FreeBytes(*temp);
  if (const std::string why = WhyProjectCannotBeSaved(*tree, room); !why.empty())
    return Refuse(cannot + why + ".", cannot + why + ".");
  return true;
}

PreflightVerdict Checks::Run() {
  PreflightPort* port = ctx_.preflight;
  // Without an operator nothing is asked before the card is formatted:
  // the drive and the project folder are checked whatever the platform.
  const bool unattended = !request_.operatorPresent;
  if ((port != nullptr || unattended) && !CheckDrive()) return verdict_;
  if (!CheckWriteProtection()) return verdict_;
  if (port != nullptr && (!CheckFormatter(*port) || !CheckArchive(*port) || !CheckSize(*port))) return verdict_;
  if (request_.preserveProject && (port != nullptr || unattended)) CheckProject(port);
  return verdict_;
}

}  // namespace

std::string SizeText(std::uint64_t bytes) {
  constexpr std::uint64_t kKilo = 1024;
  constexpr std::uint64_t kMega = kKilo * kKilo;
  if (bytes >= 10 * kMega) return std::to_string(bytes / kMega) + " MB";
  if (bytes >= 10 * kKilo) return std::to_string(bytes / kKilo) + " KB";
  return std::to_string(bytes) + " bytes";
}

ArchiveFault ArchiveFaultOf(const ArchiveFacts& facts) {
  if (!facts.present) return ArchiveFault::Missing;
  if (!facts.isFile) return ArchiveFault::NotAFile;
  if (!facts.readable) return ArchiveFault::Unreadable;
  if (facts.size == 0) return ArchiveFault::Empty;
  if (!facts.whyNotStartable.empty()) return ArchiveFault::NotStartable;
  return ArchiveFault::None;
}

std::string WhyArchiveUnfit(const ArchiveFacts& facts) {
  const std::string at = facts.path.empty() ? std::string() : " (" + facts.path + ")";
  switch (ArchiveFaultOf(facts)) {
    case ArchiveFault::None:
      return {};
    case ArchiveFault::Missing:
      return "it is not there" + at;
    case ArchiveFault::NotAFile:
      return "it is not a file" + at;
    case ArchiveFault::Unreadable:
      return "it cannot be read whole" + at;
    case ArchiveFault::Empty:
      return "it is empty" + at;
    case ArchiveFault::NotStartable:
      return facts.whyNotStartable + at;
  }
  return {};
}

SizeCheck CheckCardSize(SystemKind kind, DriveType driveType, double bytes) {
  if (CheckSizeWindow(kind, bytes) == SizeCheck::Outside) return SizeCheck::Outside;
  if (driveType == DriveType::Fixed && CheckSizeWindow(SystemKind::WinCE, bytes) == SizeCheck::Outside)
    return SizeCheck::Outside;
  return SizeCheck::Within;
}

bool NeedsGeometryRepair(std::optional<unsigned> heads) { return heads && *heads > kMaxHeads; }

std::optional<unsigned> WhyNoCardDefinitionFits(const CardDefinitionSource& source, double capacity) {
  CList<CF_DEFINITION> definitions;
  if (const int loaded = LoadCardDefinitions(source, definitions); loaded != -1) return static_cast<unsigned>(loaded);
  if (!FindCardDefinition(definitions, capacity)) return 0u;
  return std::nullopt;
}

std::string CopyPrefixIn(std::string folder, char separator) {
  if (folder.empty() || folder.back() != separator) folder += separator;
  return folder + kLongestCopyFolder + separator + kProjectFolderName + separator;
}

namespace {

SaveProblem NameProblem(std::string_view name, const SaveRoom& room) {
  SaveProblem problem;
  if (std::string why = WhyNameUnsafe(name); !why.empty()) {
    problem.kind = SaveProblem::Kind::UnsafeName;
    problem.why = std::move(why);
  } else if (room.maxName != 0 && name.size() > room.maxName) {
    problem.kind = SaveProblem::Kind::LongName;
    problem.size = name.size();
    problem.limit = room.maxName;
  }
  return problem;
}

SaveProblem PathProblem(std::string_view path, const SaveRoom& room) {
  SaveProblem problem;
  const std::size_t length = room.copyPrefix.size() + path.size();
  if (room.maxPath != 0 && length > room.maxPath) {
    problem.kind = SaveProblem::Kind::LongPath;
    problem.size = length;
    problem.limit = room.maxPath;
  }
  return problem;
}

}  // namespace

SaveProblem SaveEntryProblem(std::string_view path, std::string_view name, const SaveRoom& room) {
  if (SaveProblem problem = NameProblem(name, room)) return problem;
  return PathProblem(path, room);
}

std::uint64_t BytesToSaveEntry(bool directory, std::uint64_t size, std::uint64_t blockBytes) {
  if (blockBytes == 0) blockBytes = kBlock;
  return directory ? blockBytes : (size + blockBytes - 1) / blockBytes * blockBytes;
}

SaveProblem SaveSpaceProblem(std::uint64_t bytes, const SaveRoom& room) {
  SaveProblem problem;
  if (room.freeBytes && *room.freeBytes < bytes) {
    problem.kind = SaveProblem::Kind::NoRoom;
    problem.size = bytes;
    problem.limit = *room.freeBytes;
  }
  return problem;
}

std::uint64_t BytesToSave(const std::vector<TreeEntry>& tree, const SaveRoom& room) {
  std::uint64_t bytes = room.extraBytes;
  for (const TreeEntry& e : tree) bytes += BytesToSaveEntry(e.directory, e.size, room.blockBytes);
  return bytes;
}

std::string WhyProjectCannotBeSaved(const std::vector<TreeEntry>& tree, const SaveRoom& room) {
  for (const TreeEntry& e : tree) {
    SaveProblem problem;
    // Every component: a listing need not give a folder before its files.
    std::size_t from = 0;
    for (;;) {
      const std::size_t to = e.path.find(room.separator, from);
      problem = NameProblem(std::string_view(e.path).substr(from, to - from), room);
      if (problem || to == std::string::npos) break;
      from = to + 1;
    }
    if (!problem) problem = PathProblem(e.path, room);
    const std::string where = std::string(kProjectFolderName) + room.separator + EscapePath(e.path, room.separator);
    switch (problem.kind) {
      case SaveProblem::Kind::None:
      case SaveProblem::Kind::NoRoom:
        break;
      case SaveProblem::Kind::UnsafeName:
        return "the name " + EscapePath(e.path, room.separator) + " cannot be saved (" + problem.why + ")";
      case SaveProblem::Kind::LongName:
        return "the name of " + where + " is " + std::to_string(problem.size) + " characters long, more than the " +
               std::to_string(problem.limit) + " the system allows";
      case SaveProblem::Kind::LongPath:
        return "the path of " + where + " would be " + std::to_string(problem.size) +
               " characters long in the temporary folder, more than the " + std::to_string(problem.limit) +
               " the system allows";
    }
  }
  if (const SaveProblem space = SaveSpaceProblem(BytesToSave(tree, room), room))
    return "it needs about " + SizeText(space.size) + ", and the temporary folder has only " + SizeText(space.limit) +
           " free";
  return {};
}

PreflightVerdict RunPreflight(RestoreContext& ctx, const PreflightRequest& request) {
  return Checks(ctx, request).Run();
}

}  // namespace tessarin
