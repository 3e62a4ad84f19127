#include "win32/card/win32_preflight.h"

#include <winioctl.h>

#include <vector>

#include "boot/compose.h"
#include "card/card_types.h"
#include "win32/card/format_card.h"
#include "win32/platform/win32_layouts.h"

namespace tessarin {
namespace {

// The card's volume, for questions only: nothing is locked or written.
class VolumeQuery {
 public:
  explicit VolumeQuery(const std::string& driveEntry) {
    const std::string path = std::string("\\\\.\\") + ToUpperAscii(DriveLetter(driveEntry)) + ":";
    handle_ =
        CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  ~VolumeQuery() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  VolumeQuery(const VolumeQuery&) = delete;
  VolumeQuery& operator=(const VolumeQuery&) = delete;

  bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
  template <typename T>
  bool Ask(DWORD code, T& answer) {
    DWORD returned = 0;
    return IsOpen() && DeviceIoControl(handle_, code, nullptr, 0, &answer, sizeof answer, &returned, nullptr) &&
           returned >= sizeof answer;
  }
  // The volume's first sector, into page-aligned memory as raw reads need.
  std::optional<SectorBytes> FirstSector() {
    if (!IsOpen()) return std::nullopt;
    void* memory = VirtualAlloc(nullptr, kSectorSize, MEM_COMMIT, PAGE_READWRITE);
    if (memory == nullptr) return std::nullopt;
    std::optional<SectorBytes> sector;
    DWORD moved = 0;
    if (SetFilePointer(handle_, 0, nullptr, FILE_BEGIN) == 0 &&
        ReadFile(handle_, memory, kSectorSize, &moved, nullptr) && moved == kSectorSize) {
      sector.emplace();
      std::copy_n(static_cast<const std::uint8_t*>(memory), kSectorSize, sector->begin());
    }
    VirtualFree(memory, 0, MEM_RELEASE);
    return sector;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string WithSeparator(std::string folder) {
  if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
  return folder;
}

}  // namespace

std::optional<std::uint64_t> Win32Preflight::VolumeBytes(const std::string& driveEntry) {
  VolumeQuery volume(driveEntry);
  if (!volume.IsOpen()) return std::nullopt;
  GET_LENGTH_INFORMATION length{};
  if (volume.Ask(IOCTL_DISK_GET_LENGTH_INFO, length) && length.Length.QuadPart > 0)
    return static_cast<std::uint64_t>(length.Length.QuadPart);
  PARTITION_INFORMATION_EX partition{};
  if (volume.Ask(IOCTL_DISK_GET_PARTITION_INFO_EX, partition) && partition.PartitionLength.QuadPart > 0)
    return static_cast<std::uint64_t>(partition.PartitionLength.QuadPart);
  // Only a boot sector that describes a volume at all: 512 bytes per
  // sector and its signature.
  const std::optional<SectorBytes> boot = volume.FirstSector();
  if (!boot || (*boot)[510] != 0x55 || (*boot)[511] != 0xAA || (*boot)[11] != 0x00 || (*boot)[12] != 0x02)
    return std::nullopt;
  const double capacity = ComputeCardCapacity(boot->data());
  if (capacity <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(capacity);
}

std::optional<unsigned> Win32Preflight::DiskHeads(const std::string& driveEntry) {
  VolumeQuery volume(driveEntry);
  DISK_GEOMETRY geometry{};
  if (!volume.Ask(IOCTL_DISK_GET_DRIVE_GEOMETRY, geometry) || geometry.TracksPerCylinder == 0) return std::nullopt;
  return static_cast<unsigned>(geometry.TracksPerCylinder);
}

ArchiveFacts Win32Preflight::InspectArchive(const std::string& fileName) {
  std::vector<std::string> places;
  char module[MAX_PATH + 1] = {};
  const DWORD length = GetModuleFileNameA(nullptr, module, MAX_PATH);
  if (length > 0 && length < MAX_PATH) places.push_back(FolderOf(module) + fileName);
  char current[MAX_PATH + 1] = {};
  const DWORD currentLength = GetCurrentDirectoryA(MAX_PATH, current);
  if (currentLength > 0 && currentLength < MAX_PATH) places.push_back(WithSeparator(current) + fileName);

  ArchiveFacts facts;
  facts.path = places.empty() ? fileName : places.back();
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  for (const std::string& place : places) {
    attributes = GetFileAttributesA(place.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      facts.path = place;
      break;
    }
  }
  if (attributes == INVALID_FILE_ATTRIBUTES) return facts;
  facts.present = true;
  facts.isFile = (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  if (!facts.isFile) return facts;

  const HANDLE file = CreateFileA(facts.path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return facts;
  LARGE_INTEGER size{};
  bool whole = GetFileSizeEx(file, &size) != 0;
  std::vector<char> piece(64 * 1024);
  char first[2] = {};
  std::uint64_t read = 0;
  while (whole) {
    DWORD moved = 0;
    if (!::ReadFile(file, piece.data(), static_cast<DWORD>(piece.size()), &moved, nullptr)) {
      whole = false;
      break;
    }
    if (moved == 0) break;
    for (DWORD i = 0; i < moved && read + i < 2; ++i) first[read + i] = piece[i];
    read += moved;
  }
  CloseHandle(file);
  facts.size = static_cast<std::uint64_t>(size.QuadPart);
  facts.readable = whole && read == facts.size;
  if (facts.readable && facts.size > 0 && (first[0] != 'M' || first[1] != 'Z'))
    facts.whyNotStartable = "it is not a Windows program";
  return facts;
}

bool Win32Preflight::FormatterPresent(std::string* where) {
  const std::optional<std::string> path = Win32Format::FormatProgramPath();
  if (!path) return false;
  if (where != nullptr) *where = *path;
  const DWORD attributes = GetFileAttributesA(path->c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::optional<std::uint64_t> Win32Preflight::FreeBytes(const std::string& folder) {
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExA(folder.c_str(), &available, nullptr, nullptr)) return std::nullopt;
  return available.QuadPart;
}

std::optional<std::vector<CardRootName>> Win32Preflight::CardRoot(const std::string& driveEntry) {
  const std::string pattern = std::string(1, ToUpperAscii(DriveLetter(driveEntry))) + ":\\*";
  std::vector<CardRootName> root;
  WIN32_FIND_DATAA found;
  const HANDLE search = FindFirstFileA(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    // A formatted root with nothing in it; anything else is a root that
    // cannot be read.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return root;
    return std::nullopt;
  }
  do {
    const std::string name = found.cFileName;
    if (name == "." || name == "..") continue;
    root.push_back({name, found.cAlternateFileName, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (FindNextFileA(search, &found));
  const DWORD error = GetLastError();
  FindClose(search);
  // A listing cut short is not the whole root.
  if (error != ERROR_NO_MORE_FILES) return std::nullopt;
  return root;
}

}  // namespace tessarin
