/*
 * Maps names and digests onto paths in the data directory and checks the values those paths are
 * built from. The validators (ValidName, ValidDigest, safeSegment, validUploadID) are meant to run
 * before the path builders, which check nothing themselves. Blob files and manifest files are
 * named by the digest's hexadecimal part.
 */
#include "store/store.hpp"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>

#include "base/fs.hpp"
#include "base/random.hpp"

namespace store {

namespace {

// Drops the first seven bytes, the length of "sha256:", without checking what they are; anything
// seven bytes or shorter gives "".
std::string_view digestHex(std::string_view digest) { return digest.size() > 7 ? digest.substr(7) : ""; }

}  // namespace

bool ValidName(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')) return false;
  }
  return true;
}

bool ValidDigest(std::string_view s) {
  // 71 is the seven bytes of "sha256:" plus 64 hexadecimal characters; uppercase hex is refused.
  if (s.size() != 71 || s.substr(0, 7) != "sha256:") return false;
  for (char c : s.substr(7)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Result<std::pair<std::string, std::string>> ParseRepo(std::string_view s) {
  // Splits at the first slash only, so "a/b/c" gives the name "b/c", which ValidName then refuses
  // because "/" is not in its alphabet.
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
  // 32 characters is the length randomID produces from 16 bytes.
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
    // A missing file is returned as the bare ErrNotFound, so callers can recognise it by identity;
    // every other errno is wrapped with the operation and path.
    if (e == ENOENT) return base::Fail(ErrNotFound);
    return base::Fail(base::SysError("open", path, e));
  }
  return base::ReadFd(fd, path);
}

base::Error writeFileAtomic(const std::string& path, std::string_view content, unsigned perm) {
  return base::WriteFileAtomic(path, content, perm);
}

base::Result<std::shared_ptr<Store>> Store::New(const std::string& dataDir) {
  // Stops at the first directory that cannot be made; any directories made before it stay.
  for (const char* sub : {"blobs", "uploads", "repos", "owners", "federation"}) {
    if (auto err = base::MkdirAll(base::JoinPath(dataDir, sub), 0755)) return base::Fail(err);
  }
  return std::make_shared<Store>(dataDir);
}

std::string Store::blobPath(std::string_view digest) const {
  std::string_view hex = digestHex(digest);
  // Blobs are spread over subdirectories named by the first two hex characters, for example
  // "sha256:ab12…" goes to blobs/sha256/ab/ab12….
  return base::JoinPath(DataDir, "blobs", "sha256", hex.substr(0, 2), hex);
}

std::string Store::uploadPath(std::string_view id) const { return base::JoinPath(DataDir, "uploads", id); }

std::string Store::repoDir(std::string_view owner, std::string_view name) const {
  return base::JoinPath(DataDir, "repos", owner, name);
}

std::string Store::manifestPath(std::string_view owner, std::string_view name, std::string_view digest) const {
  return base::JoinPath(repoDir(owner, name), "manifests", digestHex(digest));
}

std::string Store::referrerDir(std::string_view owner, std::string_view name, std::string_view subject) const {
  return base::JoinPath(repoDir(owner, name), "referrers", digestHex(subject));
}

std::string Store::tagPath(std::string_view owner, std::string_view name, std::string_view tag) const {
  return base::JoinPath(repoDir(owner, name), "tags", tag);
}

std::string Store::ownerPath(std::string_view owner) const {
  // The ".json" suffix is what ListOwners looks for when it lists the owner records.
  return base::JoinPath(DataDir, "owners", std::string(owner) + ".json");
}

std::string Store::bindingPath(std::string_view id) const {
  return base::JoinPath(DataDir, "federation", std::string(id) + ".json");
}

std::string Store::dataPath(std::string_view rel) const { return base::JoinPath(DataDir, rel); }

}  // namespace store
