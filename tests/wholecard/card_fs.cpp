// A card's FAT volume served as a folder through FUSE, for the whole-card
// suite: Wine's drive letter points at the mount, so what the Windows
// program and the installer write lands on the card's partition with long
// and short names, attributes and times as Windows would leave them.
//
//   card_fs DEVICE MOUNTPOINT [FUSE options]
//
// The volume is opened afresh for every request and flushed after every
// change: nothing of the card's structures is kept between requests, so a
// format of the partition or a raw write of its boot sector underneath the
// mount is seen by the next request as a card reader would see it. File
// contents are gathered per open handle and written as one file when the
// handle is flushed. Wine keeps the hidden and system marks in the
// "user.DOSATTRIB" attribute and the read-only mark in the mode; both go to
// the directory entry's attribute byte.
//
// For the suite's stops, two faults on request:
//   CARD_FS_FAIL_WRITES=PREFIX  every write to a file whose path starts
//       with PREFIX ("Project/Recipes") fails with EIO, as a card that
//       fails there would;
//   CARD_FS_MARK=FILE, CARD_FS_MARK_AFTER=PREFIX:N  FILE is made once the
//       N-th file under PREFIX has been written whole (the suite then
//       stops the program).
#define FUSE_USE_VERSION 31

#include <fcntl.h>
#include <fuse.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fat/fat_volume.h"

namespace {

using tessarin::Failure;
using tessarin::FailureKind;
namespace fat = tessarin::fat;

class FileDevice : public fat::SectorDevice {
 public:
  FileDevice(int fd, std::uint64_t sectors) : fd_(fd), sectors_(sectors) {}
  std::uint64_t SectorCount() const override { return sectors_; }
  Failure ReadSectors(std::uint64_t lba, std::uint32_t count, std::uint8_t* bytes) override {
    return Transfer(lba, count, bytes, false);
  }
  Failure WriteSectors(std::uint64_t lba, std::uint32_t count, const std::uint8_t* bytes) override {
    return Transfer(lba, count, const_cast<std::uint8_t*>(bytes), true);
  }
  Failure Flush() override { return fsync(fd_) == 0 ? Failure{} : Failure::Errno(FailureKind::Write, errno); }

