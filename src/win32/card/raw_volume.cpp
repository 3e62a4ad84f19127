#include "win32/card/raw_volume.h"

#include <winioctl.h>

#include <algorithm>
#include <cstring>

namespace tessarin {
namespace {

constexpr std::uint32_t kSector = fat::kDeviceSectorSize;
constexpr std::uint32_t kBufferBytes = 64 * 1024;

std::string CodeText(const char* what, DWORD code) {
  return std::string(what) + " (error " + std::to_string(code) + ")";
}

std::uint32_t Little(const std::uint8_t* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool Control(HANDLE h, DWORD code) {
  DWORD returned = 0;
  return DeviceIoControl(h, code, nullptr, 0, nullptr, 0, &returned, nullptr) != 0;
}

}  // namespace

RawVolume::~RawVolume() {
  if (buffer_ != nullptr) VirtualFree(buffer_, 0, MEM_RELEASE);
  // Closing the handle ends the lock; the drive is mounted again on its
  // next use, from what is on the card.
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

std::unique_ptr<RawVolume> RawVolume::Open(char driveLetter, std::string& why) {
  const char letter =
      driveLetter >= 'a' && driveLetter <= 'z' ? static_cast<char>(driveLetter - 'a' + 'A') : driveLetter;
  const std::string path = std::string("\\\\.\\") + letter + ':';
  const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    why = CodeText("the drive cannot be opened", GetLastError());
    return nullptr;
  }
  auto* buffer = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, kBufferBytes, MEM_COMMIT, PAGE_READWRITE));
  std::unique_ptr<RawVolume> volume(new RawVolume(h, buffer));
  if (buffer == nullptr) {
    why = CodeText("no memory to read the drive", GetLastError());
    return nullptr;
  }
  // Whatever the file system still holds goes onto the card first: what
  // it cannot write out counts as not written.
  if (!FlushFileBuffers(h)) {
    const DWORD code = GetLastError();
    if (code != ERROR_INVALID_FUNCTION && code != ERROR_NOT_SUPPORTED) {
      why = CodeText("the drive cannot be flushed", code);
      return nullptr;
    }
  }
  // Locked, nobody changes the volume while it is read; dismounted, the
  // file system forgets what it kept of it. A volume in use is dismounted
  // first, which closes its other users' files, as the boot-record steps
  // take the card.
  if (!Control(h, FSCTL_LOCK_VOLUME)) {
    Control(h, FSCTL_DISMOUNT_VOLUME);
    Control(h, FSCTL_LOCK_VOLUME);
  }
  Control(h, FSCTL_DISMOUNT_VOLUME);

  std::uint8_t boot[kSector];
  if (const Failure read = volume->ReadSectors(0, 1, boot); read) {
    why = CodeText("the drive cannot be read", read.code);
    return nullptr;
  }
  const std::uint32_t small = Little(boot + 19, 2);
  const std::uint32_t large = Little(boot + 32, 4);
  volume->sectors_ = small != 0 ? small : large;
  // Whether the rest is a FAT volume the FAT layer judges.
  if (volume->sectors_ == 0) {
    why = "the drive's first sector gives no size";
    return nullptr;
  }
  return volume;
}

Failure RawVolume::ReadSectors(std::uint64_t lba, std::uint32_t count, std::uint8_t* bytes) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(lba * kSector);
  if (!SetFilePointerEx(handle_, at, nullptr, FILE_BEGIN)) return Failure::Win32(FailureKind::Read, GetLastError());
  std::uint64_t left = std::uint64_t{count} * kSector;
  while (left > 0) {
    const DWORD piece = static_cast<DWORD>(std::min<std::uint64_t>(left, kBufferBytes));
    DWORD moved = 0;
    if (!ReadFile(handle_, buffer_, piece, &moved, nullptr)) return Failure::Win32(FailureKind::Read, GetLastError());
    // Less than asked is the volume's end or a failing medium: either
    // way not the sectors the volume should hold.
    if (moved != piece) return Failure::Own(FailureKind::Read);
    std::memcpy(bytes, buffer_, piece);
    bytes += piece;
    left -= piece;
  }
  return {};
}

Failure RawVolume::WriteSectors(std::uint64_t, std::uint32_t, const std::uint8_t*) {
  return Failure::Own(FailureKind::WriteProtected);
}

}  // namespace tessarin
