#include "store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/random.hpp"

namespace store {

namespace {

// Lexical clean of a joined path: repeated separators collapse, "." elements
// drop out and ".." removes the element before it (never above the root of an
// absolute path).
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  int ups = 0;  // leading ".." of a relative path that cannot be removed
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
        parts.push_back(e);
        ++ups;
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

// Joins the non-empty elements with "/" and cleans the result; an empty data
// directory therefore stays relative ("repos/a/b", not "/repos/a/b").
template <class... Parts>
std::string join(const std::string& base, const Parts&... parts) {
  std::string s = base;
  auto add = [&s](std::string_view part) {
    if (part.empty()) return;
    if (!s.empty()) s += '/';
    s.append(part);
  };
  (add(std::string_view(parts)), ...);
  return cleanPath(s);
}

std::string_view digestHex(std::string_view digest) { return digest.size() > 7 ? digest.substr(7) : ""; }

// mkdir -p with 0755 masked; the error names the first directory that failed.
base::Error mkdirAll(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::SysError("mkdir", path, ENOTDIR);
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    if (auto err = mkdirAll(parent)) return err;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int e = errno;
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::SysError("mkdir", path, e);
  }
  return {};
}

}  // namespace

bool ValidName(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')) return false;
  }
  return true;
}

bool ValidDigest(std::string_view s) {
  if (s.size() != 71 || s.substr(0, 7) != "sha256:") return false;
  for (char c : s.substr(7)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Result<std::pair<std::string, std::string>> ParseRepo(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return base::Fail(ErrInvalidName);
  std::string_view owner = s.substr(0, slash), name = s.substr(slash + 1);
  if (!ValidName(owner) || !ValidName(name)) return base::Fail(ErrInvalidName);
  return std::pair{std::string(owner), std::string(name)};
}

base::Result<std::string> randomID() { return base::RandomHexID(); }

bool safeSegment(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  return s.find('/') == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

bool validUploadID(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return base::Fail(ErrNotFound);
    return base::Fail(base::SysError("open", path, e));
  }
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
      return base::Fail(base::SysError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

base::Error writeFileAtomic(const std::string& path, std::string_view content, unsigned perm) {
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (auto err = mkdirAll(dir)) return err;

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = dir + "/.tmp-" + std::to_string(base::RandomU32());
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return base::SysError("open", tmp, errno);

  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::SysError("write", tmp, e);
    }
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, perm) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::SysError("chmod", tmp, e);
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::SysError("close", tmp, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return base::SysError2("rename", tmp, path, errno);
  }
  return {};
}

base::Result<std::shared_ptr<Store>> Store::New(const std::string& dataDir) {
  for (const char* sub : {"blobs", "uploads", "repos", "owners", "federation"}) {
    if (auto err = mkdirAll(join(dataDir, sub))) return base::Fail(err);
  }
  return std::make_shared<Store>(dataDir);
}

std::string Store::blobPath(std::string_view digest) const {
  std::string_view hex = digestHex(digest);
  return join(DataDir, "blobs", "sha256", hex.substr(0, 2), hex);
}

std::string Store::uploadPath(std::string_view id) const { return join(DataDir, "uploads", id); }

std::string Store::repoDir(std::string_view owner, std::string_view name) const {
  return join(DataDir, "repos", owner, name);
}

std::string Store::manifestPath(std::string_view owner, std::string_view name, std::string_view digest) const {
  return join(repoDir(owner, name), "manifests", digestHex(digest));
}

std::string Store::referrerDir(std::string_view owner, std::string_view name, std::string_view subject) const {
  return join(repoDir(owner, name), "referrers", digestHex(subject));
}

std::string Store::tagPath(std::string_view owner, std::string_view name, std::string_view tag) const {
  return join(repoDir(owner, name), "tags", tag);
}

std::string Store::ownerPath(std::string_view owner) const {
  return join(DataDir, "owners", std::string(owner) + ".json");
}

std::string Store::bindingPath(std::string_view id) const {
  return join(DataDir, "federation", std::string(id) + ".json");
}

std::string Store::dataPath(std::string_view rel) const { return join(DataDir, rel); }

}  // namespace store
