// File-system helpers shared by the modules that keep files of their own:
// lexical path joining and cleaning, mkdir -p, whole-file reads, durable
// atomic whole-file replacement and directory flushes, owned descriptors and
// the check that a descriptor still names its file. Failures are worded by
// base::SysError (operation, path, cause) and keep errno.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace base {

// Lexical clean: repeated "/" collapse, "." elements drop out and ".."
// removes the element before it (never above the root of an absolute path).
// An empty result is ".".
std::string CleanPath(std::string_view p);

// Joins the non-empty parts with "/" and cleans the result; an empty first
// part therefore leaves the result relative ("repos/a/b", not "/repos/a/b").
template <class... Parts>
std::string JoinPath(std::string_view first, const Parts&... parts) {
  std::string s(first);
  auto add = [&s](std::string_view part) {
    if (part.empty()) return;
    if (!s.empty()) s += '/';
    s.append(part);
  };
  (add(std::string_view(parts)), ...);
  return CleanPath(s);
}

// The directory part of `path`: everything before its last "/", "/" for a
// name in the root, and "." when there is no "/" at all.
std::string DirOf(const std::string& path);

// An owned descriptor, closed (its flocks released) when it goes. Made from
// the result of an open, it holds -1 when that failed and leaves errno alone.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor over; the caller closes it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// ---- flushes ----
//
// Every flush of the program goes through the calls below, and they through
// one table of system calls that a test can replace (SetFlushCalls) to make a
// flush fail as a disk would. A failed flush is final: the kernel reports a
// writeback error once and then counts the pages clean, so a later flush of
// the same pages says 0 although they never reached the disk. Whatever
// depended on the failed flush is to be discarded, never retried.

// The system calls behind the flushes; each returns 0 or an errno. `path`
// names the file or directory `fd` is open on.
struct FlushCalls {
  int (*dataSync)(int fd, const std::string& path);  // fdatasync(2)
  int (*dirSync)(int fd, const std::string& path);   // fsync(2) of a directory
  // sync_file_range(2) with `flags` (SYNC_FILE_RANGE_*)
  int (*rangeSync)(int fd, const std::string& path, int64_t off, int64_t len, unsigned flags);
};
// The real system calls.
const FlushCalls& RealFlushCalls();
// Puts `calls` in force (they must outlive their use) and returns the table
// in force before. For tests: swap while no flush runs.
const FlushCalls* SetFlushCalls(const FlushCalls* calls);

// Flushes the open file's data (fdatasync). The error names `path`.
Error SyncData(int fd, const std::string& path);
// Flushes the open directory `fd` (fsync). A file system that does not
// support flushing a directory (EINVAL) counts as done.
Error SyncDirFd(int fd, const std::string& path);
// Starts writeback of the range [off, off+len) of the open file without
// waiting for it (sync_file_range SYNC_FILE_RANGE_WRITE), so that a later
// fdatasync has little left to do. A file system without the call counts as
// done.
Error StartWriteback(int fd, const std::string& path, int64_t off, int64_t len);
// Starts writeback of the range where it has not started and waits until it
// is written. An error here is the flush error of those pages: the kernel
// will not report it again to a later fdatasync of this descriptor.
Error WaitWriteback(int fd, const std::string& path, int64_t off, int64_t len);

// Flushes the directory's entries (names added, renamed or removed in it) to
// stable storage: open, fsync, close. A file system that does not support
// flushing a directory (EINVAL) counts as done.
//
// Concurrent callers share flushes (group commit): a caller waits for a
// flush of the directory that starts after its call, and one such flush
// serves every caller that arrived while the flush before it ran. A flush
// already running when a caller arrives may have started before that
// caller's change and covers nothing for it. The error of the flush that
// covers a caller is that caller's error.
Error SyncDir(const std::string& dir);

// mkdir -p: every directory it creates gets `mode` (reduced by the umask),
// and is flushed into its parent (SyncDir of the parent), so that a name
// later added below it survives a power loss. The error names the first
// directory that could not be made; a file in the way is "not a directory".
Error MkdirAll(const std::string& path, unsigned mode);

// Reads the open file `fd` to its end and closes it; a read failure names
// `path`.
Result<std::string> ReadFd(int fd, const std::string& path);
// Reads a whole file. The error keeps errno, so a missing file is
// recognisable (IsNotExist).
Result<std::string> ReadFile(const std::string& path);

// One entry of a directory, by its own type: a symbolic link is not a directory.
struct DirEntry {
  std::string name;
  bool isDir = false;
  bool isLink = false;
};

// The entries of the directory `path`, "." and ".." left out, in ascending
// byte order of their names. With `dir` (an open descriptor of that
// directory) the directory is opened afresh through it and read from its
// start, and `dir` stays open with its position unmoved; otherwise `path` is
// opened. Every descriptor it opens is close-on-exec. An entry whose type the
// directory does not tell is looked up beside it without following a link,
// and left out when it went away meanwhile. A failure to open keeps errno
// (IsNotExist tells a missing directory) and names `path`; a read failure is
// "readdirent <path>: <cause>".
Result<std::vector<DirEntry>> ReadDir(const std::string& path, int dir = -1);
// The same entries handed to `fn` one at a time, in the directory's own
// order, none of them kept: a directory of any size costs one entry.
Error EachDirEntry(const std::string& path, int dir, const std::function<void(const DirEntry&)>& fn);

