#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("open", dir, errno);
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    // A file system that cannot flush a directory on its own says EINVAL;
    // there is nothing more to do there, and refusing every write would be
    // worse.
    if (e == EINVAL) return {};
    return SysError("fsync", dir, e);
  }
  ::close(fd);
  return {};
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
    if (e != EEXIST || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return SysError("mkdir", path, e);
    // Made by someone else just now, who may not have flushed it yet: the
    // flush below costs little and this call must not return before it.
  }
  return SyncDir(parent);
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

bool IsTempName(std::string_view name) {
  if (name.size() <= kTempPrefix.size() || !name.starts_with(kTempPrefix)) return false;
  return std::all_of(name.begin() + kTempPrefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

// Writes `content` to a new temporary file in `dir` with exactly `perm` bits
// and flushes it (fdatasync), so that a name given to it later never exposes
// an empty or partial file after a power loss. Returns the file's path; on
// failure no temporary file is left behind.
Result<std::string> writeTemp(const std::string& dir, std::string_view content, unsigned perm) {
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = dir + "/" + std::string(kTempPrefix) + std::to_string(RandomU32());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return Fail(SysError("open", tmp, errno));
  auto fail = [&](const char* op, int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(SysError(op, tmp, e));
  };
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, static_cast<mode_t>(perm)) != 0) return fail("chmod", errno);
  if (::fdatasync(fd) != 0) return fail("fdatasync", errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("close", tmp, e));
  }
  return tmp;
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view content, unsigned perm, unsigned dirMode,
                      bool syncDir) {
  std::string dir = DirOf(path);
  if (auto err = MkdirAll(dir, dirMode)) return err;
  auto tmp = writeTemp(dir, content, perm);
  if (!tmp) return tmp.error();
  if (::rename(tmp->c_str(), path.c_str()) != 0) return SysError2("rename", *tmp, path, errno);
  return syncDir ? SyncDir(dir) : Error{};
}

Result<bool> CreateFileExclusive(const std::string& path, std::string_view content, unsigned perm,
                                 unsigned dirMode) {
  std::string dir = DirOf(path);
  if (auto err = MkdirAll(dir, dirMode)) return Fail(err);
  auto tmp = writeTemp(dir, content, perm);
  if (!tmp) return Fail(tmp.error());
  // link(2) never replaces a name: the file appears whole, or not at all
  // when another writer's file holds the name already.
  int linked = ::link(tmp->c_str(), path.c_str());
  if (linked != 0 && (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS)) {
    // A file system without hard links: a rename that refuses to replace a
    // name does the same, where the file system has it.
    linked = ::renameat2(AT_FDCWD, tmp->c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    if (linked == 0) {
      if (auto err = SyncDir(dir)) return Fail(err);
      return true;
    }
  }
  if (linked != 0) {
    int e = errno;
    ::unlink(tmp->c_str());
    // The name's maker may not have flushed the directory yet, and the
    // caller may go on to rely on that file (a signing key it then uses):
    // the flush costs little and this call must not return before it.
    if (e == EEXIST) {
      if (auto err = SyncDir(dir)) return Fail(err);
      return false;
    }
    return Fail(SysError2("link", *tmp, path, e));
  }
  ::unlink(tmp->c_str());
  if (auto err = SyncDir(dir)) return Fail(err);
  return true;
}

}  // namespace base
