// Manifests, their media types, tags and referrer records of one repository.
//
// Layout below the repository directory:
//   manifests/{hex}            the body exactly as pushed
//   manifests/{hex}.mediatype  the media type given at the push, no newline
//   tags/{tag}                 "sha256:{hex}", no newline
//   referrers/{subject hex}/{hex}.json   compact JSON Descriptor
// Every file is replaced whole by an atomic write with bits 0644; nothing is
// locked or cached, each call reads the files anew. A write or a removal is
// on stable storage (file and directory flushed) before it is reported done.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <openssl/evp.h>

#include "base/ascii.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "base/space.hpp"
#include "store/dirs.hpp"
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

std::string stringOf(const boost::json::value* v) {
  if (!v || !v->is_string()) return {};
  return base::ValidUTF8(std::string_view(v->get_string().data(), v->get_string().size()));
}

// Decodes a manifest body as one JSON document; nullopt when it is not one.
// Strings may hold invalid UTF-8 (written out later as U+FFFD), and nesting
// is not limited to the parser's small default depth. Throws only when
// memory runs out.
std::optional<boost::json::value> parseBody(std::string_view body) {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  opt.max_depth = 10000;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec, {}, opt);
  if (ec) return std::nullopt;
  return v;
}

// The media types of image manifests, whose config and layers must be stored
// before the manifest is accepted.
constexpr std::string_view kImageManifestTypes[] = {
    "application/vnd.oci.image.manifest.v1+json",
    "application/vnd.docker.distribution.manifest.v2+json",
};

// Whether a media type names an image manifest; parameters after ";" and
// letter case do not count.
bool isImageManifestType(std::string_view mt) {
  mt = base::TrimSpace(mt.substr(0, mt.find(';')));
  return std::any_of(std::begin(kImageManifestTypes), std::end(kImageManifestTypes),
                     [&](std::string_view t) { return base::EqualFoldASCII(mt, t); });
}

}  // namespace

// ---- records ----

void Descriptor::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.Member("mediaType", MediaType);
  w.Member("digest", Digest);
  w.MemberInt("size", Size);
  if (!ArtifactType.empty()) w.Member("artifactType", ArtifactType);
  if (!Annotations.empty()) w.Key("annotations").StringMap(Annotations);
  w.EndObject();
}

std::string EncodeDescriptor(const Descriptor& d) {
  base::JsonWriter w;
  d.WriteJSON(w);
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

manifestEnvelope parseManifestEnvelope(std::string_view body) {
  std::optional<boost::json::value> doc;
  try {
    doc = parseBody(body);
  } catch (const std::exception&) {
    return {};
  }
  return manifestEnvelopeOf(doc ? &*doc : nullptr);
}

manifestEnvelope manifestEnvelopeOf(const boost::json::value* v) {
  manifestEnvelope env;
  try {
    if (!v || !v->is_object()) return {};
    const boost::json::object& o = v->get_object();

    env.MediaType = stringOf(base::json::Find(o, "mediaType"));
    env.ArtifactType = stringOf(base::json::Find(o, "artifactType"));
    if (const auto* c = base::json::Find(o, "config"); c && c->is_object()) {
      env.Config.MediaType = stringOf(base::json::Find(c->get_object(), "mediaType"));
    }
    if (const auto* s = base::json::Find(o, "subject"); s && s->is_object()) {
      env.Subject = manifestEnvelope::SubjectRef{stringOf(base::json::Find(s->get_object(), "digest"))};
    }
    if (const auto* a = base::json::Find(o, "annotations"); a && a->is_object()) {
      std::map<std::string, std::string> m;
      // Invalid bytes become U+FFFD in keys too: two keys that differ only in
      // such bytes are then one key, as they are once written out.
      for (const auto& kv : a->get_object()) m[base::ValidUTF8(kv.key())] = stringOf(&kv.value());
      env.Annotations = std::move(m);
    }
  } catch (const std::exception&) {
    return {};
  }
  return env;
}

std::string referrerArtifactType(const manifestEnvelope& env) {
  return env.ArtifactType.empty() ? env.Config.MediaType : env.ArtifactType;
}

void forEachDecodedString(std::string_view body, const std::function<bool(std::string_view)>& fn) {
  std::optional<boost::json::value> doc;
  try {
    doc = parseBody(body);
  } catch (const std::exception&) {
    return;
  }
  if (!doc) return;
  auto view = [](const boost::json::string& s) { return std::string_view(s.data(), s.size()); };
  // Depth first with a stack of our own: nesting may be deep.
  std::vector<const boost::json::value*> todo{&*doc};
  while (!todo.empty()) {
    const boost::json::value* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      if (!fn(view(v->get_string()))) return;
    } else if (v->is_array()) {
      for (const auto& e : v->get_array()) todo.push_back(&e);
    } else if (v->is_object()) {
      for (const auto& kv : v->get_object()) {
        if (!fn(std::string_view(kv.key()))) return;
        todo.push_back(&kv.value());
      }
    }
  }
}

