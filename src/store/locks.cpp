#include "store/locks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.hpp"
#include "base/random.hpp"
#include "store/store.hpp"

namespace store::detail {

namespace {

// How often a record lock starts over because the record was replaced while
// it waited. Each round means another writer finished a change, so running
// out takes a writer storm on one record.
constexpr int kRecordLockRounds = 1000;

}  // namespace

int flockFd(int fd, int op) {
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int openToLock(int dir, const std::string& name, int flags) {
  int fd = ::openat(dir, name.c_str(), O_RDWR | O_CLOEXEC | flags);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EISDIR)) {
    fd = ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | flags);
  }
  return fd;
}

base::Result<bool> namesFile(int fd, const std::string& path) {
  struct stat held, named;
  if (::fstat(fd, &held) != 0) return base::Fail(base::SysError("stat", path, errno));
  if (held.st_nlink == 0) return false;
  if (::stat(path.c_str(), &named) != 0) {
    int e = errno;
    if (e == ENOENT) return false;
    return base::Fail(base::SysError("stat", path, e));
  }
  return held.st_ino == named.st_ino && held.st_dev == named.st_dev;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<RecordLock> RecordLock::Acquire(const std::string& path) {
  RecordLock out;
  out.path_ = path;
  for (int round = 0; round < kRecordLockRounds; ++round) {
    int fd = openToLock(AT_FDCWD, path);
    if (fd < 0) {
      int e = errno;
      if (e == ENOENT) return out;
      return base::Fail(base::SysError("open", path, e));
    }
    UniqueFd held(fd);
    if (int e = flockFd(held.get(), LOCK_EX)) return base::Fail(base::SysError("lock", path, e));
    auto same = namesFile(held.get(), path);
    if (!same) return base::Fail(same.error());
    if (*same) {
      out.fd_ = std::move(held);
      return out;
    }
    // Replaced or removed while we waited: look again.
  }
  return base::Fail(base::Errorf("lock {}: the record kept changing", path));
}

base::Result<std::string> RecordLock::Read() const {
  // A second descriptor of the same open file: closing it keeps the lock.
  int fd = ::dup(fd_.get());
  if (fd < 0) return base::Fail(base::SysError("read", path_, errno));
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::SysError("read", path_, e));
  }
  return base::ReadFd(fd, path_);
}

base::Error createRecord(const std::string& path, std::string_view content, unsigned perm) {
  auto created = base::CreateFileExclusive(path, content, perm);
  if (!created) return created.error();
  if (!*created) return ErrAlreadyExists;
  return {};
}

}  // namespace store::detail
