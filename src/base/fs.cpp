#include "base/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/random.hpp"

namespace base {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);  // a leading ".." of a relative path stays
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

namespace {

int realDataSync(int fd, const std::string&) { return ::fdatasync(fd) == 0 ? 0 : errno; }
int realDirSync(int fd, const std::string&) { return ::fsync(fd) == 0 ? 0 : errno; }
int realRangeSync(int fd, const std::string&, int64_t off, int64_t len, unsigned flags) {
  return ::sync_file_range(fd, off, len, flags) == 0 ? 0 : errno;
}

constinit const FlushCalls kRealFlushCalls{realDataSync, realDirSync, realRangeSync};
constinit std::atomic<const FlushCalls*> gFlushCalls{&kRealFlushCalls};

const FlushCalls& flushCalls() { return *gFlushCalls.load(std::memory_order_acquire); }

// A range flush the file system does not offer (an old kernel, a file that
// is no regular file on it) leaves everything to the final fdatasync.
bool noRangeSync(int e) { return e == ENOSYS || e == EINVAL || e == ESPIPE || e == EOPNOTSUPP; }

Error rangeSync(int fd, const std::string& path, int64_t off, int64_t len, unsigned flags) {
  int e = flushCalls().rangeSync(fd, path, off, len, flags);
  if (e == 0 || noRangeSync(e)) return {};
  return SysError("sync_file_range", path, e);
}

// open, fsync, close of one directory.
Error flushDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return SysError("open", dir, errno);
  return SyncDirFd(fd.get(), dir);
}

// Group commit of directory flushes. Per directory: whether a flush runs,
// and the round that the callers who arrived meanwhile wait for; the first
// of them to find no flush running starts it, and its outcome is theirs.
// An entry lives while callers use it.
struct DirRound {
  bool done = false;
  Error err;
};

struct DirFlushState {
  std::mutex mu;
  std::condition_variable cv;  // a flush finished
  // Guarded by mu: whether a flush runs, and the round waiting for it.
  bool running = false;
  std::shared_ptr<DirRound> next;
  int users = 0;  // guarded by the table's mutex
};

class DirFlushTable {
 public:
  std::shared_ptr<DirFlushState> acquire(const std::string& dir) {
    std::lock_guard lk(mu_);
    auto& slot = map_[dir];
    if (!slot) slot = std::make_shared<DirFlushState>();
    ++slot->users;
    return slot;
  }
  void release(const std::string& dir, const std::shared_ptr<DirFlushState>& st) {
    std::lock_guard lk(mu_);
    if (--st->users == 0) map_.erase(dir);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<DirFlushState>> map_;
};

DirFlushTable& dirFlushes() {
  static DirFlushTable* t = new DirFlushTable();  // outlives every thread
  return *t;
}

Error sharedDirFlush(DirFlushState& st, const std::string& dir) {
  std::unique_lock lk(st.mu);
  std::shared_ptr<DirRound> round;
  if (st.running) {
    // The running flush may have started before this caller's change: wait
    // for the next one, and start it when nobody else has.
    if (!st.next) st.next = std::make_shared<DirRound>();
    round = st.next;
    st.cv.wait(lk, [&] { return round->done || !st.running; });
    if (round->done) return round->err;
  } else {
    round = st.next ? st.next : std::make_shared<DirRound>();
  }
  if (st.next == round) st.next.reset();
  st.running = true;
  lk.unlock();
  Error err;
  try {
    err = flushDir(dir);
  } catch (...) {
    // (Only an allocation can throw here.) The round stays undone, so a
    // waiter runs it; nobody may be left waiting on a flush that never ends.
    lk.lock();
    st.running = false;
    st.cv.notify_all();
    throw;
  }
  lk.lock();
  round->done = true;
  round->err = err;
  st.running = false;
  st.cv.notify_all();
  return err;
}

}  // namespace

const FlushCalls& RealFlushCalls() { return kRealFlushCalls; }

const FlushCalls* SetFlushCalls(const FlushCalls* calls) {
  return gFlushCalls.exchange(calls ? calls : &kRealFlushCalls, std::memory_order_acq_rel);
}

Error SyncData(int fd, const std::string& path) {
  if (int e = flushCalls().dataSync(fd, path)) return SysError("fdatasync", path, e);
  return {};
}