base::Result<std::vector<std::string>> requiredBlobs(std::string_view mediaType, std::string_view body) {
  std::optional<boost::json::value> doc;
  try {
    doc = parseBody(body);
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("decode manifest: {}", e.what()));
  }
  return requiredBlobsOf(mediaType, doc ? &*doc : nullptr);
}

base::Result<std::vector<std::string>> requiredBlobsOf(std::string_view mediaType, const boost::json::value* v) {
  std::vector<std::string> out;
  try {
    if (!v || !v->is_object()) return out;
    const boost::json::object& o = v->get_object();
    if (!isImageManifestType(mediaType) && !isImageManifestType(stringOf(base::json::Find(o, "mediaType")))) {
      return out;
    }
    // A descriptor's digest, when it has one that is text; checking the rest
    // of a descriptor's schema is not the store's business.
    auto add = [&](const boost::json::value& d) {
      if (!d.is_object()) return;
      const auto* dg = base::json::Find(d.get_object(), "digest");
      if (dg && dg->is_string()) out.emplace_back(dg->get_string().data(), dg->get_string().size());
    };
    if (const auto* c = base::json::Find(o, "config")) add(*c);
    if (const auto* layers = base::json::Find(o, "layers"); layers && layers->is_array()) {
      for (const auto& l : layers->get_array()) {
        // A non-distributable layer is fetched from its URLs, not from here.
        if (l.is_object()) {
          const auto* urls = base::json::Find(l.get_object(), "urls");
          if (urls && urls->is_array() && !urls->get_array().empty()) continue;
        }
        add(l);
      }
    }
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("decode manifest: {}", e.what()));
  }
  return out;
}

// ---- operations ----

base::Result<ManifestInfo> Store::PutManifest(std::string_view owner, std::string_view name,
                                              std::string_view reference, std::string_view mediaType,
                                              std::string_view body) const {
  if (!validSegment(owner) || !validSegment(name)) return base::Fail(ErrInvalidName);

  // The body is decoded once, for its blobs and for its envelope.
  std::optional<boost::json::value> doc;
  try {
    doc = parseBody(body);
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("decode manifest: {}", e.what()));
  }
  const boost::json::value* decoded = doc ? &*doc : nullptr;

  // An image manifest is accepted only while its blobs are stored, and they
  // stay held (no deletion or collection removes them) until the manifest is
  // in place, when a deletion's walk sees it.
  auto required = requiredBlobsOf(mediaType, decoded);
  if (!required) return base::Fail(required.error());
  auto held = holdBlobs(std::move(*required));
  if (!held) return base::Fail(held.error());

  auto digest = sha256Digest(body);
  if (!digest) return base::Fail(digest.error());

  const std::string repo = repoDir(owner, name);
  if (auto err = base::MkdirAll(repo + "/manifests", 0755)) return base::Fail(err);
  if (auto err = base::MkdirAll(repo + "/tags", 0755)) return base::Fail(err);

  ManifestInfo info;
  info.Digest = *digest;
  info.MediaType = std::string(mediaType);
  info.Size = static_cast<int64_t>(body.size());

  // Decoding never fails the push: a body without a usable subject simply
  // records no referrer.
  manifestEnvelope env = manifestEnvelopeOf(decoded);
  std::string record, recordContent;
  if (env.Subject && ValidDigest(env.Subject->Digest)) {
    info.Subject = env.Subject->Digest;
    Descriptor d;
    d.MediaType = info.MediaType;
    d.Digest = info.Digest;
    d.Size = info.Size;
    d.ArtifactType = referrerArtifactType(env);
    if (env.Annotations) d.Annotations = *env.Annotations;
    record = referrerDir(owner, name, info.Subject) + "/" + std::string(hexOf(info.Digest)) + ".json";
    recordContent = EncodeDescriptor(d);
  }
  // A digest reference is not compared with the body's digest and writes no
  // tag; a malformed one leaves the manifest stored untagged.
  const bool tagged = !ValidDigest(reference) && validSegment(reference);

  // Every file's bytes are written and flushed together; then the body and
  // its side file get their names and their directory is flushed, and only
  // then do the referrer record and the tag, which name the manifest, get
  // theirs.
  const std::string mpath = manifestPath(owner, name, *digest);
  base::StagedFiles files;
  if (auto err = files.Add(mpath, body, kRecordPerm)) return base::Fail(err);
  if (auto err = files.Add(mpath + ".mediatype", mediaType, kRecordPerm)) return base::Fail(err);
  if (!record.empty()) {
    if (auto err = files.Add(record, recordContent, kRecordPerm)) return base::Fail(err);
  }
  if (tagged) {
    if (auto err = files.Add(tagPath(owner, name, reference), info.Digest, kRecordPerm)) return base::Fail(err);
  }
  if (auto err = files.Flush()) return base::Fail(err);
  if (auto err = files.Commit(2)) return base::Fail(err);
  if (auto err = files.Commit(2)) return base::Fail(err);

  if (ValidDigest(reference) || tagged) return info;
  return base::Fail(ErrInvalidName);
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
