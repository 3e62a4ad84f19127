// The questions asked before the first write, answered by Windows: the
// card's volume and disk asked without holding them, the installer archive
// where CreateProcessA would find it, FORMAT where the restore starts it,
// the free space of the temporary folder's volume.
#pragma once

#include <windows.h>

#include "card/preflight_port.h"

namespace tessarin {

class Win32Preflight : public PreflightPort {
 public:
  // IOCTL_DISK_GET_LENGTH_INFO on the volume ("\\.\E:", opened for reading
  // and shared), else IOCTL_DISK_GET_PARTITION_INFO_EX, else the sector
  // count the volume's boot sector gives (FORMAT keeps the partition's
  // length). None when none of them answers.
  std::optional<std::uint64_t> VolumeBytes(const std::string& driveEntry) override;
  // IOCTL_DISK_GET_DRIVE_GEOMETRY on the volume: the tracks per cylinder,
  // which FORMAT records as the heads.
  std::optional<unsigned> DiskHeads(const std::string& driveEntry) override;
  // The archive in the folder of this program first, then in the current
  // directory, in the order CreateProcessA looks; read through whole, and a
  // program only when it starts with "MZ".
  ArchiveFacts InspectArchive(const std::string& fileName) override;
  // Win32Format::FormatProgramPath(), a file.
  bool FormatterPresent(std::string* where) override;
  // GetDiskFreeSpaceExA: the bytes free to this user.
  std::optional<std::uint64_t> FreeBytes(const std::string& folder) override;
  // FindFirstFileA and FindNextFileA over "E:\*": cFileName, and
  // cAlternateFileName where the volume keeps a short name apart from it.
  std::optional<std::vector<CardRootName>> CardRoot(const std::string& driveEntry) override;
  // MAX_PATH without its terminating NUL: the shell's copy takes no more.
  std::size_t MaxPathLength() const override { return MAX_PATH - 1; }
};

}  // namespace tessarin
