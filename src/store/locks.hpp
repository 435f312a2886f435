// Locks that hold between processes sharing one data directory: advisory
// flock(2) locks on the files themselves. flock conflicts between any two
// open file descriptions, so the same locks also order the threads of one
// process, each with a descriptor of its own.
//
// A file that a lock guards can be renamed over or removed while someone
// waits for its lock; whoever gets the lock therefore checks that its
// descriptor still names the file under its path before acting on it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace store::detail {

// flock(fd, op), retried when a signal interrupts the wait. 0 or errno.
int flockFd(int fd, int op);

// Opens `name` (relative to the directory `dir`, or AT_FDCWD) to take its
// lock, with `flags` added: for writing where allowed, since a lock shared
// over a network file system is exclusive only on a descriptor open for
// writing, else for reading. -1 with errno set when it cannot be opened.
int openToLock(int dir, const std::string& name, int flags = 0);

// Whether the open file `fd` is still the file that `path` names: it keeps a
// link and `path` leads to the same inode. A path that is gone or leads to
// another file is false; any other stat failure is an error.
base::Result<bool> namesFile(int fd, const std::string& path);

// An owned descriptor, closed (its locks released) when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A record file (an owner, a trust binding) held for a read-modify-write.
// Every change of a record happens under this lock: a replacement by rename,
// or a removal. A writer that waited for the lock of a file that was replaced
// or removed meanwhile finds out after locking and starts over on what the
// path names now, so no change is made on a stale copy and no removed record
// is written back.
class RecordLock {
 public:
  // Locks the record at `path`. A missing record is no error: the result
  // then holds nothing (exists() is false). A record that cannot be opened
  // at all (permissions) is the open error.
  static base::Result<RecordLock> Acquire(const std::string& path);

  bool exists() const { return static_cast<bool>(fd_); }
  // The record's bytes, read through the locked descriptor.
  base::Result<std::string> Read() const;

 private:
  UniqueFd fd_;
  std::string path_;
};

// Creates the record `path` with `content` and exactly `perm` bits only when
// no file of that name exists: the bytes go to a temporary file beside it,
// which is flushed and then linked to `path`, so the record is never seen
// partly written. An existing file is store::ErrAlreadyExists.
base::Error createRecord(const std::string& path, std::string_view content, unsigned perm);

}  // namespace store::detail
