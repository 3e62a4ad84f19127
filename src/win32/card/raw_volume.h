// A drive's FAT volume read past Windows' cache, for the proofs after the
// installer and after the copy back: the volume opened as a device,
// everything the file system holds back written onto the card, the volume
// locked and dismounted so that nothing of it is served from memory, then
// read in sectors through the portable FAT layer. The lock ends when the
// object goes; the next use of the drive mounts it afresh, from the card.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "fat/sector_device.h"

namespace tessarin {

class RawVolume final : public fat::SectorDevice {
 public:
  ~RawVolume() override;
  RawVolume(const RawVolume&) = delete;
  RawVolume& operator=(const RawVolume&) = delete;

  // "\\.\E:" opened for reading and writing (the flush needs both), shared,
  // then FlushFileBuffers (a driver without a flush has nothing held
  // back), FSCTL_LOCK_VOLUME (after a forced FSCTL_DISMOUNT_VOLUME when
  // files are open) and FSCTL_DISMOUNT_VOLUME. A lock or dismount that is
  // refused leaves raw reads, which Windows does not cache for a volume,
  // after the flush. None, with why set, when the volume cannot be opened
  // or flushed, or its first sector gives no size.
  static std::unique_ptr<RawVolume> Open(char driveLetter, std::string& why);

  // The volume's length as its boot sector gives it.
  std::uint64_t SectorCount() const override { return sectors_; }
  // Read through a page-aligned buffer, as unbuffered device reads need.
  Failure ReadSectors(std::uint64_t lba, std::uint32_t count, std::uint8_t* bytes) override;
  // The proof only reads.
  Failure WriteSectors(std::uint64_t lba, std::uint32_t count, const std::uint8_t* bytes) override;
  Failure Flush() override { return {}; }

 private:
  RawVolume(HANDLE handle, std::uint8_t* buffer) : handle_(handle), buffer_(buffer) {}

  HANDLE handle_;
  std::uint8_t* buffer_;  // kBufferBytes, VirtualAlloc'd
  std::uint64_t sectors_ = 0;
};

}  // namespace tessarin
