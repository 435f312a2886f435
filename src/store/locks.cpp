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
// How often a creation starts over because another writer created the
// missing record first.
constexpr int kCreateRounds = 100;
// Owner and binding records are readable by the registry's user only.
constexpr unsigned kRecordMode = 0600;

}  // namespace

int flockFd(int fd, int op) {
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

void passGate(int gate) {
  // A gate that cannot be locked (a network file system that locks only
  // descriptors open for writing) is no gate: nobody is held up at it.
  if (flockFd(gate, LOCK_SH) == 0) (void)flockFd(gate, LOCK_UN);
}

int openToLock(int dir, const std::string& name, int flags) {
  int fd = ::openat(dir, name.c_str(), O_RDWR | O_CLOEXEC | flags);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EISDIR)) {
    fd = ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | flags);
  }
  return fd;
}

base::Result<NamedLock> lockNamed(int dir, const std::string& name, int op, bool followLinks, int rounds,
                                  std::string_view what, int gate) {
  const int flags = O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW);
  for (int round = 0; round < rounds; ++round) {
    NamedLock out;
    out.fd.reset(openToLock(dir, name, flags));
    if (!out.fd) {
      int e = errno;
      if (e == ENOENT) return out;
      if (e != ELOOP && e != EACCES && e != EPERM) return base::Fail(base::SysError("open", name, e));
      out.outcome = NamedLock::Unlockable;
      out.errnum = e;
      return out;
    }
    if (gate >= 0) passGate(gate);
    if (int e = flockFd(out.fd.get(), op)) return base::Fail(base::SysError("lock", name, e));
    auto same = base::NamesFile(out.fd.get(), name, dir, followLinks ? 0 : AT_SYMLINK_NOFOLLOW, &out.st);
    if (!same) return base::Fail(same.error());
    if (*same) {
      out.outcome = NamedLock::Held;
      return out;
    }
    // Replaced or removed while we waited: look again.
  }
  return base::Fail(base::Errorf("lock {}: the {} kept changing", name, what));
}

base::Result<RecordLock> RecordLock::Acquire(const std::string& path) {
  auto lk = lockNamed(AT_FDCWD, path, LOCK_EX, true, kRecordLockRounds, "record");
  if (!lk) return base::Fail(lk.error());
  // A record that cannot be opened at all is an error here: no record is
  // changed without its lock.
  if (lk->outcome == NamedLock::Unlockable) return base::Fail(base::SysError("open", path, lk->errnum));
  RecordLock out;
  out.path_ = path;
  out.fd_ = std::move(lk->fd);
  return out;
}

base::Result<std::string> readLocked(int fd, const std::string& path) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return base::Fail(base::SysError("read", path, errno));
  if (::lseek(copy, 0, SEEK_SET) < 0) {
    int e = errno;
    ::close(copy);
    return base::Fail(base::SysError("read", path, e));
  }
  return base::ReadFd(copy, path);
}

base::Result<std::string> RecordLock::Read() const { return readLocked(fd_.get(), path_); }

base::Error goneDurably(const std::string& path) {
  base::Error err = base::SyncDir(base::DirOf(path));
  if (err && !base::IsNotExist(err)) return err;
  return ErrNotFound;
}

base::Error unlinkDurably(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    int e = errno;
    if (e == ENOENT) return goneDurably(path);
    return base::SysError("remove", path, e);
  }
  return base::SyncDir(base::DirOf(path));
}

base::Error removeRecord(const std::string& path) {
  // Removed under the record's lock, so that a change that waited for it
  // finds the record gone instead of writing it back.
  auto lock = RecordLock::Acquire(path);
  if (!lock) return lock.error();
  if (!lock->exists()) return goneDurably(path);
  return unlinkDurably(path);
}

base::Error updateRecord(const std::string& path, const RecordChange& change) {
  auto lock = RecordLock::Acquire(path);
  if (!lock) return lock.error();
  if (!lock->exists()) return ErrNotFound;
  auto data = lock->Read();
  if (!data) return data.error();
  auto changed = change(*data);
  if (!changed) return changed.error();
  if (!*changed) return {};
  return writeFileAtomic(path, **changed, kRecordMode);
}

base::Error createRecord(const std::string& path, std::string_view content, const ReplaceTest& replace) {
  for (int round = 0; round < kCreateRounds; ++round) {
    auto lock = RecordLock::Acquire(path);
    if (!lock) return lock.error();
    if (lock->exists()) {
      if (!replace(lock->Read())) return ErrAlreadyExists;
      return writeFileAtomic(path, content, kRecordMode);
    }
    auto created = base::CreateFileExclusive(path, content, kRecordMode);
    if (!created) return created.error();
    if (*created) return {};
    // Created meanwhile: look at it under its lock.
  }
  return base::Errorf("create {}: the record kept changing", path);
}

}  // namespace store::detail
