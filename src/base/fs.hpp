// File-system helpers shared by the modules that keep files of their own:
// lexical path joining and cleaning, mkdir -p, whole-file reads, durable
// atomic whole-file replacement and directory flushes. Failures are worded by
// base::SysError (operation, path, cause) and keep errno.
#pragma once

#include <string>
#include <string_view>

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

// Flushes the directory's entries (names added, renamed or removed in it) to
// stable storage: open, fsync, close. A file system that does not support
// flushing a directory (fsync says EINVAL) counts as done.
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
// or flush leaves no temporary file behind. With `syncDir` false the
// directory is not flushed: a caller writing several files into one
// directory flushes it once (SyncDir) after the last of them.
Error WriteFileAtomic(const std::string& path, std::string_view content, unsigned perm, unsigned dirMode = 0755,
                      bool syncDir = true);

// Creates `path` with `content` and exactly `perm` bits only when no file of
// that name exists, durably: the bytes go to a flushed temporary file which
// is then linked to `path`, and the directory is flushed. false (and no
// error) when the name was taken, by another process too; the directory is
// flushed then as well, so the file found there survives a power loss.
Result<bool> CreateFileExclusive(const std::string& path, std::string_view content, unsigned perm,
                                 unsigned dirMode = 0755);

}  // namespace base