 private:
  Failure Transfer(std::uint64_t lba, std::uint32_t count, std::uint8_t* bytes, bool write) {
    std::size_t left = std::size_t{count} * fat::kDeviceSectorSize;
    auto offset = static_cast<off_t>(lba * fat::kDeviceSectorSize);
    while (left > 0) {
      const ssize_t n = write ? pwrite(fd_, bytes, left, offset) : pread(fd_, bytes, left, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Failure::Errno(write ? FailureKind::Write : FailureKind::Read, n < 0 ? errno : EIO);
      left -= static_cast<std::size_t>(n);
      bytes += n;
      offset += n;
    }
    return {};
  }
  int fd_;
  std::uint64_t sectors_;
};

struct Handle {
  std::string path;
  std::vector<std::uint8_t> data;
  bool loaded = false;
  bool dirty = false;
  std::optional<fat::Stamp> modified;
};

struct State {
  int fd = -1;
  std::uint64_t sectors = 0;
  std::map<std::uint64_t, Handle> handles;
  std::uint64_t nextHandle = 1;
};

State& Card() {
  static State state;
  return state;
}

fat::CivilTime NowUtc() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// The card's times are kept as UTC: the suite runs Wine with TZ=UTC.
std::time_t ToUnix(const fat::Stamp& stamp) {
  const fat::CivilTime t = fat::FromStamp(stamp);
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  return timegm(&tm);
}

fat::Stamp FromUnix(std::time_t when) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  return fat::ToStamp({tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec});
}

int ToErrno(const fat::Status& status) {
  switch (status.fault) {
    case fat::Fault::None:
      return 0;
    case fat::Fault::NotFound:
      return -ENOENT;
    case fat::Fault::NotAFolder:
      return -ENOTDIR;
    case fat::Fault::IsAFolder:
      return -EISDIR;
    case fat::Fault::NameNotAllowed:
      return -EINVAL;
    case fat::Fault::NameClash:
      return -EEXIST;
    case fat::Fault::TooLarge:
      return -EFBIG;
    case fat::Fault::NoSpace:
    case fat::Fault::FolderFull:
      return -ENOSPC;
    case fat::Fault::NotEmpty:
      return -ENOTEMPTY;
    case fat::Fault::ReadOnly:
      return -EROFS;
    default:
      return -EIO;
  }
}

// The volume as the partition holds it now.
std::unique_ptr<fat::Volume> OpenVolume(int& error) {
  static std::unique_ptr<FileDevice> device;
  device = std::make_unique<FileDevice>(Card().fd, Card().sectors);
  fat::OpenOptions options;
  options.writable = true;
  options.clock = NowUtc;
  fat::OpenResult opened = fat::Volume::Open(*device, 0, Card().sectors, options);
  if (!opened.status.ok()) {
    std::fprintf(stderr, "card_fs: the partition holds no usable FAT volume: %s\n", fat::Describe(opened.status.fault));
    error = -EIO;
    return nullptr;
  }
  error = 0;
  return std::move(opened.volume);
}

// Runs body against the volume, flushing what it changed.
template <class Body>
int WithVolume(Body body) {
  int error = 0;
  std::unique_ptr<fat::Volume> volume = OpenVolume(error);
  if (!volume) return error;
  const int result = body(*volume);
  const fat::Status flushed = volume->Flush();
  if (result == 0 && !flushed.ok()) return ToErrno(flushed);
  return result;
}

std::string Relative(const char* path) { return path[0] == '/' ? std::string(path + 1) : std::string(path); }

void Fill(const fat::Entry& entry, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  const bool readOnly = (entry.attributes & fat::kReadOnly) != 0;
  if (entry.IsFolder()) {
    st->st_mode = S_IFDIR | (readOnly ? 0555 : 0755);
    st->st_nlink = 2;
  } else {
    st->st_mode = S_IFREG | (readOnly ? 0444 : 0644);
    st->st_nlink = 1;
    st->st_size = entry.size;
  }
  st->st_blksize = 512;
  st->st_blocks = (static_cast<blkcnt_t>(entry.size) + 511) / 512;
  st->st_mtime = ToUnix(entry.modified);
  st->st_ctime = ToUnix(entry.created);
  st->st_atime = st->st_mtime;
}

class VectorSink : public fat::ByteSink {
 public:
  explicit VectorSink(std::vector<std::uint8_t>& out) : out_(out) {}
  Failure Write(const std::uint8_t* bytes, std::size_t size) override {
    out_.insert(out_.end(), bytes, bytes + size);
    return {};
  }

 private:
  std::vector<std::uint8_t>& out_;
};

class VectorSource : public fat::ByteSource {
 public:
  explicit VectorSource(const std::vector<std::uint8_t>& in) : in_(in) {}
  Chunk Read(std::uint8_t* buffer, std::size_t size) override {
    const std::size_t n = std::min(size, in_.size() - at_);
    std::memcpy(buffer, in_.data() + at_, n);
    at_ += n;
    return {n, {}};
  }

