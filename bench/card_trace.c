/* Every read and write of a card, from every process that touches it:
   loaded with LD_PRELOAD into the restore (and inherited by the tools it
   starts) or into each hand-run tool, it appends one line per call on the
   card to a trace, which bench/card_cost then costs on a modelled card.

     CARD_TRACE_CARD  the card (image file or block device), by an absolute
                      path: the programs change folders
     CARD_TRACE_LOG   the trace, appended to: one line per call,
                      "R|W OFFSET LENGTH PROGRAM PRINTED", OFFSET and LENGTH
                      in bytes of the card, PRINTED how many bytes the
                      standard output of the process named by
                      CARD_TRACE_PID held then (-1 when it cannot be told):
                      the log lines before it name the step the call
                      belongs to

   A call is read, pread, readv, preadv and write, pwrite, writev, pwritev
   in all their forms, counted by the bytes they moved (a failed call moves
   none and is not traced). A read or write without an offset is traced at
   the descriptor's position before it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

typedef ssize_t (*ReadFn)(int, void*, size_t);
typedef ssize_t (*WriteFn)(int, const void*, size_t);
typedef ssize_t (*PreadFn)(int, void*, size_t, off_t);
typedef ssize_t (*PwriteFn)(int, const void*, size_t, off_t);
typedef ssize_t (*VecFn)(int, const struct iovec*, int);
typedef ssize_t (*PvecFn)(int, const struct iovec*, int, off_t);
typedef ssize_t (*Pvec2Fn)(int, const struct iovec*, int, off_t, int);

#define REAL(type, name)                                      \
  __extension__({                                             \
    static type real_;                                        \
    if (real_ == NULL) real_ = (type)dlsym(RTLD_NEXT, #name); \
    real_;                                                    \
  })

static int OnTheCard(int fd) {
  const char* card = getenv("CARD_TRACE_CARD");
  if (card == NULL || getenv("CARD_TRACE_LOG") == NULL || fd < 0) return 0;
  struct stat target, used;
  if (stat(card, &target) != 0 || fstat(fd, &used) != 0) return 0;
  if (S_ISBLK(target.st_mode)) return S_ISBLK(used.st_mode) && used.st_rdev == target.st_rdev;
  return S_ISREG(used.st_mode) && target.st_dev == used.st_dev && target.st_ino == used.st_ino;
}

static long long PrintedSoFar(void) {
  const char* pid = getenv("CARD_TRACE_PID");
  if (pid == NULL) return -1;
  char path[64];
  snprintf(path, sizeof path, "/proc/%s/fd/1", pid);
  struct stat out;
  if (stat(path, &out) != 0 || !S_ISREG(out.st_mode)) return -1;
  return (long long)out.st_size;
}

static void Trace(char direction, long long offset, ssize_t moved) {
  if (moved <= 0) return;
  const int saved = errno;
  char line[200];
  const int n = snprintf(line, sizeof line, "%c %lld %lld %s %lld\n", direction, offset, (long long)moved,
                         program_invocation_short_name, PrintedSoFar());
  /* One write of a whole line with O_APPEND: lines of processes that run
     at once never mix. */
  const int log = open(getenv("CARD_TRACE_LOG"), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log >= 0) {
    if (n > 0) REAL(WriteFn, write)(log, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    close(log);
  }
  errno = saved;
}

static long long Position(int fd) { return (long long)lseek(fd, 0, SEEK_CUR); }

#define AT_POSITION(direction, call)         \
  do {                                       \
    if (!OnTheCard(fd)) return call;         \
    const long long at = Position(fd);       \
    const ssize_t moved = call;              \
    Trace(direction, at, moved);             \
    return moved;                            \
  } while (0)

#define AT_OFFSET(direction, offset, call)   \
  do {                                       \
    const ssize_t moved = call;              \
    if (OnTheCard(fd)) Trace(direction, (long long)(offset), moved); \
    return moved;                            \
  } while (0)

ssize_t read(int fd, void* buf, size_t count) { AT_POSITION('R', REAL(ReadFn, read)(fd, buf, count)); }
ssize_t write(int fd, const void* buf, size_t count) { AT_POSITION('W', REAL(WriteFn, write)(fd, buf, count)); }
ssize_t readv(int fd, const struct iovec* iov, int count) { AT_POSITION('R', REAL(VecFn, readv)(fd, iov, count)); }
ssize_t writev(int fd, const struct iovec* iov, int count) { AT_POSITION('W', REAL(VecFn, writev)(fd, iov, count)); }

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  AT_OFFSET('R', offset, REAL(PreadFn, pread)(fd, buf, count, offset));
}
ssize_t pread64(int fd, void* buf, size_t count, off_t offset) {
  AT_OFFSET('R', offset, REAL(PreadFn, pread64)(fd, buf, count, offset));
}
ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  AT_OFFSET('W', offset, REAL(PwriteFn, pwrite)(fd, buf, count, offset));
}
ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
  AT_OFFSET('W', offset, REAL(PwriteFn, pwrite64)(fd, buf, count, offset));
}
ssize_t preadv(int fd, const struct iovec* iov, int count, off_t offset) {
  AT_OFFSET('R', offset, REAL(PvecFn, preadv)(fd, iov, count, offset));
}
ssize_t preadv64(int fd, const struct iovec* iov, int count, off_t offset) {
  AT_OFFSET('R', offset, REAL(PvecFn, preadv64)(fd, iov, count, offset));
}
ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
  AT_OFFSET('W', offset, REAL(PvecFn, pwritev)(fd, iov, count, offset));
}
ssize_t pwritev64(int fd, const struct iovec* iov, int count, off_t offset) {
  AT_OFFSET('W', offset, REAL(PvecFn, pwritev64)(fd, iov, count, offset));
}
ssize_t preadv2(int fd, const struct iovec* iov, int count, off_t offset, int flags) {
  const long long at = offset == -1 ? Position(fd) : (long long)offset;
  AT_OFFSET('R', at, REAL(Pvec2Fn, preadv2)(fd, iov, count, offset, flags));
}
ssize_t pwritev2(int fd, const struct iovec* iov, int count, off_t offset, int flags) {
  const long long at = offset == -1 ? Position(fd) : (long long)offset;
  AT_OFFSET('W', at, REAL(Pvec2Fn, pwritev2)(fd, iov, count, offset, flags));
}
