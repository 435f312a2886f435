// Built for the tests only. Preloaded into a program (LD_PRELOAD), it makes
// the program's file system one that refuses the no-replace rename and
// unnamed files, as NFS clients and many FUSE file systems do: renameat2
// with RENAME_NOREPLACE fails with EINVAL, an open with O_TMPFILE with
// EOPNOTSUPP, and every other call goes on to the C library. Each refusal
// appends a line to the file named by LODESTOW_REFUSALS_LOG, when set, so
// that a test can tell that the program met the refusal.
//
// (stdio.h is left out: it declares renameat2 as throwing nothing
// (noexcept), which this definition does not say again.)
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>  // RENAME_NOREPLACE
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

namespace {

using OpenAt = int (*)(int, const char*, int, ...);

// The C library's openat, which the refusal's own log goes through.
int realOpenAt(int dir, const char* path, int flags, mode_t mode) {
  static OpenAt next = reinterpret_cast<OpenAt>(::dlsym(RTLD_NEXT, "openat"));
  if (!next) {
    errno = ENOSYS;
    return -1;
  }
  return next(dir, path, flags, mode);
}

template <size_t N>
void noteRefusal(const char (&line)[N]) {
  const char* log = std::getenv("LODESTOW_REFUSALS_LOG");
  if (!log || !*log) return;
  int fd = realOpenAt(AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t n = ::write(fd, line, N - 1);
  (void)n;
  ::close(fd);
}

// An open of an unnamed file is refused; any other goes on, with its mode
// where the flags say one was given.
int openOrRefuse(int dir, const char* path, int flags, va_list args) {
  mode_t mode = 0;
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) mode = static_cast<mode_t>(va_arg(args, int));
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    noteRefusal("open O_TMPFILE refused\n");
    errno = EOPNOTSUPP;
    return -1;
  }
  return realOpenAt(dir, path, flags, mode);
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int fd = openOrRefuse(AT_FDCWD, path, flags, args);
  va_end(args);
  return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int fd = openOrRefuse(AT_FDCWD, path, flags, args);
  va_end(args);
  return fd;
}

extern "C" int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int fd = openOrRefuse(dir, path, flags, args);
  va_end(args);
  return fd;
}

extern "C" int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int fd = openOrRefuse(dir, path, flags, args);
  va_end(args);
  return fd;
}

extern "C" int renameat2(int oldDir, const char* oldPath, int newDir, const char* newPath, unsigned int flags) {
  if (flags & RENAME_NOREPLACE) {
    noteRefusal("renameat2 RENAME_NOREPLACE refused\n");
    errno = EINVAL;
    return -1;
  }
  using Next = int (*)(int, const char*, int, const char*, unsigned int);
  static Next next = reinterpret_cast<Next>(::dlsym(RTLD_NEXT, "renameat2"));
  if (!next) {
    errno = ENOSYS;
    return -1;
  }
  return next(oldDir, oldPath, newDir, newPath, flags);
}
