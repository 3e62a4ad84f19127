// The installer archive held open from the checks before the question to
// the end of its installation. Every reader (the checks, the SHA-256, the
// installation) reads this one descriptor at offsets of its own, so a file
// renamed over the archive's name meanwhile is never read. A change of the
// file itself, written over in place, shows as another size, modification
// time or SHA-256, which the installation compares before it writes and
// again once it has written.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct archive;

namespace tessarin::linux_port {

class InstallerArchive {
 public:
  // Opens path for reading; fd() is -1 when it cannot be opened, and
  // error() holds the errno value.
  explicit InstallerArchive(std::string path);
  ~InstallerArchive();
  InstallerArchive(const InstallerArchive&) = delete;
  InstallerArchive& operator=(const InstallerArchive&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  int error() const { return openError_; }
  // A plain file, as it was when it was opened.
  bool IsPlainFile() const { return fd_ >= 0 && S_ISREG(opened_.mode); }
  bool IsFolder() const { return fd_ >= 0 && S_ISDIR(opened_.mode); }
  std::uint64_t Bytes() const { return opened_.size; }

  // The SHA-256 of the contents, read whole on the first call; what the
  // later comparisons hold against. None when it cannot be read (errno
  // set).
  const std::optional<std::string>& Sha256();

  // Why the archive is no longer what its checks read: its size or
  // modification time changed since it was opened or, with reread, its
  // contents (read whole again for their SHA-256). Empty when it is the
  // same.
  std::string WhyChanged(bool reread) const;

 private:
  struct Facts {
    mode_t mode = 0;
    std::uint64_t size = 0;
    std::int64_t mtimeSeconds = 0;
    long mtimeNanoseconds = 0;
  };
  static std::optional<Facts> FactsOf(int fd);

  std::string path_;
  int fd_ = -1;
  int openError_ = 0;
  Facts opened_;
  std::optional<std::string> sha256_;
  bool digested_ = false;
};

// libarchive reading the held archive from its first byte, with the
// readers of installer archives: the zip reader that finds the archive
// behind the stub by its central directory, and the 7-Zip reader.
struct ArchiveReading;
class ArchiveReader {
 public:
  explicit ArchiveReader(const InstallerArchive& archive);
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  bool opened() const { return opened_; }
  ::archive* get() const { return a_; }

 private:
  ::archive* a_;
  std::unique_ptr<ArchiveReading> reading_;
  bool opened_ = false;
};

// libarchive's message of why it failed, as one phrase: without the line
// break and full stop some of its messages end with, line breaks within
// it made blanks (other control characters are left to the one who shows
// it).
std::string ArchiveMessage(::archive* a);

}  // namespace tessarin::linux_port
