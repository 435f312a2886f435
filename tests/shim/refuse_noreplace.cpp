// Built for the tests only. Preloaded into a program (LD_PRELOAD), it makes
// the program's file system one that refuses the no-replace rename, as NFS
// clients and many FUSE file systems do: renameat2 with RENAME_NOREPLACE
// fails with EINVAL, and every other call goes on to the C library. Each
// refusal appends a line to the file named by LODESTOW_REFUSALS_LOG, when
// set, so that a test can tell that the program met the refusal.
//
// (stdio.h is left out: it declares renameat2 as throwing nothing
// (noexcept), which this definition does not say again.)
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>  // RENAME_NOREPLACE
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

void noteRefusal() {
  const char* log = std::getenv("LODESTOW_REFUSALS_LOG");
  if (!log || !*log) return;
  int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  static const char kLine[] = "renameat2 RENAME_NOREPLACE refused\n";
  ssize_t n = ::write(fd, kLine, sizeof kLine - 1);
  (void)n;
  ::close(fd);
}

}  // namespace

extern "C" int renameat2(int oldDir, const char* oldPath, int newDir, const char* newPath, unsigned int flags) {
  if (flags & RENAME_NOREPLACE) {
    noteRefusal();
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