 private:
  const std::vector<std::uint8_t>& in_;
  std::size_t at_ = 0;
};

int ReadWhole(fat::Volume& volume, const std::string& path, std::vector<std::uint8_t>& out) {
  out.clear();
  VectorSink sink(out);
  return ToErrno(volume.ReadFile(path, sink));
}

// Writes the file whole, keeping the short name, attributes and time of
// the file it replaces unless told otherwise.
int WriteWhole(fat::Volume& volume, const std::string& path, const std::vector<std::uint8_t>& data,
               std::optional<fat::Stamp> modified) {
  fat::CreateOptions options;
  options.size = data.size();
  const fat::Result<fat::Entry> old = volume.Find(path);
  if (old.ok()) {
    if (old.value.IsFolder()) return -EISDIR;
    options.shortName = old.value.shortName;
    options.attributes = old.value.attributes;
    if (!modified) modified = old.value.modified;
  }
  options.modified = modified;
  VectorSource source(data);
  return ToErrno(volume.WriteFile(path, source, options).status);
}

int Load(fat::Volume& volume, Handle& h) {
  if (h.loaded) return 0;
  const int r = ReadWhole(volume, h.path, h.data);
  if (r == 0) h.loaded = true;
  return r;
}

bool Under(const std::string& path, const char* prefix) {
  return prefix != nullptr && *prefix != '\0' && path.rfind(prefix, 0) == 0;
}

// Makes the mark file once the wanted number of files under the prefix
// has been written.
void CountForMark(const std::string& path) {
  static long written = 0;
  const char* mark = std::getenv("CARD_FS_MARK");
  const char* after = std::getenv("CARD_FS_MARK_AFTER");
  if (mark == nullptr || after == nullptr) return;
  const std::string spec = after;
  const std::size_t colon = spec.rfind(':');
  if (colon == std::string::npos || !Under(path, spec.substr(0, colon).c_str())) return;
  if (++written == std::strtol(spec.c_str() + colon + 1, nullptr, 10)) {
    if (FILE* f = std::fopen(mark, "w")) std::fclose(f);
  }
}

int FlushHandle(Handle& h) {
  if (!h.dirty) return 0;
  const int r = WithVolume([&](fat::Volume& v) { return WriteWhole(v, h.path, h.data, h.modified); });
  if (r == 0) {
    h.dirty = false;
    CountForMark(h.path);
  }
  return r;
}

Handle* Find(struct fuse_file_info* fi) {
  if (fi == nullptr) return nullptr;
  auto it = Card().handles.find(fi->fh);
  return it == Card().handles.end() ? nullptr : &it->second;
}

Handle* OpenHandleFor(const std::string& path) {
  for (auto& [fh, h] : Card().handles)
    if (h.path == path) return &h;
  return nullptr;
}

int DoGetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  const std::string p = Relative(path);
  return WithVolume([&](fat::Volume& v) {
    const fat::Result<fat::Entry> e = v.Find(p);
    if (!e.ok()) return ToErrno(e.status);
    Fill(e.value, st);
    // Contents not yet written show their own size.
    Handle* h = Find(fi);
    if (h == nullptr) h = OpenHandleFor(p);
    if (h != nullptr && h->loaded && !e.value.IsFolder()) st->st_size = static_cast<off_t>(h->data.size());
    return 0;
  });
}

