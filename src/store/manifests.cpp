// Manifests, their media types, tags and referrer records of one repository.
//
// Layout below the repository directory:
//   manifests/{hex}            the body exactly as pushed
//   manifests/{hex}.mediatype  the media type given at the push, no newline
//   tags/{tag}                 "sha256:{hex}", no newline
//   referrers/{subject hex}/{hex}.json   compact JSON Descriptor
// Every file is replaced whole by an atomic write with bits 0644; nothing is
// cached, each call reads the files anew. A write or a removal is on stable
// storage (file and directory flushed) before it is reported done. A push of
// an image manifest checks each blob it names under the blob's lock, one at
// a time (Store::checkBlobs); nothing else here locks.
#include <fcntl.h>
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

// unlink(2) worded as a removal; ErrNotFound (bare) when the file is missing.
base::Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int e = errno;
  if (e == ENOENT) return ErrNotFound;
  return base::SysError("remove", path, e);
}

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
// digest like every other.
bool isOldTempLeftover(const std::string& dir, std::string_view n) {
  constexpr std::string_view prefix = ".tmp-";
  if (n.size() <= prefix.size() || !n.starts_with(prefix)) return false;
  if (!std::all_of(n.begin() + prefix.size(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  auto content = readFile(dir + "/" + std::string(n));
  return !content || !ValidDigest(base::TrimSpace(*content));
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

// What a push writes, worked out before anything is written.
struct ManifestPlan {
  ManifestInfo info;
  std::string repo, mpath;
  std::string record, recordContent;  // no record when empty
  std::string tag;                     // no tag when empty
};

namespace {

// Rounds of a push that starts over because its repository was deleted (and
// perhaps made anew) under it; each round means another deletion finished.
constexpr int kPushRounds = 50;

// Which of a repository's directories a push found missing, so that a push
// taken back leaves none of them behind.
struct MadeDirs {
  bool owner = false, repo = false;

  static MadeDirs Before(const std::string& repo) {
    struct stat sb;
    MadeDirs m;
    m.repo = ::lstat(repo.c_str(), &sb) != 0;
    m.owner = m.repo && ::lstat(base::DirOf(repo).c_str(), &sb) != 0;
    return m;
  }

  // Removes those directories again while they are empty (a push beside
  // this one may have put something there, and then they stay).
  void TakeBack(const std::string& repoPath, const std::string& subject) const {
    if (!repo) return;
    if (!subject.empty()) ::rmdir(base::DirOf(subject).c_str());
    for (const char* sub : {"/referrers", "/manifests", "/tags", ""}) ::rmdir((repoPath + sub).c_str());
    if (owner) ::rmdir(base::DirOf(repoPath).c_str());
    (void)base::SyncDir(base::DirOf(owner ? base::DirOf(repoPath) : repoPath));
  }
};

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
  if (auto err = checkBlobs(blobs, false)) return base::Fail(err);

  auto plan = planManifest(owner, name, reference, mediaType, body, decoded.envelope);
  if (!plan) return base::Fail(plan.error());
  for (int round = 0; round < kPushRounds; ++round) {
    auto err = writeManifest(*plan, body, blobs);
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

base::Result<ManifestPlan> Store::planManifest(std::string_view owner, std::string_view name,
                                               std::string_view reference, std::string_view mediaType,
                                               std::string_view body, const manifestEnvelope& env) const {
  auto digest = sha256Digest(body);
  if (!digest) return base::Fail(digest.error());
  ManifestPlan p;
  p.info.Digest = *digest;
  p.info.MediaType = std::string(mediaType);
  p.info.Size = static_cast<int64_t>(body.size());
  p.repo = repoDir(owner, name);
  p.mpath = manifestPath(owner, name, *digest);

  // Decoding never fails the push: a body without a usable subject simply
  // records no referrer.
  if (env.Subject && ValidDigest(env.Subject->Digest)) {
    p.info.Subject = env.Subject->Digest;
    Descriptor d;
    d.MediaType = p.info.MediaType;
    d.Digest = p.info.Digest;
    d.Size = p.info.Size;
    d.ArtifactType = referrerArtifactType(env);
    p.record = referrerDir(owner, name, p.info.Subject) + "/" + std::string(hexOf(p.info.Digest)) + ".json";
    p.recordContent = EncodeDescriptor(d, env.Annotations ? &*env.Annotations : nullptr);
  }
  // A digest reference is not compared with the body's digest and writes no tag.
  if (!ValidDigest(reference) && validSegment(reference)) p.tag = tagPath(owner, name, reference);
  return p;
}

// Every file's bytes are written and flushed together. Then the manifest and
// its side file get their names, and only after that are the blobs checked:
// a deletion of a blob holds the blob's exclusive lock from its walk over the
// manifests to the removal, so either the walk sees this manifest or the
// check finds the blob gone, and garbage collection either sees the time
// the check refreshed or has removed the blob before it. A blob found gone
// takes back the manifest, where this push made it, and the push is refused.
// The referrer record and the tag, which name the manifest, come last.
//
// A crash between the naming and the answer leaves the manifest and its side
// file stored untagged, as a crash between the writes always could; no tag or
// record names it, and a retried push that finds its blobs acknowledges it.
base::Error Store::writeManifest(const ManifestPlan& p, std::string_view body,
                                 const std::vector<std::string>& blobs) const {
  const MadeDirs made = MadeDirs::Before(p.repo);
  if (auto err = base::MkdirAll(p.repo + "/manifests", 0755)) return err;
  if (auto err = base::MkdirAll(p.repo + "/tags", 0755)) return err;
  // The repository as found now: a deletion that takes it away after this
  // push named its files makes the push start over.
  base::UniqueFd repo(::open(p.repo.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!repo) return base::SysError("open", p.repo, errno);

  base::StagedFiles files;
  auto manifest = files.Add(p.mpath, body, kRecordPerm);
  if (!manifest) return manifest.error();
  auto side = files.Add(p.mpath + ".mediatype", p.info.MediaType, kRecordPerm);
  if (!side) return side.error();
  std::vector<size_t> later;
  for (const auto& [path, content] : {std::pair{&p.record, &p.recordContent}, std::pair{&p.tag, &p.info.Digest}}) {
    if (path->empty()) continue;
    auto id = files.Add(*path, *content, kRecordPerm);
    if (!id) return id.error();
    later.push_back(*id);
  }
  if (auto err = files.Flush()) return err;

  // Whether this push made the manifest's name (and may take it back).
  auto ours = files.NameIfFree(*manifest);
  if (!ours) return ours.error();
  struct stat own {};
  if (*ours && ::lstat(p.mpath.c_str(), &own) != 0) return base::SysError("stat", p.mpath, errno);
  if (auto err = files.Name(*side)) return err;
  if (auto err = files.SyncNamed()) return err;

  if (auto err = checkBlobs(blobs, true)) {
    files.Discard();
    struct stat now;
    if (*ours && ::lstat(p.mpath.c_str(), &now) == 0 && now.st_ino == own.st_ino && now.st_dev == own.st_dev) {
      ::unlink(p.mpath.c_str());
      ::unlink((p.mpath + ".mediatype").c_str());
      (void)base::SyncDir(base::DirOf(p.mpath));
      made.TakeBack(p.repo, p.record);
    }
    return err;
  }

  for (size_t id : later) {
    if (auto err = files.Name(id)) return err;
  }
  if (auto err = files.SyncNamed()) return err;
  auto same = base::NamesFile(repo.get(), p.repo);
  if (!same) return same.error();
  if (!*same) return base::SysError("open", p.repo, ENOENT);  // deleted meanwhile: start over
  return {};
}

base::Result<std::pair<std::string, ManifestInfo>> Store::GetManifest(std::string_view owner, std::string_view name,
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
  auto body = readFile(mpath);
  if (!body) return base::Fail(body.error());

  ManifestInfo info;
  info.Digest = std::move(digest);
  if (auto mt = readFile(mpath + ".mediatype")) info.MediaType = std::string(base::TrimSpace(*mt));
  info.Size = static_cast<int64_t>(body->size());
  return std::pair{std::move(*body), std::move(info)};
}

base::Error Store::DeleteManifest(std::string_view owner, std::string_view name, std::string_view reference) const {
  if (!safeSegment(owner) || !safeSegment(name)) return ErrInvalidName;
  if (!ValidDigest(reference)) return DeleteTag(owner, name, reference);

  const std::string mpath = manifestPath(owner, name, reference);
  // Drop this manifest's own referrer record first; records of manifests
  // that refer to this one stay.
  std::string recordDir;
  if (auto body = readFile(mpath)) {
    manifestEnvelope env = parseManifestEnvelope(*body);
    if (env.Subject && ValidDigest(env.Subject->Digest)) {
      std::string dir = referrerDir(owner, name, env.Subject->Digest);
      if (!removeFile(dir + "/" + std::string(hexOf(reference)) + ".json")) recordDir = std::move(dir);
    }
  }
  if (auto err = removeFile(mpath)) return err == ErrNotFound ? detail::goneDurably(mpath) : err;
  (void)removeFile(mpath + ".mediatype");
  // The removals are acknowledged only once they are on stable storage: a
  // power loss must not bring the manifest or its record back.
  if (!recordDir.empty()) {
    if (auto err = base::SyncDir(recordDir)) return err;
  }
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
    if (e.isDir || base::IsTempName(e.name) || isOldTempLeftover(dir, e.name)) continue;
    tags.push_back(std::move(e.name));
  }
  std::sort(tags.begin(), tags.end());
  return tags;
}

base::Result<std::vector<Descriptor>> Store::ListReferrers(std::string_view owner, std::string_view name,
                                                           std::string_view subject,
                                                           std::string_view artifactType) const {
  if (!validSegment(owner) || !validSegment(name) || !ValidDigest(subject)) return base::Fail(ErrInvalidName);
  const std::string dir = referrerDir(owner, name, subject);
  auto entries = base::ReadDir(dir);
  if (!entries) {
    if (base::IsNotExist(entries.error())) return std::vector<Descriptor>{};
    return base::Fail(entries.error());
  }
  std::vector<std::string> names;
  for (auto& e : *entries) {
    if (!e.isDir && e.name.size() >= 5 && e.name.ends_with(".json")) names.push_back(std::move(e.name));
  }
  std::sort(names.begin(), names.end());

  std::vector<Descriptor> out;
  for (const auto& n : names) {
    auto content = readFile(dir + "/" + n);
    if (!content) continue;  // removed meanwhile or unreadable: skipped
    auto d = DecodeDescriptor(*content);
    if (!d) continue;  // not a descriptor: skipped
    if (!artifactType.empty() && d->ArtifactType != artifactType) continue;
    out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace store
