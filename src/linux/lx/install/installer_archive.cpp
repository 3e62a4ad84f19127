#include "lx/install/installer_archive.h"

#include <archive.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "lx/support/sha256.h"

namespace tessarin::linux_port {
namespace {

constexpr std::size_t kReadBlock = 1 << 20;

}  // namespace

// One reading of the archive: its own offset into the shared descriptor,
// so that no two readings disturb each other.
struct ArchiveReading {
  int fd;
  std::uint64_t size;
  std::int64_t offset = 0;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kReadBlock);
};

namespace {

la_ssize_t ReadBlock(::archive* a, void* data, const void** block) {
  auto* r = static_cast<ArchiveReading*>(data);
  for (;;) {
    const ssize_t got = pread(r->fd, r->buffer.data(), r->buffer.size(), static_cast<off_t>(r->offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      archive_set_error(a, errno, "reading the archive failed: %s", std::strerror(errno));
      return -1;
    }
    *block = r->buffer.data();
    r->offset += got;
    return got;
  }
}

la_int64_t SeekTo(::archive*, void* data, la_int64_t offset, int whence) {
  auto* r = static_cast<ArchiveReading*>(data);
  const std::int64_t base = whence == SEEK_SET   ? 0
                            : whence == SEEK_CUR ? r->offset
                                                 : static_cast<std::int64_t>(r->size);
  if (base + offset < 0) return ARCHIVE_FATAL;
  r->offset = base + offset;
  return r->offset;
}

la_int64_t SkipOver(::archive*, void* data, la_int64_t request) {
  static_cast<ArchiveReading*>(data)->offset += request;
  return request;
}

// The digest of what the descriptor reads from its first byte to its end.
std::optional<std::string> DigestOf(int fd) {
  Sha256 sha;
  std::vector<std::uint8_t> buffer(kReadBlock);
  off_t at = 0;
  for (;;) {
    const ssize_t got = pread(fd, buffer.data(), buffer.size(), at);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    sha.Update(buffer.data(), static_cast<std::size_t>(got));
    at += got;
  }
  return sha.FinishHex();
}

}  // namespace

InstallerArchive::InstallerArchive(std::string path) : path_(std::move(path)) {
  // Without waiting for a writer, should the name be a pipe: only a plain
  // file is installed, and O_NONBLOCK changes nothing for one.
  fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) {
    openError_ = errno;
    return;
  }
  if (const auto facts = FactsOf(fd_)) {
    opened_ = *facts;
  } else {
    openError_ = errno;
    close(fd_);
    fd_ = -1;
  }
}

InstallerArchive::~InstallerArchive() {
  if (fd_ >= 0) close(fd_);
}

std::optional<InstallerArchive::Facts> InstallerArchive::FactsOf(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::nullopt;
  return Facts{st.st_mode, static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

const std::optional<std::string>& InstallerArchive::Sha256() {
  if (!digested_) {
    errno = openError_;
    if (fd_ >= 0) sha256_ = DigestOf(fd_);
    digested_ = sha256_.has_value();
  }
  return sha256_;
}

std::string InstallerArchive::WhyChanged(bool reread) const {
  if (fd_ < 0) return std::string("it cannot be opened: ") + std::strerror(openError_);
  const auto now = FactsOf(fd_);
  if (!now) return std::string("it cannot be read: ") + std::strerror(errno);
  if (now->size != opened_.size)
    return "its size changed: it holds " + std::to_string(now->size) + " bytes, " + std::to_string(opened_.size) +
           " were checked";
  if (now->mtimeSeconds != opened_.mtimeSeconds || now->mtimeNanoseconds != opened_.mtimeNanoseconds)
    return "its modification time changed";
  if (!reread) return {};
  // What it holds now against the digest the checks read.
  if (!sha256_) return "its SHA-256 was never read";
  const auto digest = DigestOf(fd_);
  if (!digest) return std::string("it cannot be read: ") + std::strerror(errno);
  if (*digest != *sha256_) return "its contents changed: its SHA-256 is " + *digest + ", " + *sha256_ + " was checked";
  return {};
}

ArchiveReader::ArchiveReader(const InstallerArchive& archive) : a_(archive_read_new()) {
  archive_read_support_filter_all(a_);
  archive_read_support_format_zip_seekable(a_);
  archive_read_support_format_7zip(a_);
  if (archive.fd() < 0) {
    archive_set_error(a_, archive.error(), "%s", std::strerror(archive.error()));
    return;
  }
  reading_ = std::make_unique<ArchiveReading>(ArchiveReading{archive.fd(), archive.Bytes()});
  archive_read_set_callback_data(a_, reading_.get());
  archive_read_set_read_callback(a_, ReadBlock);
  archive_read_set_seek_callback(a_, SeekTo);
  archive_read_set_skip_callback(a_, SkipOver);
  opened_ = archive_read_open1(a_) == ARCHIVE_OK;
}

// libarchive lets go of the reading before the reading goes.
ArchiveReader::~ArchiveReader() { archive_read_free(a_); }

std::string ArchiveMessage(::archive* a) {
  const char* why = archive_error_string(a);
  std::string text = why != nullptr ? why : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return text;
}

}  // namespace tessarin::linux_port