int DoReaddir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info*,
              enum fuse_readdir_flags) {
  const std::string p = Relative(path);
  return WithVolume([&](fat::Volume& v) {
    const fat::Result<std::vector<fat::Entry>> list = v.List(p);
    if (!list.ok()) return ToErrno(list.status);
    filler(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    filler(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const fat::Entry& e : list.value) {
      struct stat st {};
      Fill(e, &st);
      filler(buf, e.name.c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
  });
}

std::uint64_t AddHandle(Handle h) {
  const std::uint64_t fh = Card().nextHandle++;
  Card().handles.emplace(fh, std::move(h));
  return fh;
}

int DoOpen(const char* path, struct fuse_file_info* fi) {
  const std::string p = Relative(path);
  const int r = WithVolume([&](fat::Volume& v) {
    const fat::Result<fat::Entry> e = v.Find(p);
    if (!e.ok()) return ToErrno(e.status);
    return e.value.IsFolder() ? -EISDIR : 0;
  });
  if (r != 0) return r;
  Handle h;
  h.path = p;
  if ((fi->flags & O_TRUNC) != 0) {
    h.loaded = true;
    h.dirty = true;
  }
  fi->fh = AddHandle(std::move(h));
  fi->direct_io = 1;
  return 0;
}

// A file made without write permission (Wine's way of making it
// read-only) gets the read-only mark; the handle still writes it.
int DoCreate(const char* path, mode_t mode, struct fuse_file_info* fi) {
  const std::string p = Relative(path);
  const int r = WithVolume([&](fat::Volume& v) {
    const fat::Result<fat::Entry> e = v.Find(p);
    if (e.ok()) return e.value.IsFolder() ? -EISDIR : WriteWhole(v, p, {}, std::nullopt);
    fat::CreateOptions options;
    options.size = 0;
    if ((mode & 0200) == 0) options.attributes = fat::kArchive | fat::kReadOnly;
    std::vector<std::uint8_t> none;
    VectorSource source(none);
    return ToErrno(v.WriteFile(p, source, options).status);
  });
  if (r != 0) return r;
  Handle h;
  h.path = p;
  h.loaded = true;
  fi->fh = AddHandle(std::move(h));
  fi->direct_io = 1;
  return 0;
}

int DoRead(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  Handle* h = Find(fi);
  if (h == nullptr) return -EBADF;
  if (!h->loaded) {
    const int r = WithVolume([&](fat::Volume& v) { return Load(v, *h); });
    if (r != 0) return r;
  }
  if (offset < 0 || static_cast<std::size_t>(offset) >= h->data.size()) return 0;
  const std::size_t n = std::min(size, h->data.size() - static_cast<std::size_t>(offset));
  std::memcpy(buf, h->data.data() + offset, n);
  return static_cast<int>(n);
}

int DoWrite(const char*, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  Handle* h = Find(fi);
  if (h == nullptr) return -EBADF;
  if (Under(h->path, std::getenv("CARD_FS_FAIL_WRITES"))) return -EIO;
  if (!h->loaded) {
    const int r = WithVolume([&](fat::Volume& v) { return Load(v, *h); });
    if (r != 0) return r;
  }
  const std::size_t end = static_cast<std::size_t>(offset) + size;
  if (end >= fat::kDeviceSectorSize * Card().sectors) return -ENOSPC;
  if (h->data.size() < end) h->data.resize(end);
  std::memcpy(h->data.data() + offset, buf, size);
  h->dirty = true;
  return static_cast<int>(size);
}

int DoFlush(const char*, struct fuse_file_info* fi) {
  Handle* h = Find(fi);
  return h == nullptr ? 0 : FlushHandle(*h);
}

int DoFsync(const char* path, int, struct fuse_file_info* fi) { return DoFlush(path, fi); }

int DoRelease(const char*, struct fuse_file_info* fi) {
  Handle* h = Find(fi);
  if (h == nullptr) return 0;
  const int r = FlushHandle(*h);
  if (r != 0) std::fprintf(stderr, "card_fs: %s could not be written (%d)\n", h->path.c_str(), r);
  Card().handles.erase(fi->fh);
  return r;
}

int DoTruncate(const char* path, off_t size, struct fuse_file_info* fi) {
  Handle* h = Find(fi);
  const std::string p = Relative(path);
  if (h == nullptr) h = OpenHandleFor(p);
  if (h != nullptr) {
    if (!h->loaded) {
      const int r = WithVolume([&](fat::Volume& v) { return Load(v, *h); });
      if (r != 0) return r;
    }
    h->data.resize(static_cast<std::size_t>(size));
    h->dirty = true;
    return 0;
  }
  return WithVolume([&](fat::Volume& v) {
    std::vector<std::uint8_t> data;
    const int r = ReadWhole(v, p, data);
    if (r != 0) return r;
    data.resize(static_cast<std::size_t>(size));
    return WriteWhole(v, p, data, std::nullopt);
  });
}

int DoMkdir(const char* path, mode_t) {
  const std::string p = Relative(path);
  return WithVolume([&](fat::Volume& v) {
    if (v.Find(p).ok()) return -EEXIST;
    return ToErrno(v.MakeFolders(p).status);
  });
}

int DoUnlink(const char* path) {
  const std::string p = Relative(path);
  return WithVolume([&](fat::Volume& v) {
    const fat::Result<fat::Entry> e = v.Find(p);
    if (!e.ok()) return ToErrno(e.status);
    if (e.value.IsFolder()) return -EISDIR;
    return ToErrno(v.Remove(p));
  });
}

int DoRmdir(const char* path) {
  const std::string p = Relative(path);
  return WithVolume([&](fat::Volume& v) {
    const fat::Result<fat::Entry> e = v.Find(p);
    if (!e.ok()) return ToErrno(e.status);
    if (!e.value.IsFolder()) return -ENOTDIR;
    return ToErrno(v.Remove(p));
  });
}

// Files only, as a copy and a removal: the volume layer has no rename.
int DoRename(const char* from, const char* to, unsigned int flags) {
  const std::string f = Relative(from);
  const std::string t = Relative(to);
  return WithVolume([&](fat::Volume& v) {
    const fat::Result<fat::Entry> e = v.Find(f);
    if (!e.ok()) return ToErrno(e.status);
    if (e.value.IsFolder()) return -EXDEV;
    const fat::Result<fat::Entry> target = v.Find(t);
    if (target.ok()) {
      if ((flags & RENAME_NOREPLACE) != 0) return -EEXIST;
      if (target.value.IsFolder()) return -EISDIR;
    }
    std::vector<std::uint8_t> data;
    int r = ReadWhole(v, f, data);
    if (r != 0) return r;
    fat::CreateOptions options;
    options.attributes = e.value.attributes;
    options.modified = e.value.modified;
    options.size = data.size();
    VectorSource source(data);
    r = ToErrno(v.WriteFile(t, source, options).status);
    if (r != 0) return r;
    return ToErrno(v.Remove(f));
  });
}

int DoChmod(const char* path, mode_t mode, struct fuse_file_info*) {
  const std::string p = Relative(path);
  return WithVolume([&](fat::Volume& v) {
    const fat::Result<fat::Entry> e = v.Find(p);
    if (!e.ok()) return ToErrno(e.status);
    if (p.empty()) return 0;
    std::uint8_t a = e.value.attributes & (fat::kReadOnly | fat::kHidden | fat::kSystem | fat::kArchive);
    a = (mode & 0200) != 0 ? (a & ~fat::kReadOnly) : (a | fat::kReadOnly);
    return ToErrno(v.SetAttributes(p, a));
  });
}

int DoUtimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
  const std::string p = Relative(path);
  std::time_t when = std::time(nullptr);
  if (tv != nullptr && tv[1].tv_nsec == UTIME_OMIT) return 0;
  if (tv != nullptr && tv[1].tv_nsec != UTIME_NOW) when = tv[1].tv_sec;
  Handle* h = Find(fi);
  if (h == nullptr) h = OpenHandleFor(p);
  if (h != nullptr) {
    h->modified = FromUnix(when);
    if (!h->loaded) {
      const int r = WithVolume([&](fat::Volume& v) { return Load(v, *h); });
      if (r != 0) return r;
    }
    h->dirty = true;
    return 0;
  }
  return WithVolume([&](fat::Volume& v) {
    const fat::Result<fat::Entry> e = v.Find(p);
    if (!e.ok()) return ToErrno(e.status);
    if (e.value.IsFolder()) return 0;
    std::vector<std::uint8_t> data;
    const int r = ReadWhole(v, p, data);
    if (r != 0) return r;
    return WriteWhole(v, p, data, FromUnix(when));
  });
}

constexpr char kDosAttributes[] = "user.DOSATTRIB";
constexpr std::uint8_t kMarks = fat::kHidden | fat::kSystem;

int SetMarks(const std::string& p, std::uint8_t marks) {
  return WithVolume([&](fat::Volume& v) {
    const fat::Result<fat::Entry> e = v.Find(p);
    if (!e.ok()) return ToErrno(e.status);
    if (p.empty()) return 0;
    const std::uint8_t keep = e.value.attributes & (fat::kReadOnly | fat::kArchive);
    return ToErrno(v.SetAttributes(p, keep | (marks & kMarks)));
  });
}

int DoSetxattr(const char* path, const char* name, const char* value, size_t size, int) {
  if (std::strcmp(name, kDosAttributes) != 0) return -ENOTSUP;
  const std::string text(value, size);
  const unsigned long parsed = std::strtoul(text.c_str(), nullptr, 16);
  return SetMarks(Relative(path), static_cast<std::uint8_t>(parsed));
}

int DoRemovexattr(const char* path, const char* name) {
  if (std::strcmp(name, kDosAttributes) != 0) return -ENODATA;
  return SetMarks(Relative(path), 0);
}

int DoGetxattr(const char* path, const char* name, char* value, size_t size) {
  if (std::strcmp(name, kDosAttributes) != 0) return -ENODATA;
  const std::string p = Relative(path);
  std::string text;
  const int r = WithVolume([&](fat::Volume& v) {
    const fat::Result<fat::Entry> e = v.Find(p);
    if (!e.ok()) return ToErrno(e.status);
    const unsigned marks = e.value.attributes & kMarks;
    if (marks == 0) return -ENODATA;
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%x", marks);
    text = buffer;
    return 0;
  });
  if (r != 0) return r;
  if (size == 0) return static_cast<int>(text.size());
  if (size < text.size()) return -ERANGE;
  // An attribute's value is its bytes, without a terminating NUL.
  std::copy(text.begin(), text.end(), value);
  return static_cast<int>(text.size());
}

int DoListxattr(const char* path, char* list, size_t size) {
  char probe[16];
  if (DoGetxattr(path, kDosAttributes, probe, sizeof probe) < 0) return 0;
  if (size == 0) return sizeof kDosAttributes;
  if (size < sizeof kDosAttributes) return -ERANGE;
  std::memcpy(list, kDosAttributes, sizeof kDosAttributes);
  return sizeof kDosAttributes;
}

int DoStatfs(const char*, struct statvfs* st) {
  return WithVolume([&](fat::Volume& v) {
    const fat::VolumeInfo info = v.Info();
    std::memset(st, 0, sizeof *st);
    st->f_bsize = info.clusterBytes;
    st->f_frsize = info.clusterBytes;
    st->f_blocks = info.clusterCount;
    st->f_bfree = info.freeClusters;
    st->f_bavail = info.freeClusters;
    st->f_namemax = 255;
    return 0;
  });
}

void* DoInit(struct fuse_conn_info*, struct fuse_config* cfg) {
  // Nothing of the card may be remembered by the kernel either.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  cfg->use_ino = 0;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: card_fs DEVICE MOUNTPOINT [FUSE options]\n");
    return 2;
  }
  State& card = Card();
  card.fd = open(argv[1], O_RDWR | O_CLOEXEC);
  if (card.fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  struct stat st {};
  fstat(card.fd, &st);
  std::uint64_t bytes = static_cast<std::uint64_t>(st.st_size);
  if (S_ISBLK(st.st_mode) && ioctl(card.fd, BLKGETSIZE64, &bytes) != 0) {
    std::perror("BLKGETSIZE64");
    return 1;
  }
  card.sectors = bytes / fat::kDeviceSectorSize;

  static const fuse_operations kOperations = [] {
    fuse_operations o{};
    o.getattr = DoGetattr;
    o.readdir = DoReaddir;
    o.open = DoOpen;
    o.create = DoCreate;
    o.read = DoRead;
    o.write = DoWrite;
    o.flush = DoFlush;
    o.fsync = DoFsync;
    o.release = DoRelease;
    o.truncate = DoTruncate;
    o.mkdir = DoMkdir;
    o.unlink = DoUnlink;
    o.rmdir = DoRmdir;
    o.rename = DoRename;
    o.chmod = DoChmod;
    o.utimens = DoUtimens;
    o.setxattr = DoSetxattr;
    o.getxattr = DoGetxattr;
    o.listxattr = DoListxattr;
    o.removexattr = DoRemovexattr;
    o.statfs = DoStatfs;
    o.init = DoInit;
    return o;
  }();
  // Single-threaded, in the foreground unless told otherwise: requests
  // reach the card one at a time, in order.
  std::vector<char*> args{argv[0], argv[2], const_cast<char*>("-s")};
  for (int i = 3; i < argc; ++i) args.push_back(argv[i]);
  return fuse_main(static_cast<int>(args.size()), args.data(), &kOperations, nullptr);
}
