#include "lx/support/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tessarin::linux_port {

Sha256::Sha256() { sha256_init(&context_); }

void Sha256::Update(const void* data, std::size_t length) {
  sha256_update(&context_, length, static_cast<const std::uint8_t*>(data));
}

std::array<std::uint8_t, 32> Sha256::Finish() {
  static_assert(SHA256_DIGEST_SIZE == 32);
  std::array<std::uint8_t, 32> digest{};
  sha256_digest(&context_, digest.size(), digest.data());
  return digest;
}

std::string Sha256::FinishHex() {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : Finish()) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

std::optional<std::string> FileSha256(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Sha256 sha;
  std::vector<std::uint8_t> buffer(1 << 20);
  for (;;) {
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      close(fd);
      errno = saved;
      return std::nullopt;
    }
    sha.Update(buffer.data(), static_cast<std::size_t>(got));
  }
  close(fd);
  return sha.FinishHex();
}

}  // namespace tessarin::linux_port