// Prefix of the temporary files written by WriteFileAtomic. The "+" keeps
// them apart from every name a client may choose (names are made of a-z, 0-9,
// ".", "_" and "-"), so a listing can pass them over without hiding a name.
inline constexpr std::string_view kTempPrefix = ".tmp+";
// Whether a directory entry is such a temporary file: kTempPrefix and decimal
// digits.
bool IsTempName(std::string_view name);

// Atomically and durably replaces `path` with `content`: the directory of
// `path` is made (MkdirAll with `dirMode`), the bytes go to a new
// ".tmp+<n>" file beside it, which gets exactly `perm` bits, is flushed
// (fdatasync) and is then renamed over `path`; last the directory is flushed,
// so that on success the new content survives a power loss. A failed write
// or flush leaves no temporary file behind, and a retry writes fresh pages.
// (Several files flushed together: StagedFiles.)
Error WriteFileAtomic(const std::string& path, std::string_view content, unsigned perm, unsigned dirMode = 0755);

// Several atomic replacements whose bytes are flushed together: Add writes
// each file's temporary beside its target and starts its writeback, Flush
// waits until all of them are on stable storage, Name (or NameIfFree) gives
// one flushed file its name, and SyncNamed flushes the directories of the
// names given since its last call, so that a later name can rely on what an
// earlier SyncNamed made durable. Temporaries not named are removed when the
// set goes (also after a failure).
class StagedFiles {
 public:
  StagedFiles() = default;
  ~StagedFiles();
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;

  // As WriteFileAtomic up to the flush: the directory made, the bytes in a
  // temporary with exactly `perm` bits, writeback started. Returns the
  // file's id for the calls below.
  Result<size_t> Add(const std::string& path, std::string_view content, unsigned perm, unsigned dirMode = 0755);
  // fdatasync of every added file not yet flushed.
  Error Flush();
  // Renames the flushed file onto its target, replacing what is there.
  Error Name(size_t id);
  // Names the flushed file only when no file holds its target yet: true when
  // the name is new; false when it was taken (the temporary is removed).
  Result<bool> NameIfFree(size_t id);
  // Flushes each directory in which a name was given since the last call.
  Error SyncNamed();
  // Removes the temporaries not named; none can be named after this.
  void Discard();

 private:
  struct File {
    std::string path, tmp;
    UniqueFd fd;  // open until flushed
    bool flushed = false;
    bool named = false;
  };
  Result<File*> toName(size_t id);
  void named(File& f);

  std::vector<File> files_;
  std::vector<std::string> dirty_;  // directories with names not yet flushed
};

// ---- naming without replacing ----
//
// "Name this file unless the name is taken" is one step with one fallback,
// used by every caller. renameat2(2) with RENAME_NOREPLACE does it at once;
// file systems that refuse the flag (NFS clients, many FUSE file systems:
// EINVAL, ENOSYS, EOPNOTSUPP) get a hard link instead, which never replaces
// a name either, and then the old name is removed.

// The no-replace rename in force: renameat2(2) with RENAME_NOREPLACE unless
// a test put another in (SetNoReplaceRename). 0 or an errno.
using NoReplaceRename = int (*)(int fromDir, const char* from, int toDir, const char* to);
// Puts `fn` in force (nullptr: the real call) and returns the one in force
// before. For tests: swap while no rename runs.
NoReplaceRename SetNoReplaceRename(NoReplaceRename fn);

// Gives the file `from` the name `to` only when nothing holds `to`: true when
// the name is new (and `from` no longer names the file), false when it was
// taken (`from` is left as it was). Where the no-replace rename is refused,
// link(2) and unlink(2) of `from` keep the guarantee; a file system that has
// neither is the link's error. Paths are relative to the directories given
// (or AT_FDCWD); errors name `fromPath` and `toPath`.
Result<bool> RenameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to,
                             const std::string& fromPath, const std::string& toPath);
inline Result<bool> RenameNoReplace(const std::string& from, const std::string& to) {
  return RenameNoReplace(AT_FDCWD, from, AT_FDCWD, to, from, to);
}

// Moves the entry `name` of the directory `dir` (open, at `dirPath`) aside
// to a fresh temporary name beside it (kTempPrefix and decimal digits, 64
// random bits), a directory as well as a file, and returns that name. The
// move never replaces anything: a name that is taken is passed over for
// another. Where the no-replace rename is refused, a plain rename does the
// move: the name is one nobody chose (64 random bits, checked to be free
// just before), and a rename onto a directory that appeared there meanwhile
// fails unless that one is empty, which loses nothing. A missing `name`
// keeps its ENOENT (IsNotExist).
Result<std::string> MoveAside(int dir, const std::string& name, const std::string& dirPath);

// Creates `path` with `content` and exactly `perm` bits only when no file of
// that name exists, durably: the bytes go to a flushed temporary file which
// is then linked to `path`, and the directory is flushed. false (and no
// error) when the name was taken, by another process too; the directory is
// flushed then as well, so the file found there survives a power loss.
Result<bool> CreateFileExclusive(const std::string& path, std::string_view content, unsigned perm,
                                 unsigned dirMode = 0755);

// Whether the open file `fd` is still the file that `name` names: it keeps a
// link (a file removed, or replaced by a rename, has none) and `name` leads
// to the same inode. `name` is looked up as fstatat(2) does, relative to the
// directory `dir` and with `atFlags` (AT_SYMLINK_NOFOLLOW: a link standing
// at the name is another file). A name that is gone or leads to another file
// is false; any other stat failure is an error naming `name`. With `held`
// given, it receives the open file's status.
Result<bool> NamesFile(int fd, const std::string& name, int dir = AT_FDCWD, int atFlags = 0,
                       struct stat* held = nullptr);

}  // namespace base
