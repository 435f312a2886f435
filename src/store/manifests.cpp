// Manifests, their media types, tags and referrer records of one repository.
//
// Layout below the repository directory:
//   manifests/{hex}            the body exactly as pushed (0600 until a push
//                              confirms it, store/locks.hpp)
//   manifests/{hex}.mediatype  the media type given at the push, no newline
//   tags/{tag}                 "sha256:{hex}", no newline
//   referrers/{subject hex}/{hex}.json   compact JSON Descriptor
// Every file is replaced whole by an atomic write with bits 0644; nothing is
// cached, each call reads the files anew. A write or a removal is on stable
// storage (file and directory flushed) before it is reported done. A push
// holds its manifest file's lock, and checks the blobs it names under theirs,
// and a deletion by digest removes the manifest under its lock, as
// store/locks.hpp sets out; nothing else here locks.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <openssl/evp.h>

#include "base/ascii.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "base/space.hpp"
#include "store/dirs.hpp"
#include "store/image_manifest.hpp"
#include "store/locks.hpp"
#include "store/store.hpp"

namespace store {

namespace {

constexpr unsigned kRecordPerm = 0644;

// "sha256:" and the lowercase hex SHA-256 of the bytes, hashed in one piece.
base::Result<std::string> sha256Digest(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    return base::Fail(base::Error::New("sha256: digest computation failed"));
  }
  return "sha256:" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string_view hexOf(std::string_view digest) { return digest.substr(7); }

// ".tmp-" and decimal digits: how an earlier version named its temporary
// files. Such a file left behind by an interrupted write holds a digest cut
// short or nothing, and is no tag; a tag of that name, written whole, holds a
// digest like every other. One removed meanwhile is no tag either; one that
// cannot be read is the reader's failure, not an answer.
base::Result<bool> isOldTempLeftover(const std::string& dir, std::string_view n) {
  constexpr std::string_view prefix = ".tmp-";
  if (n.size() <= prefix.size() || !n.starts_with(prefix)) return false;
  if (!std::all_of(n.begin() + prefix.size(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  auto content = readFile(dir + "/" + std::string(n));
  if (!content) {
    if (base::Is(content.error(), ErrNotFound)) return true;
    return base::Fail(content.error());
  }
  return !ValidDigest(base::TrimSpace(*content));
}

bool validSegment(std::string_view s) { return ValidName(s) && safeSegment(s); }

}  // namespace

// ---- records ----

void Descriptor::WriteJSON(base::JsonWriter& w, const ManifestAnnotations* annotations) const {
  w.BeginObject();
  w.Member("mediaType", MediaType);
  w.Member("digest", Digest);
  w.MemberInt("size", Size);
  if (!ArtifactType.empty()) w.Member("artifactType", ArtifactType);
  if (annotations && !annotations->empty()) {
    annotations->WriteJSON(w.Key("annotations"));
  } else if (!annotations && !Annotations.empty()) {
    w.Key("annotations").StringMap(Annotations);
  }
  w.EndObject();
}

std::string EncodeDescriptor(const Descriptor& d, const ManifestAnnotations* annotations) {
  base::JsonWriter w;
  if (annotations) w.Reserve(annotations->JSONSizeHint() + 512);
  d.WriteJSON(w, annotations);
  return w.take();
}

base::Result<Descriptor> DecodeDescriptor(std::string_view text) {
  try {
    auto v = base::json::Parse(text);
    if (!v) return base::Fail(v.error());
    auto obj = base::json::AsObject(*v, "store.Descriptor");
    if (!obj) return base::Fail(obj.error());
    const boost::json::object& o = **obj;
    constexpr std::string_view what = "Descriptor";
    Descriptor d;
    if (auto err = base::json::GetString(o, what, "mediaType", d.MediaType)) return base::Fail(err);
    if (auto err = base::json::GetString(o, what, "digest", d.Digest)) return base::Fail(err);
    if (auto err = base::json::GetInt(o, what, "size", d.Size)) return base::Fail(err);
    if (auto err = base::json::GetString(o, what, "artifactType", d.ArtifactType)) return base::Fail(err);
    if (auto err = base::json::GetStringMap(o, what, "annotations", d.Annotations)) return base::Fail(err);
    return d;
  } catch (const std::exception& e) {
    return base::Fail(base::Error::New(e.what()));
  }
}

std::string referrerArtifactType(const manifestEnvelope& env) {
  return env.ArtifactType.empty() ? env.Config.MediaType : env.ArtifactType;
}

// ---- operations ----

namespace {

// Rounds of a push that starts over because its repository was deleted (and
// perhaps made anew) under it; each round means another deletion finished.
constexpr int kPushRounds = 50;
// Rounds of a push that names its manifest again because the file it held
// was removed (a deletion, or the take-back of a push that made it); each
// round means another removal finished.
constexpr int kNamingRounds = 50;
// The bits of a manifest file that no push has confirmed yet (see the lock
// protocol in store/locks.hpp); a confirmed one has kRecordPerm.
constexpr unsigned kPendingPerm = 0600;

// What a push writes, worked out before anything is written.
struct ManifestPlan {
  ManifestInfo info;
  std::string repo, mpath;
  std::string record, recordContent;  // no record when empty
  std::string tag;                     // no tag when empty
  // The directories below the repository that the push makes (the manifests'
  // and the tags'), and those it may make for its record, deepest first.
  std::vector<std::string> made, mayMake;
};

base::Result<ManifestPlan> planManifest(const Store& st, std::string_view owner, std::string_view name,
                                        std::string_view reference, std::string_view mediaType,
                                        std::string_view body, const manifestEnvelope& env) {
  auto digest = sha256Digest(body);
  if (!digest) return base::Fail(digest.error());
  ManifestPlan p;
  p.info.Digest = *digest;
  p.info.MediaType = std::string(mediaType);
  p.info.Size = static_cast<int64_t>(body.size());
  p.repo = st.repoDir(owner, name);
  p.mpath = st.manifestPath(owner, name, *digest);
  p.made = {base::DirOf(p.mpath), base::DirOf(st.tagPath(owner, name, "tag"))};

  // Decoding never fails the push: a body without a usable subject simply
  // records no referrer.
  if (env.Subject && ValidDigest(env.Subject->Digest)) {
    p.info.Subject = env.Subject->Digest;
    Descriptor d;
    d.MediaType = p.info.MediaType;
    d.Digest = p.info.Digest;
    d.Size = p.info.Size;
    d.ArtifactType = referrerArtifactType(env);
    const std::string dir = st.referrerDir(owner, name, p.info.Subject);
    p.record = dir + "/" + std::string(hexOf(p.info.Digest)) + ".json";
    p.recordContent = EncodeDescriptor(d, env.Annotations ? &*env.Annotations : nullptr);
    p.mayMake = {dir, base::DirOf(dir)};
  }
  // A digest reference is not compared with the body's digest and writes no tag.
  if (!ValidDigest(reference) && validSegment(reference)) p.tag = st.tagPath(owner, name, reference);
  return p;
}

// Which of a repository's directories a push found missing, so that a push
// taken back leaves none of them behind.
struct MadeDirs {
  bool owner = false, repo = false;

  static MadeDirs Before(const ManifestPlan& p) {
    struct stat sb;
    MadeDirs m;
    m.repo = ::lstat(p.repo.c_str(), &sb) != 0;
    m.owner = m.repo && ::lstat(base::DirOf(p.repo).c_str(), &sb) != 0;
    return m;
  }

  // Removes those directories again while they are empty (a push beside
  // this one may have put something there, and then they stay).
  void TakeBack(const ManifestPlan& p) const {
    if (!repo) return;
    for (const auto* dirs : {&p.mayMake, &p.made}) {
      for (const auto& d : *dirs) ::rmdir(d.c_str());
    }
    ::rmdir(p.repo.c_str());
    if (owner) ::rmdir(base::DirOf(p.repo).c_str());
    (void)base::SyncDir(base::DirOf(owner ? base::DirOf(p.repo) : p.repo));
  }
};

bool pending(const struct stat& sb) { return (sb.st_mode & 07777) == kPendingPerm; }

// Opens the manifests' directory `path` (relative to `dir`, or AT_FDCWD),
// the gate of its manifests' locks (store/locks.hpp): for reading, which
// flock needs, else, where it may not be read, for the lookups alone (a gate
// that holds nobody up).
int openManifestsDir(int dir, const std::string& path) {
  int fd = ::openat(dir, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = ::openat(dir, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

// A push's hold on the manifest file: its descriptor, open and shared-locked
// from before the blob check until the push has named everything that
// refers to the manifest, and the directory that held it then.
struct HeldManifest {
  base::UniqueFd fd;
  base::UniqueFd dir;  // the manifests' directory, opened before the naming;
                       // also the gate of its manifests' locks
  std::string name;    // the file's name in `dir`
  struct stat st {};   // as locked
  bool ours = false;   // this push made the name
};

// The repository as found when the push began: ENOENT (start over) once a
// deletion took it away.
base::Error repoStill(int repo, const ManifestPlan& p) {
  auto same = base::NamesFile(repo, p.repo);
  if (!same) return same.error();
  if (!*same) return base::SysError("open", p.repo, ENOENT);
  return {};
}

// A fresh flushed copy of the manifest, for a push whose manifest file is
// gone (its staged copy was used up or found the name taken); none once the
// repository itself is gone.
base::Result<size_t> stageAgain(base::StagedFiles& files, const ManifestPlan& p, std::string_view body, int repo) {
  if (auto err = repoStill(repo, p)) return base::Fail(err);
  auto copy = files.Add(p.mpath, body, kPendingPerm);
  if (!copy) return copy;
  if (auto err = files.Flush()) return base::Fail(err);
  return copy;
}

// Names the manifest from the staged copy `copy` unless a file holds its
// name already, then holds whichever file the name leads to; nothing when
// the name is found gone before it is locked (to be named again).
// The file is looked up in the directory opened before the naming: one that
// a deletion of the repository moves aside meanwhile stays the one held and
// checked, and is never confused with a new one made at the same path. That
// directory is the gate passed before each wait for the shared lock
// (store/locks.hpp).
base::Result<std::optional<HeldManifest>> holdManifest(base::StagedFiles& files, size_t copy, const ManifestPlan& p) {
  HeldManifest held;
  const std::string dirPath = base::DirOf(p.mpath);
  held.dir.reset(openManifestsDir(AT_FDCWD, dirPath));
  if (!held.dir) return base::Fail(base::SysError("open", dirPath, errno));
  held.name = p.mpath.substr(dirPath.size() + 1);
  auto ours = files.NameIfFree(copy);
  if (!ours) return base::Fail(ours.error());
  auto lk = detail::lockNamed(held.dir.get(), held.name, LOCK_SH, false, kNamingRounds, "manifest", held.dir.get());
  if (!lk) return base::Fail(lk.error());
  if (lk->outcome == detail::NamedLock::Unlockable) return base::Fail(base::SysError("open", p.mpath, lk->errnum));
  if (lk->outcome == detail::NamedLock::Missing) return std::optional<HeldManifest>();
  held.fd = std::move(lk->fd);
  held.st = lk->st;
  held.ours = *ours;
  return std::optional<HeldManifest>(std::move(held));
}

// A refused push removes the manifest file it made, but only while nobody
// has confirmed it: every push that is about to acknowledge it holds its
// shared lock until it is confirmed, and a confirmed file is never removed.
// The lock is let go before the exclusive one is waited for, so two pushes
// taking back at once never wait for each other; no blob lock is held here.
// Like a deletion by digest, it holds the gate (the manifests' directory)
// while it waits, so that pushes coming after it do not keep it waiting.
// The check and the removal both go through the directory held since the
// naming, so the name removed is the one checked (a deletion of the manifest
// waits for the same lock), even where the repository was moved aside and
// made anew meanwhile; directories are taken back only while that directory
// is still the one at its path.
void takeBack(HeldManifest& held, const ManifestPlan& p, const MadeDirs& made) {
  detail::flockFd(held.fd.get(), LOCK_UN);
  const bool gated = detail::flockFd(held.dir.get(), LOCK_EX) == 0;
  const int locked = detail::flockFd(held.fd.get(), LOCK_EX);
  if (gated) detail::flockFd(held.dir.get(), LOCK_UN);
  if (locked != 0) return;
  struct stat now;
  auto same = base::NamesFile(held.fd.get(), held.name, held.dir.get(), AT_SYMLINK_NOFOLLOW, &now);
  if (!same || !*same || !pending(now)) return;
  if (::unlinkat(held.dir.get(), held.name.c_str(), 0) != 0) return;
  held.fd.reset();
  auto here = base::NamesFile(held.dir.get(), base::DirOf(p.mpath));
  if (!here || !*here) return;
  (void)base::SyncDir(base::DirOf(p.mpath));
  made.TakeBack(p);
}

// Names the manifest (from the staged copy `copy`) unless it is there,
// holds it, checks its blobs and confirms it; the hold is returned, its
// shared lock still taken. Refused: the manifest is taken back where this push made it
// and nobody confirmed it, and nothing else staged gets a name. A manifest
// removed during the check (a deletion of it or of its repository) is named
// again, and checked again.
base::Result<HeldManifest> confirmManifest(const Store& st, base::StagedFiles& files, size_t copy,
                                           const ManifestPlan& p, std::string_view body,
                                           const std::vector<std::string>& blobs, int repo, const MadeDirs& made) {
  for (int round = 0; round < kNamingRounds; ++round) {
    if (round > 0) {
      auto again = stageAgain(files, p, body, repo);
      if (!again) return base::Fail(again.error());
      copy = *again;
    }
    auto hold = holdManifest(files, copy, p);
    if (!hold) return base::Fail(hold.error());
    if (!*hold) continue;
    HeldManifest& held = **hold;
    if (auto err = st.ConfirmBlobs(blobs)) {
      files.Discard();
      if (held.ours) takeBack(held, p, made);
      return base::Fail(err);
    }
    if (pending(held.st) && ::fchmod(held.fd.get(), kRecordPerm) != 0) {
      return base::Fail(base::SysError("chmod", p.mpath, errno));
    }
    auto same = base::NamesFile(held.fd.get(), held.name, held.dir.get(), AT_SYMLINK_NOFOLLOW);
    if (!same) return base::Fail(same.error());
    if (*same) return std::move(held);
  }
  return base::Fail(base::Errorf("put manifest {}: the manifest kept being removed", p.mpath));
}

// One round of a push; ENOENT when the repository was deleted under it.
//
// Every file's bytes are written and flushed together, the manifest's with
// the pending bits. The manifest is named unless it is there already, and
// held (store/locks.hpp) while its blobs are checked, and, once they are
// found, confirmed; still held, the side file, the referrer record and the
// tag get their names, and one round of directory flushes makes them all
// durable.
// A refused push names nothing but the manifest, and takes that back unless
// another push confirmed it.
//
// A crash between the naming and the answer leaves the manifest stored
// untagged, as a crash between the writes always could; no tag or record
// names it, and a retried push that finds its blobs acknowledges it.
base::Error writeManifest(const Store& st, const ManifestPlan& p, std::string_view body,
                          const std::vector<std::string>& blobs) {
  const MadeDirs made = MadeDirs::Before(p);
  for (const auto& d : p.made) {
    if (auto err = base::MkdirAll(d, 0755)) return err;
  }
  // The repository as found now: a deletion that takes it away after this
  // push named its files makes the push start over.
  base::UniqueFd repo(::open(p.repo.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!repo) return base::SysError("open", p.repo, errno);

  base::StagedFiles files;
  auto manifest = files.Add(p.mpath, body, kPendingPerm);
  if (!manifest) return manifest.error();
  const std::string side = p.mpath + ".mediatype";
  std::vector<size_t> later;
  for (const auto& [path, content] :
       {std::pair{&side, &p.info.MediaType}, std::pair{&p.record, &p.recordContent}, std::pair{&p.tag, &p.info.Digest}}) {
    if (path->empty()) continue;
    auto id = files.Add(*path, *content, kRecordPerm);
    if (!id) return id.error();
    later.push_back(*id);
  }
  if (auto err = files.Flush()) return err;

  auto held = confirmManifest(st, files, *manifest, p, body, blobs, repo.get(), made);
  if (!held) return held.error();
  // One round of directory flushes covers every name: the manifest's
  // directory is flushed first, and a journaling file system commits the
  // names in the order they were made, so no tag or record outlives a crash
  // without the manifest it names. A tag that names another manifest now is
  // not trusted to that order, though: it is re-pointed only once this
  // manifest's names are durable, so that a crash (or a failed flush) on any
  // file system leaves it naming the manifest it named.
  struct stat sb;
  const bool repoint = !p.tag.empty() && ::lstat(p.tag.c_str(), &sb) == 0;
  for (size_t i = 0; i < later.size(); ++i) {
    if (auto err = files.Name(later[i])) return err;
    if (i == 0 && repoint) {
      if (auto err = files.SyncNamed()) return err;
    }
  }
  // Every name that refers to the manifest is made: a deletion of it that
  // waited for the lock removes them all, and flushes its removals itself,
  // so it need not wait for this flush too.
  held->fd.reset();
  if (auto err = files.SyncNamed()) return err;
  return repoStill(repo.get(), p);
}

}  // namespace

base::Result<ManifestInfo> Store::PutManifest(std::string_view owner, std::string_view name,
                                              std::string_view reference, std::string_view mediaType,
                                              std::string_view body) const {
  if (!validSegment(owner) || !validSegment(name)) return base::Fail(ErrInvalidName);

  // The body is decoded once, for its blobs and for its envelope.
  manifestBody decoded;
  try {
    decoded = decodeManifestBody(body);
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("decode manifest: {}", e.what()));
  }

  // An image manifest must read alike for every reader, and its blobs must
  // be stored.
  auto image = checkImageManifest(mediaType, body, decoded.json);
  if (!image) return base::Fail(image.error());
  std::vector<std::string> blobs = std::move(image->blobs);
  std::sort(blobs.begin(), blobs.end());
  blobs.erase(std::unique(blobs.begin(), blobs.end()), blobs.end());
  // A push that names a blob plainly missing is refused before it writes
  // anything; the check that decides comes once the manifest is named.
  if (auto err = glanceAtBlobs(blobs)) return base::Fail(err);

  auto plan = planManifest(*this, owner, name, reference, mediaType, body, decoded.envelope);
  if (!plan) return base::Fail(plan.error());
  for (int round = 0; round < kPushRounds; ++round) {
    auto err = writeManifest(*this, *plan, body, blobs);
    // A name missing under the repository: it was deleted meanwhile. The
    // push starts over in the repository made anew.
    if (err && err.errnum() == ENOENT) continue;
    if (err) return base::Fail(err);
    // A digest reference writes no tag; a malformed one leaves the manifest
    // stored untagged.
    if (!plan->tag.empty() || ValidDigest(reference)) return std::move(plan->info);
    return base::Fail(ErrInvalidName);
  }
  return base::Fail(base::Errorf("put manifest {}: the repository kept being deleted", plan->mpath));
}

base::Result<ManifestFile> Store::OpenManifest(std::string_view owner, std::string_view name,
                                              std::string_view reference) const {
  if (!validSegment(owner) || !validSegment(name)) return base::Fail(ErrInvalidName);

  std::string digest;
  if (ValidDigest(reference)) {
    digest = std::string(reference);
  } else if (validSegment(reference)) {
    auto content = readFile(tagPath(owner, name, reference));
    if (!content) return base::Fail(content.error());
    std::string_view d = base::TrimSpace(*content);
    if (!ValidDigest(d)) return base::Fail(ErrNotFound);
    digest = std::string(d);
  } else {
    return base::Fail(ErrInvalidName);
  }

  const std::string mpath = manifestPath(owner, name, digest);
  // Not blocking: something other than a file at the name (a FIFO) must not
  // hold the request up; it is refused below like a directory.
  ManifestFile f;
  f.fd.reset(::open(mpath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!f.fd) {
    int e = errno;
    if (e == ENOENT) return base::Fail(ErrNotFound);
    return base::Fail(base::SysError("open", mpath, e));
  }
  struct stat sb;
  if (::fstat(f.fd.get(), &sb) != 0) return base::Fail(base::SysError("stat", mpath, errno));
  if (!S_ISREG(sb.st_mode)) return base::Fail(base::SysError("read", mpath, S_ISDIR(sb.st_mode) ? EISDIR : EINVAL));

  f.info.Digest = std::move(digest);
  // A side file not there (yet: a fetch beside the first push) is no media
  // type, and the default is served. One that cannot be read fails the
  // fetch: serving the default in its place would tell the client the
  // manifest is of another kind.
  auto mt = readFile(mpath + ".mediatype");
  if (mt) {
    f.info.MediaType = std::string(base::TrimSpace(*mt));
  } else if (!base::Is(mt.error(), ErrNotFound) && mt.error().errnum() != EISDIR) {
    return base::Fail(mt.error());
  } else if (struct stat now; ::fstat(f.fd.get(), &now) == 0 && (now.st_nlink == 0 || pending(now))) {
    // No side file because the manifest was deleted since it was opened, or
    // because its push has not confirmed it (and may take it back): it is
    // not stored, rather than stored under the default type.
    return base::Fail(ErrNotFound);
  }
  f.info.Size = static_cast<int64_t>(sb.st_size);
  return f;
}

base::Result<std::pair<std::string, ManifestInfo>> Store::GetManifest(std::string_view owner, std::string_view name,
                                                                      std::string_view reference) const {
  auto f = OpenManifest(owner, name, reference);
  if (!f) return base::Fail(f.error());
  const std::string mpath = manifestPath(owner, name, f->info.Digest);
  auto body = base::ReadFd(f->fd.release(), mpath);
  if (!body) return base::Fail(body.error());
  // What was read is what is returned, whatever the file's size said.
  f->info.Size = static_cast<int64_t>(body->size());
  return std::pair{std::move(*body), std::move(f->info)};
}

base::Error Store::DeleteManifest(std::string_view owner, std::string_view name, std::string_view reference) const {
  if (!safeSegment(owner) || !safeSegment(name)) return ErrInvalidName;
  if (!ValidDigest(reference)) return DeleteTag(owner, name, reference);

  const std::string mpath = manifestPath(owner, name, reference);
  const std::string repoPath = repoDir(owner, name);
  // Everything is looked up in the repository as opened here: one moved
  // aside by its deletion meanwhile is never confused with a new one.
  base::UniqueFd repo(::open(repoPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!repo) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return detail::goneDurably(mpath);
    return base::SysError("open", repoPath, e);
  }
  const std::string rel = mpath.substr(repoPath.size() + 1);
  const std::string dirRel = base::DirOf(rel), file = rel.substr(dirRel.size() + 1);
  // The manifests' directory of that repository: the gate, held exclusively
  // while the manifest's lock is waited for, so that no push enters after
  // this deletion (store/locks.hpp); the manifest is looked up in it.
  base::UniqueFd gate(openManifestsDir(repo.get(), dirRel));
  if (!gate) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return detail::goneDurably(mpath);
    return base::SysError("open", base::DirOf(mpath), e);
  }
  // Removed under the manifest's exclusive lock (store/locks.hpp): a push
  // that holds it shared has either named everything that refers to the
  // manifest, which goes with it, or not yet, and then finds it gone.
  const bool gated = detail::flockFd(gate.get(), LOCK_EX) == 0;
  auto lk = detail::lockNamed(gate.get(), file, LOCK_EX, false, kNamingRounds, "manifest");
  if (gated) detail::flockFd(gate.get(), LOCK_UN);
  if (!lk) return lk.error();
  if (lk->outcome == detail::NamedLock::Missing) return detail::goneDurably(mpath);
  if (lk->outcome == detail::NamedLock::Unlockable) return base::SysError("open", mpath, lk->errnum);
  // Drop this manifest's own referrer record first; records of manifests
  // that refer to this one stay. A manifest that cannot be read or decoded
  // for want of descriptors or memory, or a record that cannot be removed,
  // fails the deletion before the manifest is removed: acknowledging it
  // would leave a record that lists a manifest that is gone, and that no
  // later deletion would find. For the same reason the record's removal is
  // on stable storage before the manifest goes: a deletion retried after a
  // failed flush still finds the manifest, and flushes again.
  // Only its subject is wanted: read through a buffer, whatever its size.
  base::Result<manifestEnvelope> read;
  try {
    read = readManifestEnvelope(lk->fd.get(), mpath);
  } catch (const std::exception& e) {
    return base::Errorf("delete manifest {}: decode: {}", mpath, e.what());
  }
  if (!read) return read.error();
  const manifestEnvelope& env = *read;
  if (env.Subject && ValidDigest(env.Subject->Digest)) {
    const std::string dir = referrerDir(owner, name, env.Subject->Digest);
    const std::string record = dir + "/" + std::string(hexOf(reference)) + ".json";
    if (::unlinkat(repo.get(), record.substr(repoPath.size() + 1).c_str(), 0) != 0) {
      int e = errno;
      // Removed already (by a deletion that failed after it), or no record
      // at all at the name (the listing passes over what is not a file).
      if (e != ENOENT && e != ENOTDIR && e != EISDIR) return base::SysError("remove", record, e);
    }
    if (auto err = base::SyncDir(dir); err && !base::IsNotExist(err)) return err;
  }
  if (::unlinkat(gate.get(), file.c_str(), 0) != 0) {
    int e = errno;
    return e == ENOENT ? detail::goneDurably(mpath) : base::SysError("remove", mpath, e);
  }
  (void)::unlinkat(gate.get(), (file + ".mediatype").c_str(), 0);
  lk->fd.reset();
  // The removal is acknowledged only once it is on stable storage: a power
  // loss must not bring the manifest back.
  return base::SyncDir(base::DirOf(mpath));
}

base::Error Store::DeleteTag(std::string_view owner, std::string_view name, std::string_view tag) const {
  if (!safeSegment(owner) || !safeSegment(name) || !safeSegment(tag)) return ErrInvalidName;
  return detail::unlinkDurably(tagPath(owner, name, tag));
}

base::Result<std::vector<std::string>> Store::ListTags(std::string_view owner, std::string_view name) const {
  if (!safeSegment(owner) || !safeSegment(name)) return base::Fail(ErrInvalidName);
  const std::string dir = repoDir(owner, name) + "/tags";
  auto entries = base::ReadDir(dir);
  if (!entries) {
    if (base::IsNotExist(entries.error())) return std::vector<std::string>{};
    return base::Fail(entries.error());
  }
  std::vector<std::string> tags;
  for (auto& e : *entries) {
    // A tag write under way (or one whose rename failed) leaves a temporary
    // file beside the tags; it is not a tag.
    if (e.isDir || base::IsTempName(e.name)) continue;
    auto leftover = isOldTempLeftover(dir, e.name);
    if (!leftover) return base::Fail(leftover.error());
    if (*leftover) continue;
    tags.push_back(std::move(e.name));
  }
  std::sort(tags.begin(), tags.end());
  return tags;
}

}  // namespace store
