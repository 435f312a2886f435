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

int openToLock(int dir, const std::string& name, int flags) {
  int fd = ::openat(dir, name.c_str(), O_RDWR | O_CLOEXEC | flags);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EISDIR)) {
    fd = ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | flags);
  }
  return fd;
}

base::Result<RecordLock> RecordLock::Acquire(const std::string& path) {
  RecordLock out;
  out.path_ = path;
  for (int round = 0; round < kRecordLockRounds; ++round) {
    base::UniqueFd held(openToLock(AT_FDCWD, path));
    if (!held) {
      int e = errno;
      if (e == ENOENT) return out;
      return base::Fail(base::SysError("open", path, e));
    }
    if (int e = flockFd(held.get(), LOCK_EX)) return base::Fail(base::SysError("lock", path, e));
    auto same = base::NamesFile(held.get(), path);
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
