#include "lx/install/preflight.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "boot/compose.h"
#include "card/card_types.h"
#include "card/entry_names.h"
#include "fat/fat_names.h"
#include "install/project_folder.h"
#include "lx/card/card_fat.h"
#include "lx/card/card_format.h"
#include "lx/install/card_files.h"
#include "lx/support/terminal_text.h"
#include "restore/saved_projects.h"

namespace tessarin::linux_port {
namespace {

constexpr std::uint64_t kMaxFatFileSize = 0xFFFFFFFFull;  // 4 GiB less one byte

// The components of a relative path, without empty and "." ones.
std::vector<std::string> Components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

std::string Join(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// Reads a file's data and keeps none of it.
class DiscardSink final : public fat::ByteSink {
 public:
  Failure Write(const std::uint8_t*, std::size_t) override { return {}; }
};

std::string Thousands(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string Megabytes(std::uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return buf;
}

}  // namespace

std::string WhyNameUnfitForCard(std::string_view name) {
  if (name.empty()) return "an entry without a name";
  if (name.front() == '/') return "an absolute path";
  if (name.find('\\') != std::string_view::npos) return "a backslash in the name";
  for (const std::string& part : Components(name)) {
    if (part == "..") return "a path out of the card's root (\"..\")";
    // What the FAT layer would refuse to write, as for the project folder.
    if (std::string why = fat::WhyNameUnfitForFat(part); !why.empty()) return why;
  }
  return {};
}

std::string WhyEntryUnfitForCard(std::string_view name, EntryKind kind, std::uint64_t size) {
  if (std::string why = WhyNameUnfitForCard(name); !why.empty()) return why;
  switch (kind) {
    case EntryKind::HardLink:
      return "a hard link";
    case EntryKind::SymbolicLink:
      return "a symbolic link";
    case EntryKind::Other:
      return "a device, pipe or socket";
    case EntryKind::File:
      if (size > kMaxFatFileSize) return "a file of 4 GiB or more, larger than FAT can hold";
      break;
    case EntryKind::Folder:
      break;
  }
  return {};
}

std::string FindNameClash(const std::vector<ArchiveItem>& items) {
  fat::NameClashes clashes;
  // The entries listed, as against the folders their paths imply.
  std::set<std::string> listed;
  for (const ArchiveItem& item : items) {
    const std::vector<std::string> parts = Components(item.path);
    for (std::size_t n = 1; n <= parts.size(); ++n) {
      const bool folder = n < parts.size() || item.directory;
      if (std::string clash = clashes.Add(Join(parts, n), folder); !clash.empty()) return clash;
    }
    if (!listed.insert(fat::FoldName(item.path)).second) return "the entry \"" + item.path + "\" twice";
  }
  return {};
}

std::uint32_t DirectorySlots(std::string_view name) {
  const auto wide = fat::Utf8ToUtf16(name);
  // A name FAT cannot hold is refused on its own; counted at its longest.
  const std::size_t units = wide ? wide->size() : fat::kMaxLongNameUnits;
  if (wide && !wide->empty()) {
    const fat::Basis basis = fat::MakeBasis(*wide);
    if (basis.fits && basis.caseFlagsOk) return 1;
  }
  return static_cast<std::uint32_t>(1 + (units + 12) / 13);
}

std::optional<CrowdedFolder> FindCrowdedFolder(const std::vector<ArchiveItem>& items) {
  struct Folder {
    std::string spelling;
    std::uint64_t slots = 0;
  };
  // By folded path: the card keeps one entry per name up to case. The root
  // holds the volume label, every other folder "." and "..".
  std::map<std::string, Folder> folders{{"", {"", 1}}};
  std::set<std::string> placed;
  for (const ArchiveItem& item : items) {
    const std::vector<std::string> parts = Components(item.path);
    std::string parentKey;
    for (std::size_t n = 1; n <= parts.size(); ++n) {
      const std::string path = Join(parts, n);
      const std::string key = fat::FoldName(path);
      if (placed.insert(key).second) {
        folders[parentKey].slots += DirectorySlots(parts[n - 1]);
        if (n < parts.size() || item.directory) folders.emplace(key, Folder{path, 2});
      }
      parentKey = key;
    }
  }
  for (const auto& [key, folder] : folders)
    if (folder.slots > kFolderSlots) return CrowdedFolder{folder.spelling, folder.slots};
  return std::nullopt;
}

Fat32Estimate EstimateFat32(std::uint64_t volumeSectors) {
  // The formatter's cluster sizes for FAT32, by volume size.
  Fat32Estimate e;
  std::uint32_t perCluster = 64;
  if (volumeSectors <= 532480)
    perCluster = 1;
  else if (volumeSectors <= 16777216)
    perCluster = 8;
  else if (volumeSectors <= 33554432)
    perCluster = 16;
  else if (volumeSectors <= 67108864)
    perCluster = 32;
  e.clusterBytes = perCluster * 512;
  const std::uint64_t reserved = 32;
  if (volumeSectors <= reserved) return e;
  // Each cluster costs its sectors and two FAT entries of four bytes.
  e.dataClusters = (volumeSectors - reserved) * 512 / (std::uint64_t{perCluster} * 512 + 8);
  return e;
}

std::uint64_t ClustersNeeded(const std::vector<ArchiveItem>& items, std::uint32_t clusterBytes) {
  if (clusterBytes == 0) return 0;
  const auto clustersOf = [clusterBytes](std::uint64_t bytes) { return (bytes + clusterBytes - 1) / clusterBytes; };
  // Directory entry bytes per folder: a short entry and the long name's
  // entries for each name; "." and ".." in every folder but the root, the
  // volume label in the root.
  std::map<std::string, std::uint64_t> folderBytes{{"", 32}};
  std::set<std::string> placed;
  std::uint64_t clusters = 0;
  for (const ArchiveItem& item : items) {
    const std::vector<std::string> parts = Components(item.path);
    for (std::size_t n = 1; n <= parts.size(); ++n) {
      const std::string path = Join(parts, n);
      if (!placed.insert(fat::FoldName(path)).second) continue;
      const auto wide = fat::Utf8ToUtf16(parts[n - 1]);
      const std::size_t units = wide ? wide->size() : fat::kMaxLongNameUnits;
      folderBytes[Join(parts, n - 1)] += 32 * (1 + (units + 12) / 13);
      if (n < parts.size() || item.directory) folderBytes.emplace(path, 64);
    }
    if (!item.directory) clusters += clustersOf(item.size);
  }
  for (const auto& [folder, bytes] : folderBytes) clusters += std::max<std::uint64_t>(1, clustersOf(bytes));
  return clusters;
}

namespace {

std::string ArchiveProblem(archive* in, const std::string& what) {
  const std::string why = ArchiveMessage(in);
  return what + (why.empty() ? std::string() : ": " + EscapeForTerminal(why));
}

EntryKind KindOf(archive_entry* entry) {
  const auto type = archive_entry_filetype(entry);
  return archive_entry_hardlink(entry) != nullptr ? EntryKind::HardLink
         : type == AE_IFREG                       ? EntryKind::File
         : type == AE_IFDIR                       ? EntryKind::Folder
         : type == AE_IFLNK                       ? EntryKind::SymbolicLink
                                                  : EntryKind::Other;
}

// A file entry's data read whole, which is where a damaged entry shows:
// its size into the item, or why it cannot go onto the card.
std::string ReadEntryData(archive* in, archive_entry* entry, const std::string& name, ArchiveItem& item) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  int r = ARCHIVE_OK;
  std::uint64_t end = 0;
  while ((r = archive_read_data_block(in, &block, &size, &offset)) == ARCHIVE_OK)
    end = std::max<std::uint64_t>(end, static_cast<std::uint64_t>(offset) + size);
  if (r != ARCHIVE_EOF) return ArchiveProblem(in, "its entry " + EscapeForTerminal(name) + " is damaged");
  item.size = archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(archive_entry_size(entry)) : end;
  if (item.size > kMaxFatFileSize)
    return "it holds a file of 4 GiB or more, larger than FAT can hold: " + EscapeForTerminal(name);
  return {};
}

// Every entry of the archive, each fit for the card and readable, into
// the report's items; the first problem ends the reading.
void ReadEntries(archive* in, ArchiveReport& report) {
  std::size_t files = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(in, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      report.problem = ArchiveProblem(in, "it is damaged");
      break;
    }
    const char* rawName = archive_entry_pathname(entry);
    std::string name = rawName != nullptr ? rawName : "";
    const std::uint64_t declared =
        archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
    if (const std::string why = WhyEntryUnfitForCard(name, KindOf(entry), declared); !why.empty()) {
      report.problem = "it holds an entry that cannot go onto the card, " + why + ": " + EscapeForTerminal(name);
      break;
    }
    while (name.rfind("./", 0) == 0) name.erase(0, 2);
    while (!name.empty() && name.back() == '/') name.pop_back();
    if (name.empty() || name == ".") continue;
    ArchiveItem item{name, archive_entry_filetype(entry) == AE_IFDIR, 0};
    if (!item.directory) {
      report.problem = ReadEntryData(in, entry, name, item);
      if (!report.problem.empty()) break;
      ++files;
    }
    report.items.push_back(std::move(item));
  }
  if (report.problem.empty() && files == 0) report.problem = "it holds no files";
}

// Why the entries, each fit for the card, do not fit together: two names
// FAT takes for one, a folder with more entries than FAT allows, a file
// where the Project folder goes back.
std::string WhyItemsDoNotFit(const std::vector<ArchiveItem>& items) {
  if (std::string clash = FindNameClash(items); !clash.empty())
    return "it holds " + EscapeForTerminal(clash) + "; a FAT card keeps only one of them";
  for (const ArchiveItem& item : items) {
    if (!item.directory && item.path.find('/') == std::string::npos && SameEntryName(item.path, kProjectFolderName))
      return "it holds a file named " + EscapeForTerminal(item.path) + " in the card's root folder, where the " +
             kProjectFolderName + " folder belongs";
  }
  if (const auto crowded = FindCrowdedFolder(items))
    return "its " +
           (crowded->path.empty() ? std::string("root folder") : "folder " + EscapeForTerminal(crowded->path)) +
           " holds more entries than a FAT folder can: they take " + Thousands(crowded->slots) +
           " directory entries, a FAT folder has " + Thousands(kFolderSlots);
  return {};
}

}  // namespace

namespace {

// The archive as the held descriptor has it: what is checked is what the
// installation reads.
ArchiveFacts FactsOfArchive(const InstallerArchive& archive) {
  ArchiveFacts facts;
  facts.path = archive.path();
  facts.present = archive.fd() >= 0 || (archive.error() != ENOENT && archive.error() != ENOTDIR);
  // One that cannot be opened is told by why, whatever it is.
  facts.isFile = archive.fd() < 0 || archive.IsPlainFile();
  facts.readable = archive.fd() >= 0;
  facts.size = archive.Bytes();
  return facts;
}

}  // namespace

ArchiveReport CheckInstallerArchive(const InstallerArchive& archive) {
  ArchiveReport report;
  switch (ArchiveFaultOf(FactsOfArchive(archive))) {
    case ArchiveFault::Missing:
    case ArchiveFault::Unreadable:
      report.problem = std::string("it cannot be opened: ") + std::strerror(archive.error());
      return report;
    case ArchiveFault::NotAFile:
      report.problem = archive.IsFolder() ? "it is a folder, not an archive" : "it is no plain file";
      return report;
    case ArchiveFault::Empty:  // refused below in libarchive's words, or as empty
    case ArchiveFault::NotStartable:
    case ArchiveFault::None:
      break;
  }
  ArchiveReader in(archive);
  if (!in.opened()) {
    report.problem = ArchiveProblem(in.get(), "it cannot be read as an installer archive");
    return report;
  }
  ReadEntries(in.get(), report);
  if (report.problem.empty() && archive.Bytes() == 0) report.problem = "it is empty";
  if (report.problem.empty()) report.problem = WhyItemsDoNotFit(report.items);
  return report;
}

std::optional<unsigned> PredictedHeads(int fd, const CardTarget& target) {
  if (target.blockDevice) {
    hd_geometry geometry{};
    if (ioctl(fd, HDIO_GETGEO, &geometry) == 0 && geometry.heads != 0 && geometry.sectors != 0) return geometry.heads;
    return std::nullopt;
  }
  std::uint8_t sector[512];
  if (pread(fd, sector, sizeof sector, static_cast<off_t>(target.VolumeOffset())) != sizeof sector) return std::nullopt;
  if (const auto g = RecordedGeometry(sector)) return g->heads;
  return std::nullopt;
}

ProjectProbe ProbeProject(const CardFat& volume) {
  ProjectProbe probe;
  switch (volume.Probe(std::string(1, volume.letter()) + ":/Project", &probe.why)) {
    case PathPresence::Present:
      probe.presence = ProjectPresence::Present;
      break;
    case PathPresence::Absent:
      probe.presence = ProjectPresence::Absent;
      break;
    case PathPresence::Unreadable:
      break;
  }
  return probe;
}

namespace {

// The free bytes this user may write in folder; none, with errno's value
// in error, when they cannot be read.
std::optional<std::uint64_t> FreeBytesIn(const std::string& folder, int* error) {
  struct statvfs fs {};
  if (statvfs(folder.c_str(), &fs) != 0) {
    if (error != nullptr) *error = errno;
    return std::nullopt;
  }
  return std::uint64_t{fs.f_bavail} * fs.f_frsize;
}

}  // namespace

SaveRoom SaveRoomFor(const std::string& saveFolder) {
  SaveRoom room;
  room.separator = '/';
  std::string folder = saveFolder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  room.copyPrefix = CopyPrefixIn(folder, '/');
  room.maxPath = PATH_MAX - 1;
  errno = 0;
  const long nameMax = pathconf(saveFolder.c_str(), _PC_NAME_MAX);
  // None known: the file system sets no limit, or says none; 255 is what
  // the file systems a copy goes to have.
  if (nameMax > 0)
    room.maxName = static_cast<std::size_t>(nameMax);
  else if (!(nameMax < 0 && errno == 0))
    room.maxName = 255;
  struct statvfs fs {};
  room.blockBytes = statvfs(saveFolder.c_str(), &fs) == 0 && fs.f_frsize > 0 ? fs.f_frsize : 4096;
  // The list of short names and the note beside the copy, and room to spare.
  room.extraBytes = 2 * room.blockBytes + (std::uint64_t{1} << 20);
  room.freeBytes = FreeBytesIn(saveFolder, nullptr);
  return room;
}

std::string WhyProjectEntryCannotBeSaved(const std::string& path, std::string_view name, const SaveRoom& room) {
  const std::string entry = std::string(kProjectFolderName) + "/" + EscapeName(path);
  const SaveProblem problem = SaveEntryProblem(path, name, room);
  switch (problem.kind) {
    case SaveProblem::Kind::None:
    case SaveProblem::Kind::NoRoom:
      break;
    case SaveProblem::Kind::UnsafeName:
      return problem.why + ": " + entry;
    case SaveProblem::Kind::LongName:
      return "a name of " + std::to_string(problem.size) + " bytes, longer than the " + std::to_string(problem.limit) +
             " bytes a name may have in the folder the copy goes to: " + entry;
    case SaveProblem::Kind::LongPath:
      return "a path of " + std::to_string(problem.size) + " bytes in the folder the copy goes to, longer than the " +
             std::to_string(problem.limit) + " bytes a path may have: " + entry;
  }
  return {};
}

namespace {

// Why the save folder cannot take a copy of this many bytes: a copy's
// folder cannot be made there, or there is not the room. Empty when it can.
std::string WhySaveFolderCannotTake(const std::string& saveFolder, std::uint64_t bytes, SaveRoom room) {
  const std::string folder = EscapeForTerminal(saveFolder);
  // Made and removed at once: the only sure answer to whether a copy's
  // folder can be made there (a read-only mount, permissions, ACLs).
  std::string probe = saveFolder;
  while (probe.size() > 1 && probe.back() == '/') probe.pop_back();
  probe += "/.tessarin-probe-XXXXXX";
  if (mkdtemp(probe.data()) == nullptr)
    return "the folder for saved Project folders, " + folder + ", cannot take a copy: " + std::strerror(errno);
  rmdir(probe.c_str());
  // Read again now that the tree was read through.
  int error = 0;
  room.freeBytes = FreeBytesIn(saveFolder, &error);
  if (!room.freeBytes)
    return "the free space of the folder for saved Project folders, " + folder +
           ", cannot be read: " + std::strerror(error);
  if (const SaveProblem space = SaveSpaceProblem(bytes, room))
    return "the folder for saved Project folders, " + folder + ", has " + Megabytes(space.limit) +
           " free, and the card's Project folder takes about " + Megabytes(space.size) + " there";
  return {};
}

}  // namespace

std::string CheckProjectTree(const CardFat& volume, const std::string& saveFolder) {
  const std::string project = kProjectFolderName;
  auto refusal = [](const std::string& why) {
    return "the card's Project folder cannot be saved: " + why +
           ". To restore the card anyway, and lose whatever its Project folder holds, run again with --no-preserve.";
  };
  // Saved, but not to be put back as it is: the card formatted for a copy
  // that cannot go back whole.
  auto notBack = [](const std::string& why) {
    return "the card's Project folder could not be put back onto the card as it is: " + why +
           ". Rename or remove that entry on the card, or, to restore the card anyway and lose whatever its "
           "Project folder holds, run again with --no-preserve.";
  };
  CardSession session = volume.Open(false);
  // A card never formatted holds nothing to save.
  if (session.status.fault == fat::Fault::Blank) return {};
  if (!session.volume) return refusal("the card's files cannot be read (" + session.why + ")");
  const fat::Result<std::vector<fat::Entry>> root = session.volume->List("");
  if (!root.ok()) return refusal("the card's root folder cannot be read (" + Explain(root.status) + ")");
  std::vector<CardRootName> rootNames;
  for (const fat::Entry& e : root.value) rootNames.push_back({e.name, e.shortName, e.IsFolder()});
  if (std::string why = WhyProjectFolderAmbiguous(rootNames); !why.empty()) return refusal(why);
  const fat::Result<fat::Entry> found = session.volume->Find(project);
  if (found.status.fault == fat::Fault::NotFound) return {};
  if (!found.ok()) return refusal("it cannot be read (" + Explain(found.status) + ")");
  if (!found.value.IsFolder())
    return refusal(std::string(1, volume.letter()) + ":/" + project + " is a file, not a folder");

  const SaveRoom room = SaveRoomFor(saveFolder);
  std::uint64_t bytes = room.extraBytes;
  std::string problem;
  bool backOnCard = true;  // the problem is one of putting the copy back
  fat::NameClashes clashes(true);
  std::string lastFolder;  // a folder the walk entered last: where it stops when one cannot be read
  const fat::Status walked = session.volume->Walk(project, [&](const std::string& path, const fat::Entry& e) {
    problem = WhyProjectEntryCannotBeSaved(path, e.name, room);
    if (!problem.empty()) {
      backOnCard = false;
      return false;
    }
    const std::string entry = project + "/" + EscapeName(path);
    if (e.nameAltered)
      problem =
          "a name with a character that has no UTF-8 form (a lone UTF-16 surrogate, shown as U+FFFD), "
          "which would come back changed: " +
          entry;
    else if (std::string why = fat::WhyNameUnfitForFat(e.name); !why.empty())
      problem = why + ": " + entry;
    else if (std::string clash = clashes.Add(project + "/" + path, e.IsFolder()); !clash.empty())
      problem = EscapeName(clash);
    if (!problem.empty()) return false;
    bytes += BytesToSaveEntry(e.IsFolder(), e.size, room.blockBytes);
    if (e.IsFolder()) {
      lastFolder = path;
      return true;
    }
    DiscardSink sink;
    if (const fat::Status read = session.volume->ReadFile(e, sink); !read) {
      problem = "its file " + entry + " cannot be read (" + Explain(read) + ")";
      backOnCard = false;
      return false;
    }
    return true;
  });
  if (!problem.empty()) return backOnCard ? notBack(problem) : refusal(problem);
  if (!walked)
    return refusal("its folder " + project + (lastFolder.empty() ? "" : "/" + EscapeName(lastFolder)) +
                   " cannot be read (" + Explain(walked) + ")");
  if (std::string why = WhySaveFolderCannotTake(saveFolder, bytes, room); !why.empty())
    return "the card's Project folder cannot be saved: " + why +
           ". --save-dir names another place; --no-preserve restores the card without its Project folder.";
  return {};
}

namespace {

std::string PutBackCommand(const PreflightOptions& o, const std::string& folder) {
  return "tessarin --put-back " + ShellQuoted(folder) + " " + ShellQuoted(o.given.empty() ? o.target->path : o.given);
}

// A copy bound to this card that waits where this run does not look: a
// restore run before with another TMPDIR or --save-dir saved it in the
// default save folder or in one of the usual temporary folders. Only this
// user's private copies, their note read as any untrusted note.
std::optional<WaitingCopy> MarkedCopyElsewhere(FilePort& files, const std::string& saveFolder,
                                               const CardIdentity& card) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::set<fs::path> looked = {fs::weakly_canonical(saveFolder, ec)};
  for (const std::string& place : {DefaultSaveFolder(), std::string("/var/tmp"), std::string("/tmp")}) {
    std::error_code error;
    if (!looked.insert(fs::weakly_canonical(place, error)).second || error) continue;
    for (auto it = fs::directory_iterator(place, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (name.size() < 3 || ToLowerAscii(name[0]) != 'q' || ToLowerAscii(name[1]) != 'v') continue;
      const std::string folder = it->path().string();
      if (!files.IsPrivateFolder(folder, nullptr)) continue;
      constexpr std::size_t kMaxNote = 4096;
      const auto text = files.ReadUntrustedText(folder, kSavedCardNote, kMaxNote);
      const auto note = text ? ParseSavedCardNote(*text) : std::nullopt;
      if (note && CarriesMark(*note, card)) return WaitingCopy{folder, *note};
    }
  }
  return std::nullopt;
}

// The saved copies that wait, matched to this card: the one whose mark it
// carries goes back whatever the card holds now; one the operator names
// goes back instead of the card's own; otherwise the card's project folder
// must be there to save whole, or absent.
std::string CheckProjectPreservation(const PreflightOptions& o, std::string* notice, RunCode* code) {
  const CardTarget& target = *o.target;
  SetRunCode(code, RunCode::kSavedCopyUnfit);
  std::string said;
  auto tell = [&said](const std::string& line) { said += (said.empty() ? "" : "\n") + line; };
  struct Told {
    std::string& said;
    std::string* notice;
    ~Told() {
      if (notice != nullptr) *notice = said;
    }
  } told{said, notice};

  std::uint8_t mbr[512], vbr[512];
  std::optional<CardIdentity> card;
  if (pread(o.fd, mbr, sizeof mbr, 0) == sizeof mbr &&
      pread(o.fd, vbr, sizeof vbr, static_cast<off_t>(target.VolumeOffset())) == sizeof vbr)
    card = IdentifyCard(mbr, vbr, target.path);
  WaitingChoice choice;
  bool listed = true;
  if (o.files != nullptr) {
    std::vector<std::string> ignored;
    std::vector<UntrustedCopy> untrusted;
    const std::vector<WaitingCopy> waiting = FindWaitingCopies(*o.files, &listed, &ignored, &untrusted);
    for (const std::string& line : ignored) tell("not taken for a saved Project folder: " + EscapeForTerminal(line));
    if (card) choice = ChooseWaitingCopies(waiting, *card);
    // A copy bound to this card that nobody may trust: the card is not
    // restored past it (only a copy named with --put-back gives the card
    // a new mark).
    if (card && o.putBackCopy.empty()) {
      for (const UntrustedCopy& u : untrusted) {
        if (!u.note || !CarriesMark(*u.note, *card)) continue;
        return "the Project folder saved from this card by an earlier restore (" + u.note->savedAt + ", in " +
               EscapeForTerminal(u.folder) + ") is not trusted: " + EscapeForTerminal(u.why) +
               ". It is left as it is. If it is this card's Project folder, make it a folder of this user's own "
               "again that nobody else may write to (chown, chmod 700; not a link); otherwise move it out of " +
               EscapeForTerminal(o.saveFolder) + ".";
      }
    }
    // The card's own copy, saved where this run does not look: restoring
    // past it would leave it bound to the card, to go over newer work
    // once a restore looks there again.
    if (card && !choice.thisCard && o.putBackCopy.empty()) {
      if (const auto elsewhere = MarkedCopyElsewhere(*o.files, o.saveFolder, *card)) {
        const std::string place = elsewhere->folder.substr(0, elsewhere->folder.rfind('/'));
        return "the Project folder saved from this card by an earlier restore (" + elsewhere->note.savedAt +
               ") waits in " + EscapeForTerminal(WaitingProject(*elsewhere, '/')) + ", not in " +
               EscapeForTerminal(o.saveFolder) + " where this run looks. Run again with --save-dir " +
               ShellQuoted(place) + (o.preserveProject ? "" : " (and --no-preserve, to set it aside)") + ".";
      }
    }
    for (const WaitingCopy& copy : choice.finished)
      tell("what is left in " + EscapeForTerminal(copy.folder) +
           " of a Project folder already put back by an earlier restore is removed by the restore.");
    for (const WaitingCopy& copy : choice.setAside)
      tell("a Project folder set aside by an earlier restore (saved " + copy.note.savedAt + ") is kept in " +
           EscapeForTerminal(WaitingProject(copy, '/')) +
           "; it is never put back by itself. To put it on this card: " + PutBackCommand(o, copy.folder));
    if (!o.preserveProject) {
      // The card's own copies are set aside before anything is written.
      if (choice.thisCard) choice.alsoMarked.push_back(*choice.thisCard);
      for (const WaitingCopy& copy : choice.alsoMarked)
        tell("the Project folder saved from this card by an earlier restore (" + copy.note.savedAt + ", in " +
             EscapeForTerminal(WaitingProject(copy, '/')) +
             ") is not put back: it is set aside, kept there and never put back by itself.");
      return {};
    }
    if (!o.putBackCopy.empty()) {
      const auto named =
          std::find_if(waiting.begin(), waiting.end(), [&](const WaitingCopy& c) { return c.folder == o.putBackCopy; });
      if (named == waiting.end() || named->note.state == CopyState::Finished) {
        // Held by another process: a restore running now uses it.
        const bool inUse = o.files->Exists(o.putBackCopy) && o.files->IsPrivateFolder(o.putBackCopy, nullptr) &&
                           !o.files->HoldFolder(o.putBackCopy);
        if (!inUse) o.files->ReleaseFolder(o.putBackCopy);
        if (inUse)
          return "the saved Project folder " + EscapeForTerminal(o.putBackCopy) +
                 " is in use by another restore running now; run again once it has ended.";
        return EscapeForTerminal(o.putBackCopy) + " is not a complete saved Project folder of this user in " +
               EscapeForTerminal(o.saveFolder) + ".";
      }
      if (const std::string why = WhyCopyUnfit(*o.files, *named); !why.empty())
        return "the saved Project folder " + EscapeForTerminal(o.putBackCopy) + " cannot be put back: " + why +
               "; it is kept there.";
      tell("the saved Project folder " + EscapeForTerminal(named->folder) + " (" + named->note.savedAt +
           ") goes onto the card instead of the card's own.");
      return {};
    }
    if (!o.setAsideCopy.empty()) {
      auto named = [&](const WaitingCopy& c) { return c.folder == o.setAsideCopy; };
      std::vector<WaitingCopy> bound = choice.alsoMarked;
      if (choice.thisCard) bound.insert(bound.begin(), *choice.thisCard);
      const auto it = std::find_if(bound.begin(), bound.end(), named);
      if (it == bound.end())
        return EscapeForTerminal(o.setAsideCopy) + " is not a saved Project folder that waits for this card.";
      tell("the Project folder saved from this card by an earlier restore (" + it->note.savedAt + ", in " +
           EscapeForTerminal(WaitingProject(*it, '/')) + ") is set aside, kept there and never put back by itself.");
      bound.erase(it);
      if (!bound.empty())
        return "another Project folder saved from this card waits in " +
               EscapeForTerminal(WaitingProject(bound.front(), '/')) + "; set it aside too, or put it back.";
      choice.thisCard.reset();
      choice.alsoMarked.clear();
    }
  } else if (!o.preserveProject) {
    return {};
  }
  if (choice.thisCard && o.files != nullptr) {
    // The card carries the mark of a copy whose restore did not finish:
    // that copy is its project, whatever the card holds now.
    const std::string where = EscapeForTerminal(WaitingProject(*choice.thisCard, '/'));
    if (const std::string why = WhyCopyUnfit(*o.files, *choice.thisCard); !why.empty())
      return "the Project folder saved from this card by an earlier restore (" + choice.thisCard->note.savedAt +
             ", in " + where + ") cannot be put back: " + why +
             ". It is kept there. To keep it there and restore the card with the Project folder it holds now, "
             "saved beside it: tessarin --set-aside " +
             ShellQuoted(choice.thisCard->folder) + " " + ShellQuoted(o.given.empty() ? o.target->path : o.given);
    tell("the Project folder saved from this card by an earlier restore (" + choice.thisCard->note.savedAt + ", in " +
         where + ") goes back onto it.");
    for (const WaitingCopy& copy : choice.alsoMarked)
      tell(EscapeForTerminal(copy.folder) +
           (SameSavedCopy(copy.note, choice.thisCard->note)
                ? " is a duplicate of " + EscapeForTerminal(choice.thisCard->folder)
                : std::string(" is another copy saved from this card")) +
           ": it is set aside, kept there and never put back by itself.");
    return {};
  }
  const ProjectProbe probe = ProbeProject(*o.volume);
  switch (probe.presence) {
    case ProjectPresence::Undecided:
      SetRunCode(code, RunCode::kCardUnreadable);
      return "the card's files cannot be read (" + EscapeForTerminal(probe.why) +
             "), so its Project folder cannot be saved. To restore the card anyway, and lose whatever its "
             "Project folder holds, run again with --no-preserve.";
    case ProjectPresence::Present:
      SetRunCode(code, RunCode::kProjectNotSavable);
      if (std::string why = CheckProjectTree(*o.volume, o.saveFolder); !why.empty()) return why;
      break;
    case ProjectPresence::Absent:
      SetRunCode(code, RunCode::kSavedCopiesUnknown);
      if (!listed)
        return "the card holds no Project folder, and whether a copy saved from it waits in " +
               EscapeForTerminal(o.saveFolder) +
               " cannot be told: that folder cannot be listed. --no-preserve restores the card all the same.";
      break;
  }
  for (const WaitingCopy& copy : choice.maybeThisCard)
    tell("a Project folder saved from a card that looked like this one (" + copy.note.savedAt + ") waits in " +
         EscapeForTerminal(WaitingProject(copy, '/')) +
         "; this card does not carry its mark, so it is not put back by itself. To put it on this card: " +
         PutBackCommand(o, copy.folder));
  return {};
}

}  // namespace

std::optional<std::uint64_t> LinuxPreflightPort::VolumeBytes(const std::string& /*driveEntry*/) {
  // mkfs.fat makes the volume of the partition's whole 1 KiB blocks.
  return std::uint64_t{o_.target->partitionSectors} / 2 * 2 * 512;
}

std::optional<unsigned> LinuxPreflightPort::DiskHeads(const std::string& /*driveEntry*/) {
  return PredictedHeads(o_.fd, *o_.target);
}

ArchiveFacts LinuxPreflightPort::InspectArchive(const std::string& /*fileName*/) {
  // The archive the restore holds open, whatever its name.
  return FactsOfArchive(*o_.archive);
}

bool LinuxPreflightPort::FormatterPresent(std::string* where) {
  const std::optional<std::string> found = FindFormatter();
  if (where != nullptr) *where = found.value_or(std::string());
  return found.has_value();
}

std::optional<std::uint64_t> LinuxPreflightPort::FreeBytes(const std::string& folder) {
  return FreeBytesIn(folder, nullptr);
}

std::optional<std::vector<CardRootName>> LinuxPreflightPort::CardRoot(const std::string& /*driveEntry*/) {
  if (o_.volume == nullptr) return std::nullopt;
  CardSession session = o_.volume->Open(false);
  if (!session.volume) return std::nullopt;
  const fat::Result<std::vector<fat::Entry>> root = session.volume->List("");
  if (!root.ok()) return std::nullopt;
  std::vector<CardRootName> names;
  for (const fat::Entry& e : root.value) names.push_back({e.name, e.shortName, e.IsFolder()});
  return names;
}

std::size_t LinuxPreflightPort::MaxPathLength() const { return PATH_MAX - 1; }

std::string RunPreflight(const PreflightOptions& o, std::string* notice, RunCode* code) {
  LinuxPreflightPort port(o);
  const std::string drive = o.target->path;

  // The formatter: the card is not worth asking about when it cannot be
  // formatted.
  SetRunCode(code, RunCode::kNoFormatter);
  if (!port.FormatterPresent(nullptr)) return kNoFormatter;

  // The installer archive: there, readable, whole, and every entry fit for
  // the card.
  const ArchiveReport archive = CheckInstallerArchive(*o.archive);
  SetRunCode(code, RunCode::kArchiveDamaged);
  if (!archive.problem.empty())
    return "the installer archive " + EscapeForTerminal(o.archive->path()) +
           " cannot be installed: " + archive.problem + ".";

  // The volume's size is always known here: the partition's. The card is
  // taken for a removable one, whatever its reader says.
  const std::uint64_t volumeBytes = port.VolumeBytes(drive).value_or(0);
  const std::uint64_t volumeSectors = volumeBytes / 512;
  const double capacity = static_cast<double>(volumeBytes);
  SetRunCode(code, RunCode::kSizeOutsideWindow);
  if (CheckCardSize(o.systemKind, DriveType::Removable, capacity) == SizeCheck::Outside)
    return "Tessarin only supports disk sizes between 64MB and 4GB. The card's first partition holds " +
           Megabytes(volumeBytes) + ".";

  SetRunCode(code, RunCode::kGeometryNotRepairable);
  if (const auto heads = port.DiskHeads(drive); NeedsGeometryRepair(heads) && o.definitionsFor) {
    if (std::string why = o.definitionsFor(capacity); !why.empty())
      return "the card reports " + std::to_string(*heads) +
             " heads, more than the panel's BIOS can use, and its geometry cannot be repaired: " + why;
  }

  const Fat32Estimate fat = EstimateFat32(volumeSectors);
  const std::uint64_t needed = ClustersNeeded(archive.items, fat.clusterBytes);
  SetRunCode(code, RunCode::kTooSmall);
  if (needed > fat.dataClusters)
    return "the system does not fit on the card: its files take about " + Megabytes(needed * fat.clusterBytes) +
           ", the card's first partition holds " + Megabytes(fat.dataClusters * fat.clusterBytes) + " once formatted.";

  if (o.volume != nullptr) return CheckProjectPreservation(o, notice, code);
  return {};
}

}  // namespace tessarin::linux_port
