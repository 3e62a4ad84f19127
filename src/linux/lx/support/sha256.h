// SHA-256 of the installer archive for the service record: streamed, so
// that an archive of any size is read once in small pieces. The rounds are
// nettle's (libarchive loads it anyway): its code for the machine's own
// instructions reads an archive of hundreds of megabytes several times as
// fast as rounds written in plain C++.
#pragma once

#include <nettle/sha2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tessarin::linux_port {

class Sha256 {
 public:
  Sha256();
  void Update(const void* data, std::size_t length);
  // The digest; the object must not be updated afterwards.
  std::array<std::uint8_t, 32> Finish();
  // The digest as 64 lower-case hexadecimal digits.
  std::string FinishHex();

 private:
  sha256_ctx context_{};
};

// The digest of a file's contents; none when it cannot be read (errno set).
std::optional<std::string> FileSha256(const std::string& path);

}  // namespace tessarin::linux_port