Error SyncDirFd(int fd, const std::string& path) {
  int e = flushCalls().dirSync(fd, path);
  // A file system that cannot flush a directory on its own says EINVAL;
  // there is nothing more to do there, and refusing every write would be
  // worse.
  if (e == 0 || e == EINVAL) return {};
  return SysError("fsync", path, e);
}

Error StartWriteback(int fd, const std::string& path, int64_t off, int64_t len) {
  return rangeSync(fd, path, off, len, SYNC_FILE_RANGE_WRITE);
}

Error WaitWriteback(int fd, const std::string& path, int64_t off, int64_t len) {
  return rangeSync(fd, path, off, len,
                   SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
}

Error SyncDir(const std::string& dir) {
  auto st = dirFlushes().acquire(dir);
  Error err = sharedDirFlush(*st, dir);
  dirFlushes().release(dir, st);
  return err;
}

Error MkdirAll(const std::string& path, unsigned mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", path, ENOTDIR);
  }
  // The parent is what comes before the last "/" and any "/" repeated in
  // front of it.
  size_t slash = path.find_last_of('/');
  while (slash != std::string::npos && slash > 0 && path[slash - 1] == '/') --slash;
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (slash != std::string::npos && slash > 0) {
    if (auto err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int e = errno;
    if (e != EEXIST) return SysError("mkdir", path, e);
    // Gone again at once (removed or moved meanwhile): that is the error.
    if (::stat(path.c_str(), &st) != 0) return SysError("mkdir", path, errno);
    if (!S_ISDIR(st.st_mode)) return SysError("mkdir", path, e);
    // Made by someone else just now, who may not have flushed it yet: the
    // flush below costs little and this call must not return before it.
    return SyncDir(parent);
  }
  Error err = SyncDir(parent);
  // A retry would find the directory and flush nothing: take it back (when
  // still empty), so that the next call makes it again and flushes anew.
  if (err) ::rmdir(path.c_str());
  return err;
}

Result<std::string> ReadFd(int fd, const std::string& path) {
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(SysError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  return ReadFd(fd, path);
}

Error EachDirEntry(const std::string& path, int dir, const std::function<void(const DirEntry&)>& fn) {
  // The directory is opened afresh, also when `dir` is given: a descriptor
  // of its own reads from the start and leaves the position of `dir` alone
  // (a dup would share it).
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  int fd = dir >= 0 ? ::openat(dir, ".", flags) : ::open(path.c_str(), flags);
  if (fd < 0) return SysError("open", path, errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return SysError("open", path, e);
  }
  // Closed on every way out, an exception of `fn` included.
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  DirEntry en;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (!de) {
      if (errno != 0) return SysError("readdirent", path, errno);
      return {};
    }
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    en.name.assign(n);
    en.isDir = de->d_type == DT_DIR;
    en.isLink = de->d_type == DT_LNK;
    if (de->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        en.isDir = S_ISDIR(st.st_mode);
        en.isLink = S_ISLNK(st.st_mode);
      } else if (errno == ENOENT) {
        continue;
      }
    }
    fn(en);
  }
}

