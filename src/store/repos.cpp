// Repository listing and deletion, and garbage collection of blobs.
//
// Every walk below "repos" works with directory descriptors (openat with
// O_NOFOLLOW), so a symbolic link standing anywhere in the tree is never
// followed: nothing outside the data directory is listed, read or removed.
// Owner and name given to a listing or a deletion must each be one path
// element (store::safeSegment), so they name one directory in their parent.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <unordered_set>

#include "base/fs.hpp"
#include "store/dirs.hpp"
#include "store/image_manifest.hpp"
#include "store/locks.hpp"
#include "store/store.hpp"

namespace store {

namespace {

constexpr std::string_view kPrefix = "sha256:";

// "sha256:" and 64 hexadecimal characters.
constexpr size_t kDigestBytes = 71;

// What a scan of text arriving in pieces keeps of the text before a piece:
// a digest that straddles the boundary has at least one byte after it.
constexpr size_t kOverlap = kDigestBytes - 1;

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Calls fn(pos) for every position where "sha256:" and 64 lowercase
// hexadecimal characters begin, while fn returns true; false once it has
// returned false.
template <class Fn>
bool scanDigests(std::string_view s, Fn&& fn) {
  size_t pos = 0;
  while (s.size() >= kDigestBytes && pos <= s.size() - kDigestBytes) {
    pos = s.find(kPrefix, pos);
    if (pos == std::string_view::npos || pos > s.size() - kDigestBytes) return true;
    bool ok = true;
    for (size_t i = pos + kPrefix.size(); i < pos + kDigestBytes; ++i) {
      if (!isLowerHex(s[i])) {
        ok = false;
        break;
      }
    }
    if (ok && !fn(pos)) return false;
    ++pos;
  }
  return true;
}

// Keeps the last `n` bytes of `s` (all when it is shorter).
void keepLast(std::string& s, size_t n) {
  if (s.size() > n) s.erase(0, s.size() - n);
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string s(dir);
  if (s.empty() || s.back() != '/') s += '/';
  s.append(name);
  return s;
}

// Opens a directory for listing. `parent` is AT_FDCWD for a path of our own
// (the data directory's top), else a directory descriptor and one element,
// which must be a directory itself and not a symbolic link.
base::Result<base::UniqueFd> openDir(int parent, const std::string& name, const std::string& path) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (parent != AT_FDCWD) flags |= O_NOFOLLOW;
  int fd = ::openat(parent, name.c_str(), flags);
  if (fd < 0) return base::Fail(base::SysError("open", path, errno));
  return base::UniqueFd(fd);
}

// Removes `name` in `parent` with everything below it, never following a
// symbolic link; goes on past failures and returns the first one.
base::Error removeAll(int parent, const std::string& name, const std::string& path) {
  struct stat sb;
  if (::fstatat(parent, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) {
    int e = errno;
    return e == ENOENT ? base::Error() : base::SysError("remove", path, e);
  }
  if (!S_ISDIR(sb.st_mode)) {
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return base::SysError("remove", path, errno);
    return {};
  }
  base::Error first;
  auto dir = openDir(parent, name, path);
  if (!dir) {
    if (base::IsNotExist(dir.error())) return {};
    first = dir.error();
  } else {
    auto entries = base::ReadDir(path, dir->get());
    if (!entries) {
      first = entries.error();
    } else {
      for (const DirEntry& e : *entries) {
        auto err = removeAll(dir->get(), e.name, joinPath(path, e.name));
        if (err && !first) first = err;
      }
    }
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    int e = errno;
    if (!first) first = base::SysError("remove", path, e);
  }
  return first;
}

// Removals of a repository moved aside that go over its tree again because
// something was added below it meanwhile.
constexpr int kRemoveRounds = 20;

// Deletions that start over because the blob was replaced or removed while
// they waited for its lock; each round means another completion finished.
constexpr int kDeleteRounds = 100;

int64_t nanos(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// Removes the entry `name` of `dir` when it is a temporary (base::IsTempName)
// modified before `cutoff` (ns): one that no live writer owns any more, left
// by a process that died between writing and renaming it. A directory goes
// with everything below it; a symbolic link goes as a link. True when the
// entry is no longer to be looked at (removed, tried, or gone meanwhile);
// false for a young temporary or any other name. A failed removal is left for
// a later run: it never fails the collection.
bool removeOldTemp(int dir, const std::string& name, const std::string& path, int64_t cutoff) {
  if (!base::IsTempName(name)) return false;
  struct stat sb;
  if (::fstatat(dir, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) return true;
  // A writer creates its temporary and writes it at once; one that is still
  // young may be on its way to its rename. A directory set aside for removal
  // keeps the time it had: removing it beside its deleter does no harm, as
  // each passes over what the other removed.
  if (nanos(sb.st_mtim) >= cutoff) return false;
  (void)removeAll(dir, name, path);
  return true;
}

// The old temporaries directly in the directory `path` of the data directory
// (a missing or unreadable directory holds none we can remove).
void removeOldTemps(const std::string& path, int64_t cutoff) {
  auto dir = openDir(AT_FDCWD, path, path);
  if (!dir) return;
  auto entries = base::ReadDir(path, dir->get());
  if (!entries) return;
  for (const auto& e : *entries) (void)removeOldTemp(dir->get(), e.name, joinPath(path, e.name), cutoff);
}

// Walks every manifest below "repos" and hands `named` the hexadecimal part
// of each one's own digest and of every digest its bytes name
// (forEachNamedDigest), perhaps more than once; `named` returns false to end
// the walk. A manifest that vanished meanwhile is still its own root. The
// owner directory `skipOwner` is left out. Any directory or manifest that
// cannot be read stops the walk with its error; what vanished meanwhile (a
// concurrent deletion) is simply gone. A manifest is read kManifestReadPiece
// bytes at a time: what a walk holds is one piece and its decoding, however
// large the manifests.
class ManifestWalk {
 public:
  // Garbage collection's walk also removes the temporaries it meets that are
  // older than `tempCutoff` (ns), never descending into them; 0: none.
  ManifestWalk(std::string_view skipOwner, std::function<bool(std::string_view hex)> named, int64_t tempCutoff = 0)
      : skipOwner_(skipOwner), named_(named), tempCutoff_(tempCutoff), scan_(std::move(named)) {}

  base::Error run(const Store& s) {
    std::string root = s.dataPath("repos");
    auto top = openDir(AT_FDCWD, root, root);
    if (!top) return top.error();
    std::vector<std::string> rel;
    return walk(*top, rel, root);
  }

 private:
  // Walks the directory `dir` (its elements below "repos" in `rel`).
  base::Error walk(const base::UniqueFd& dir, std::vector<std::string>& rel, const std::string& path) {
    auto entries = base::ReadDir(path, dir.get());
    if (!entries) return entries.error();
    for (const DirEntry& e : *entries) {
      if (stopped_) return {};
      if (rel.empty() && !skipOwner_.empty() && e.name == skipOwner_) continue;
      std::string child = joinPath(path, e.name);
      if (tempCutoff_ != 0 && removeOldTemp(dir.get(), e.name, child, tempCutoff_)) continue;
      if (e.isDir) {
        auto sub = openDir(dir.get(), e.name, child);
        if (!sub) {
          if (base::IsNotExist(sub.error())) continue;
          return sub.error();
        }
        rel.push_back(e.name);
        auto err = walk(*sub, rel, child);
        rel.pop_back();
        if (err) return err;
        continue;
      }
      // A link to a directory is not followed, so what stands behind it is
      // unseen: like an unreadable directory, it stops the walk.
      if (e.isLink) {
        struct stat target;
        if (::fstatat(dir.get(), e.name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode)) {
          return base::Errorf("walk {}: symbolic link to a directory not followed", child);
        }
      }
      if (e.name.ends_with(".mediatype")) continue;
      // repos/{owner}/{name}/manifests/{hex}: the fourth element names the manifest.
      if (rel.size() + 1 < 4 || rel[2] != "manifests") continue;
      const std::string& hex = rel.size() >= 4 ? rel[3] : e.name;
      if (!ValidDigest(std::string(kPrefix) + hex)) continue;
      if (auto err = visit(dir.get(), e.name, child, hex)) return err;
    }
    return {};
  }

  // The manifest file `name` in `dir`, its digest's hexadecimal part `hex`:
  // opened without following a link, then read piece by piece.
  base::Error visit(int dir, const std::string& name, const std::string& path, std::string_view hex) {
    base::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd && errno != ENOENT) return base::SysError("open", path, errno);
    // A manifest is its own root, also when it vanished meanwhile.
    if (!named_(hex)) {
      stopped_ = true;
      return {};
    }
    if (!fd) return {};
    if (!buf_) buf_.reset(new char[kManifestReadPiece]);
    scan_.restart();
    for (;;) {
      ssize_t n = ::read(fd.get(), buf_.get(), kManifestReadPiece);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::SysError("read", path, errno);
      }
      if (n == 0) break;
      if (!scan_.feed(std::string_view(buf_.get(), static_cast<size_t>(n)))) {
        stopped_ = true;
        return {};
      }
    }
    if (!scan_.finish()) stopped_ = true;
    return {};
  }

  std::string_view skipOwner_;
  std::function<bool(std::string_view hex)> named_;
  int64_t tempCutoff_;
  NamedDigestScan scan_;
  std::unique_ptr<char[]> buf_;  // kManifestReadPiece bytes, once a manifest is read
  bool stopped_ = false;
};

// Removes the blob file `name` in `dir` when it is older than `cutoff` (ns),
// under the file's exclusive lock: a presence check refreshing its time, or a
// completion replacing it, either comes first (and the age check sees a fresh
// file, or another file under the name) or finds it gone.
bool sweepBlob(int dir, const std::string& name, int64_t cutoff) {
  struct stat sb;
  // A file young now stays young for this run (a time is only ever set to
  // now): spared without taking its lock.
  if (::fstatat(dir, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 || nanos(sb.st_mtim) >= cutoff) return false;
  // One look: a file that replaced this one meanwhile is fresh. Any failure
  // to lock (descriptors or memory run out, say) spares the blob for this
  // run: a push checking it, or a completion replacing it, would not be
  // waited for.
  auto lk = detail::lockNamed(dir, name, LOCK_EX, false, 1, "blob");
  if (!lk || lk->outcome == detail::NamedLock::Missing) return false;
  if (lk->outcome == detail::NamedLock::Held) {
    sb = lk->st;
  } else if (::fstatat(dir, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) {
    // Not a file that can be opened (a link, no access): nothing can refresh
    // it under its lock either, so its own time decides.
    return false;
  }
  if (nanos(sb.st_mtim) >= cutoff) return false;
  return ::unlinkat(dir, name.c_str(), 0) == 0;
}

struct Sweeper {
  const std::unordered_set<std::string>& marked;
  int64_t cutoff;  // files modified at or after this instant (ns) are spared
  std::vector<std::string> removed;

  // Unreadable directories are passed over: what is not seen is not removed.
  void walk(const base::UniqueFd& dir, const std::string& path) {
    auto entries = base::ReadDir(path, dir.get());
    if (!entries) return;
    for (const DirEntry& e : *entries) {
      if (e.isDir) {
        std::string child = joinPath(path, e.name);
        if (auto sub = openDir(dir.get(), e.name, child)) walk(*sub, child);
        continue;
      }
      std::string digest = std::string(kPrefix) + e.name;
      if (!ValidDigest(digest) || marked.contains(e.name)) continue;
      if (sweepBlob(dir.get(), e.name, cutoff)) removed.push_back(std::move(digest));
    }
  }
};

}  // namespace

void forEachNamedDigest(std::string_view body, const std::function<bool(std::string_view hex)>& fn) {
  auto scan = [&](std::string_view s) {
    return scanDigests(s, [&](size_t pos) { return fn(s.substr(pos + kPrefix.size(), 64)); });
  };
  // Without a backslash every decoded string stands in the bytes as it is.
  if (scan(body) && body.find('\\') != std::string_view::npos) scan(decodeEscapesLeniently(body));
}

bool NamedDigestScan::scan(std::string_view s) {
  if (more_) more_ = scanDigests(s, [&](size_t pos) { return fn_(s.substr(pos + kPrefix.size(), 64)); });
  return more_;
}

bool NamedDigestScan::feed(std::string_view piece) {
  if (!more_ || piece.empty()) return more_;
  // The raw bytes: a digest that starts in the bytes kept ends within the
  // piece's first kOverlap bytes; then those wholly in the piece.
  const size_t kept = raw_.size();
  raw_.append(piece.substr(0, std::min(piece.size(), kOverlap)));
  if (!scan(raw_) || !scan(piece)) return false;
  // Up to the first backslash the decoded text is the raw bytes, and so is
  // its end kept.
  if (!decoding_ && piece.find('\\') != std::string_view::npos) {
    decoding_ = true;
    decoded_.assign(raw_, 0, kept);
  }
  if (piece.size() >= kOverlap) {
    raw_.assign(piece.substr(piece.size() - kOverlap));
  } else {
    keepLast(raw_, kOverlap);
  }
  if (!decoding_) return true;
  // The decoded text: the end kept, then what the piece decodes to.
  decode(piece);
  if (!scan(decoded_)) return false;
  keepLast(decoded_, kOverlap);
  return true;
}

// Appends the decoding of the piece to decoded_, from where the last one
// stopped: the bytes kept back in pending_ first.
void NamedDigestScan::decode(std::string_view piece) {
  // Decoding never lengthens the text: room for all of it at once, so the
  // buffer does not grow past it.
  decoded_.reserve(decoded_.size() + pending_.size() + piece.size());
  size_t from = 0;  // the piece's first byte not decoded yet
  if (!pending_.empty()) {
    // With kLongestEscape bytes of the piece after them, the escapes that
    // start in the bytes kept back are decided; the decoding may stop later,
    // in the piece, where the rest goes on.
    const size_t kept = pending_.size();
    pending_.append(piece.substr(0, std::min(piece.size(), kLongestEscape)));
    size_t took = decodeEscapesLenientlyPiece(pending_, false, decoded_);
    if (took < kept) {
      // A piece shorter than an escape, all of it in pending_ now.
      pending_.erase(0, took);
      return;
    }
    from = took - kept;
    pending_.clear();
  }
  std::string_view rest = piece.substr(from);
  size_t took = decodeEscapesLenientlyPiece(rest, false, decoded_);
  pending_.assign(rest.substr(took));
}

bool NamedDigestScan::finish() {
  if (!more_ || pending_.empty()) return more_;
  decodeEscapesLenientlyPiece(pending_, true, decoded_);
  pending_.clear();
  return scan(decoded_);
}

void NamedDigestScan::restart() {
  more_ = true;
  raw_.clear();
  decoding_ = false;
  pending_.clear();
  decoded_.clear();
}

base::Result<std::optional<std::vector<std::string>>> Store::ListRepos() const {
  std::string root = dataPath("repos");
  auto top = openDir(AT_FDCWD, root, root);
  if (!top) {
    if (base::IsNotExist(top.error())) return std::optional<std::vector<std::string>>(std::vector<std::string>{});
    return base::Fail(top.error());
  }
  auto owners = base::ReadDir(root, top->get());
  if (!owners) return base::Fail(owners.error());
  std::optional<std::vector<std::string>> out;
  for (const DirEntry& o : *owners) {
    if (!o.isDir) continue;
    std::string opath = joinPath(root, o.name);
    auto od = openDir(top->get(), o.name, opath);
    if (!od) {
      // Removed meanwhile, or no directory after all (a link): no owner's
      // repositories. Any other failure is the listing's, not an empty owner.
      int e = od.error().errnum();
      if (e == ENOENT || e == ENOTDIR || e == ELOOP) continue;
      return base::Fail(od.error());
    }
    auto repos = base::ReadDir(opath, od->get());
    if (!repos) {
      if (base::IsNotExist(repos.error())) continue;
      return base::Fail(repos.error());
    }
    for (const DirEntry& r : *repos) {
      if (!r.isDir || base::IsTempName(r.name)) continue;  // a repository being removed
      if (!out) out.emplace();
      out->push_back(o.name + "/" + r.name);
    }
  }
  if (out) std::sort(out->begin(), out->end());
  return out;
}

base::Result<std::optional<std::vector<std::string>>> Store::ListReposByOwner(std::string_view owner) const {
  if (!safeSegment(owner)) return base::Fail(ErrInvalidName);
  std::string root = dataPath("repos");
  std::string opath = joinPath(root, owner);
  auto top = openDir(AT_FDCWD, root, root);
  base::Result<base::UniqueFd> od =
      top ? openDir(top->get(), std::string(owner), opath) : base::Result<base::UniqueFd>(base::Fail(top.error()));
  if (!od) {
    if (base::IsNotExist(od.error())) return std::optional<std::vector<std::string>>(std::vector<std::string>{});
    return base::Fail(od.error());
  }
  auto repos = base::ReadDir(opath, od->get());
  if (!repos) return base::Fail(repos.error());
  std::optional<std::vector<std::string>> out;
  for (const DirEntry& r : *repos) {
    if (!r.isDir || base::IsTempName(r.name)) continue;  // a repository being removed
    if (!out) out.emplace();
    out->push_back(std::string(owner) + "/" + r.name);
  }
  if (out) std::sort(out->begin(), out->end());
  return out;
}

base::Error Store::DeleteRepo(std::string_view owner, std::string_view name) const {
  if (!safeSegment(owner) || !safeSegment(name)) return ErrInvalidName;
  std::string root = dataPath("repos");
  std::string opath = joinPath(root, owner);
  auto top = openDir(AT_FDCWD, root, root);
  if (!top) return base::IsNotExist(top.error()) ? base::Error() : top.error();
  auto od = openDir(top->get(), std::string(owner), opath);
  if (!od) {
    int e = od.error().errnum();
    // No owner directory (or something that is not one, such as a link):
    // there is no such repository.
    if (e == ENOENT || e == ENOTDIR || e == ELOOP) return {};
    return od.error();
  }
  // The repository is first moved aside, at once: a push that lands after
  // this makes the repository anew instead of writing into a tree being
  // removed (and making its removal fail), and a push acknowledged before it
  // goes with it. The move is flushed before the removal is acknowledged, so
  // a power loss cannot bring the repository back.
  auto aside = base::MoveAside(od->get(), std::string(name), opath);
  if (!aside) {
    // Gone already, perhaps moved by an earlier deletion whose flush failed:
    // "gone" only once the owner directory is flushed, as any removal.
    if (base::IsNotExist(aside.error())) return base::SyncDirFd(od->get(), opath);
    return aside.error();
  }
  if (auto err = base::SyncDirFd(od->get(), opath)) return err;
  // A push that had looked up its path just before the move may still add a
  // file below it (its next step then fails and it starts over elsewhere):
  // the removal goes over the tree again while it finds it not empty. What a
  // failure leaves is a temporary, which garbage collection removes.
  base::Error err;
  for (int round = 0; round < kRemoveRounds; ++round) {
    err = removeAll(od->get(), *aside, joinPath(opath, *aside));
    if (!err || err.errnum() != ENOTEMPTY) break;
  }
  return err;
}

base::Result<std::optional<std::vector<std::string>>> Store::GC() const {
  // Files modified before this instant are old: blobs no manifest names, and
  // temporaries a crashed writer left.
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t cutoff = nanos(now) - std::chrono::duration_cast<std::chrono::nanoseconds>(GCGracePeriod).count();

  // Mark: every manifest of every repository is a root, and so is every
  // digest written anywhere in its bytes. A tree we cannot read whole stops
  // the run before any blob is removed. The walk removes the old temporaries
  // it meets on the way (a record written but never renamed, a repository
  // directory set aside for removal): none of them is a root.
  std::unordered_set<std::string> marked;  // hexadecimal parts of marked digests
  ManifestWalk mark{"",
                    [&](std::string_view hex) {
                      marked.emplace(hex);
                      return true;
                    },
                    cutoff};
  if (auto err = mark.run(*this)) return base::Fail(base::Wrapf(err, "gc: mark failed, no blob removed"));

  // The other directories where records are written by rename: owners, trust
  // bindings and the signing key. Uploads are not temporaries, and blobs
  // arrive by a rename of their upload.
  for (std::string_view sub : {"owners", "federation", "token"}) removeOldTemps(dataPath(sub), cutoff);

  // Sweep: unmarked blobs older than the grace period.
  Sweeper sweeper{marked, cutoff, {}};
  std::string broot = dataPath("blobs/sha256");
  if (auto top = openDir(AT_FDCWD, broot, broot)) sweeper.walk(*top, broot);

  if (sweeper.removed.empty()) return std::optional<std::vector<std::string>>();
  std::sort(sweeper.removed.begin(), sweeper.removed.end());
  return std::optional<std::vector<std::string>>(std::move(sweeper.removed));
}

base::Result<bool> Store::BlobNamedByOtherOwners(std::string_view owner, std::string_view digest) const {
  if (!ValidDigest(digest) || !safeSegment(owner)) return base::Fail(ErrInvalidName);
  std::string_view want = digest.substr(kPrefix.size());
  bool found = false;
  ManifestWalk walk{owner, [&](std::string_view hex) {
                      found = hex == want;
                      return !found;
                    }};
  if (auto err = walk.run(*this)) return base::Fail(err);
  return found;
}

base::Error Store::DeleteBlobFor(std::string_view owner, std::string_view digest) const {
  if (!ValidDigest(digest) || !safeSegment(owner)) return ErrInvalidName;
  std::string path = blobPath(digest);
  auto removeUnlessNamed = [&]() -> base::Error {
    auto named = BlobNamedByOtherOwners(owner, digest);
    if (!named) return base::Wrapf(named.error(), "delete blob: cannot tell which manifests name it, nothing removed");
    if (*named) return ErrBlobInUse;
    return detail::unlinkDurably(path);
  };
  // The blob's exclusive lock holds from before the walk to the removal. A
  // manifest push names its manifest before it checks the blob under the
  // blob's lock: either its check came first and the walk sees its manifest,
  // or it finds the blob gone. A completion that replaces the blob takes the
  // lock too, so the file locked is the one removed.
  auto lk = detail::lockNamed(AT_FDCWD, path, LOCK_EX, false, kDeleteRounds, "blob");
  if (!lk) return lk.error();
  // Gone already, perhaps by an earlier deletion whose directory flush
  // failed: "not found" only once that removal is on stable storage.
  if (lk->outcome == detail::NamedLock::Missing) return detail::goneDurably(path);
  // Held, or not a file that can be opened (a link, no access), which nobody
  // can lock either: the walk alone decides.
  return removeUnlessNamed();
}

}  // namespace store