Result<std::vector<DirEntry>> ReadDir(const std::string& path, int dir) {
  std::vector<DirEntry> out;
  if (auto err = EachDirEntry(path, dir, [&](const DirEntry& e) { out.push_back(e); })) return Fail(err);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

bool IsTempName(std::string_view name) {
  if (name.size() <= kTempPrefix.size() || !name.starts_with(kTempPrefix)) return false;
  return std::all_of(name.begin() + kTempPrefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

// A temporary file being written, removed again unless kept.
struct Temp {
  std::string path;
  UniqueFd fd;
};

// Writes `content` to a new temporary file in `dir` with exactly `perm`
// bits, and leaves it open. On failure no temporary file is left behind.
Result<Temp> writeTempOpen(const std::string& dir, std::string_view content, unsigned perm) {
  Temp t;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    t.path = dir + "/" + std::string(kTempPrefix) + std::to_string(RandomU32());
    t.fd.reset(::open(t.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (t.fd || errno != EEXIST) break;
  }
  if (!t.fd) return Fail(SysError("open", t.path, errno));
  auto fail = [&](const char* op, int e) {
    t.fd.reset();
    ::unlink(t.path.c_str());
    return Fail(SysError(op, t.path, e));
  };
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(t.fd.get(), content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fchmod(t.fd.get(), static_cast<mode_t>(perm)) != 0) return fail("chmod", errno);
  return t;
}

// Flushes the open temporary and closes it; on failure it is removed. A
// retry after a failed flush thus writes fresh pages into a new file rather
// than trusting pages the kernel has since marked clean.
Error flushTemp(Temp& t) {
  Error err = SyncData(t.fd.get(), t.path);
  if (::close(t.fd.release()) != 0 && !err) err = SysError("close", t.path, errno);
  if (err) ::unlink(t.path.c_str());
  return err;
}

// Writes `content` to a new temporary file in `dir` with exactly `perm` bits
// and flushes it (fdatasync), so that a name given to it later never exposes
// an empty or partial file after a power loss. Returns the file's path; on
// failure no temporary file is left behind.
Result<std::string> writeTemp(const std::string& dir, std::string_view content, unsigned perm) {
  auto t = writeTempOpen(dir, content, perm);
  if (!t) return Fail(t.error());
  if (auto err = flushTemp(*t)) return Fail(err);
  return std::move(t->path);
}

}  // namespace

namespace {

int realNoReplaceRename(int fromDir, const char* from, int toDir, const char* to) {
  return ::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

constinit std::atomic<NoReplaceRename> gNoReplaceRename{realNoReplaceRename};

int noReplaceRename(int fromDir, const std::string& from, int toDir, const std::string& to) {
  return gNoReplaceRename.load(std::memory_order_acquire)(fromDir, from.c_str(), toDir, to.c_str());
}

// What a file system without the no-replace rename answers: EINVAL for a
// flag it does not know (FUSE, NFS clients), ENOSYS for a kernel without
// the call, EOPNOTSUPP (the same number as ENOTSUP here) from some FUSE
// servers.
bool noReplaceRefused(int e) { return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP; }

}  // namespace

NoReplaceRename SetNoReplaceRename(NoReplaceRename fn) {
  return gNoReplaceRename.exchange(fn ? fn : realNoReplaceRename, std::memory_order_acq_rel);
}

Result<bool> RenameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to,
                             const std::string& fromPath, const std::string& toPath) {
  int e = noReplaceRename(fromDir, from, toDir, to);
  if (e == 0) return true;
  if (e == EEXIST) return false;
  if (!noReplaceRefused(e)) return Fail(SysError2("rename", fromPath, toPath, e));
  if (::linkat(fromDir, from.c_str(), toDir, to.c_str(), 0) != 0) {
    e = errno;
    if (e == EEXIST) return false;
    return Fail(SysError2("link", fromPath, toPath, e));
  }
  // Both names lead to the file now; the old one goes, as in a rename. When
  // it cannot, the new name is taken back, so that the call either renamed
  // or changed nothing.
  if (::unlinkat(fromDir, from.c_str(), 0) != 0 && errno != ENOENT) {
    e = errno;
    ::unlinkat(toDir, to.c_str(), 0);
    return Fail(SysError("remove", fromPath, e));
  }
  return true;
}

Result<std::string> MoveAside(int dir, const std::string& name, const std::string& dirPath) {
  std::string aside;
  int e = EEXIST;
  for (int attempt = 0; attempt < 100 && e == EEXIST; ++attempt) {
    uint64_t r = (static_cast<uint64_t>(RandomU32()) << 32) | RandomU32();
    aside = std::string(kTempPrefix) + std::to_string(r);
    e = noReplaceRename(dir, name, dir, aside);
    if (noReplaceRefused(e)) {
      // No flag: a plain rename onto a name checked to be free. A directory
      // cannot be linked, and the name, 64 random bits, is one nobody chose.
      struct stat st;
      if (::fstatat(dir, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        e = EEXIST;
        continue;
      }
      e = ::renameat(dir, name.c_str(), dir, aside.c_str()) == 0 ? 0 : errno;
    }
    if (e == 0) return aside;
  }
  return Fail(SysError2("rename", JoinPath(dirPath, name), JoinPath(dirPath, aside), e));
}

Error WriteFileAtomic(const std::string& path, std::string_view content, unsigned perm, unsigned dirMode) {
  std::string dir = DirOf(path);
  if (auto err = MkdirAll(dir, dirMode)) return err;
  auto tmp = writeTemp(dir, content, perm);
  if (!tmp) return tmp.error();
  if (::rename(tmp->c_str(), path.c_str()) != 0) return SysError2("rename", *tmp, path, errno);
  return SyncDir(dir);
}

Result<bool> CreateFileExclusive(const std::string& path, std::string_view content, unsigned perm,
                                 unsigned dirMode) {
  std::string dir = DirOf(path);
  if (auto err = MkdirAll(dir, dirMode)) return Fail(err);
  auto tmp = writeTemp(dir, content, perm);
  if (!tmp) return Fail(tmp.error());
  // The file appears whole, or not at all when another writer's file holds
  // the name already.
  auto made = RenameNoReplace(*tmp, path);
  if (!made || !*made) ::unlink(tmp->c_str());
  if (!made) return made;
  // Taken: the name's maker may not have flushed the directory yet, and the
  // caller may go on to rely on that file (a signing key it then uses). The
  // flush costs little and this call must not return before it.
  if (auto err = SyncDir(dir)) return Fail(err);
  return *made;
}

Result<bool> NamesFile(int fd, const std::string& name, int dir, int atFlags, struct stat* held) {
  struct stat own, named;
  if (!held) held = &own;
  if (::fstat(fd, held) != 0) return Fail(SysError("stat", name, errno));
  if (held->st_nlink == 0) return false;
  if (::fstatat(dir, name.c_str(), &named, atFlags) != 0) {
    int e = errno;
    if (e == ENOENT) return false;
    return Fail(SysError("stat", name, e));
  }
  return held->st_ino == named.st_ino && held->st_dev == named.st_dev;
}

StagedFiles::~StagedFiles() { Discard(); }

void StagedFiles::Discard() {
  for (File& f : files_) {
    f.fd.reset();
    if (!f.named && !f.tmp.empty()) ::unlink(f.tmp.c_str());
    f.tmp.clear();
  }
}

Result<size_t> StagedFiles::Add(const std::string& path, std::string_view content, unsigned perm, unsigned dirMode) {
  std::string dir = DirOf(path);
  if (auto err = MkdirAll(dir, dirMode)) return Fail(err);
  auto t = writeTempOpen(dir, content, perm);
  if (!t) return Fail(t.error());
  files_.push_back(File{path, std::move(t->path), std::move(t->fd)});
  // Writeback of each file starts now, so the flushes below wait for all of
  // them at once rather than one after the other.
  File& f = files_.back();
  if (!content.empty()) {
    if (auto err = StartWriteback(f.fd.get(), f.tmp, 0, static_cast<int64_t>(content.size()))) return Fail(err);
  }
  return files_.size() - 1;
}

Error StagedFiles::Flush() {
  for (File& f : files_) {
    if (f.flushed || f.tmp.empty()) continue;
    Temp t{f.tmp, std::move(f.fd)};
    Error err = flushTemp(t);
    if (err) {
      f.tmp.clear();  // removed by flushTemp
      return err;
    }
    f.flushed = true;
  }
  return {};
}

Result<StagedFiles::File*> StagedFiles::toName(size_t id) {
  if (id >= files_.size()) return Fail(Error::New("staged file: no such file"));
  File& f = files_[id];
  if (f.named || f.tmp.empty()) return Fail(Error::New("staged file named twice: " + f.path));
  if (!f.flushed) return Fail(Error::New("staged file not flushed: " + f.tmp));
  return &f;
}

void StagedFiles::named(File& f) {
  f.named = true;
  std::string dir = DirOf(f.path);
  if (std::find(dirty_.begin(), dirty_.end(), dir) == dirty_.end()) dirty_.push_back(std::move(dir));
}

Error StagedFiles::Name(size_t id) {
  auto f = toName(id);
  if (!f) return f.error();
  if (::rename((*f)->tmp.c_str(), (*f)->path.c_str()) != 0) return SysError2("rename", (*f)->tmp, (*f)->path, errno);
  named(**f);
  return {};
}

Result<bool> StagedFiles::NameIfFree(size_t id) {
  auto f = toName(id);
  if (!f) return Fail(f.error());
  auto made = RenameNoReplace((*f)->tmp, (*f)->path);
  if (!made) return made;
  if (*made) {
    named(**f);
  } else {
    ::unlink((*f)->tmp.c_str());  // the name was taken
    (*f)->tmp.clear();
  }
  return made;
}

Error StagedFiles::SyncNamed() {
  std::vector<std::string> dirs = std::move(dirty_);
  dirty_.clear();
  for (const auto& dir : dirs) {
    if (auto err = SyncDir(dir)) return err;
  }
  return {};
}

}  // namespace base
