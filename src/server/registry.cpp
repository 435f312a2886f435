// Distribution API: the catalogue, tag lists, manifest fetch, push and
// removal, and the referrers query.
//
// Manifests, tags and referrer records belong to one repository, so every
// handler but the catalogue takes the repository from the path first. No
// request header but "Content-Type" (of a push) is read: a manifest is always
// served under the media type stored with it.
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/spill.hpp"
#include "server/server.hpp"
#include "store/store.hpp"

namespace server {

namespace {

constexpr std::string_view kDefaultManifestType = "application/vnd.oci.image.manifest.v1+json";
constexpr std::string_view kIndexType = "application/vnd.oci.image.index.v1+json";
// A pushed manifest is read whole into memory, never more than this.
constexpr size_t kMaxManifestBytes = 16 * 1024 * 1024;

// A referrers index up to this size is built in memory; a larger one in a
// file of its own.
constexpr size_t kReferrersInMemory = 256 << 10;

// A missing manifest or tag is 404 "MANIFEST_UNKNOWN"; any other failure of
// the store is 500 "UNSUPPORTED".
void writeManifestError(ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, store::ErrNotFound)) {
    writeError(w, 404, "MANIFEST_UNKNOWN", "manifest not found");
  } else {
    writeError(w, 500, "UNSUPPORTED", err.message());
  }
}

}  // namespace

std::string Server::ociReferrersIndex::Encode() const {
  base::JsonWriter j;
  j.BeginObject();
  j.MemberInt("schemaVersion", SchemaVersion);
  j.Member("mediaType", MediaType);
  j.Key("manifests").BeginArray();
  for (const auto& d : Manifests) d.WriteJSON(j);
  j.EndArray();
  j.EndObject();
  return j.take();
}

void Server::handleCatalog(ResponseWriter& w, Request& r) {
  auto repos = cfg_.Store->ListRepos();
  if (!repos) {
    writeError(w, 500, "UNSUPPORTED", repos.error().message());
    return;
  }
  auto owner = ownerFromContext(r);
  std::vector<std::string> kept;
  if (*repos) {
    for (const auto& path : **repos) {
      auto parts = store::ParseRepo(path);
      if (!parts) continue;
      if (store::Owner::CanPull(owner.get(), parts->first, parts->second)) kept.push_back(path);
    }
  }
  base::JsonWriter j;
  j.BeginObject().Key("repositories").StringList(kept).EndObject();
  writeJSON(w, 200, j.str());
}

void Server::handleTagsList(ResponseWriter& w, Request& r) {
  auto rp = repoParts(w, r);
  if (!rp.ok) return;
  auto tags = cfg_.Store->ListTags(rp.owner, rp.name);
  if (!tags) {
    writeError(w, 500, "UNSUPPORTED", tags.error().message());
    return;
  }
  base::JsonWriter j;
  j.BeginObject();
  j.Member("name", rp.owner + "/" + rp.name);
  j.Key("tags").StringList(*tags);
  j.EndObject();
  writeJSON(w, 200, j.str());
}

void Server::handleManifestGet(ResponseWriter& w, Request& r) {
  auto rp = repoParts(w, r);
  if (!rp.ok) return;
  // The manifest goes out from its file, as a blob does: a reply costs a
  // buffer, not the manifest's size, however many are sent at once; a HEAD
  // reads nothing of it.
  auto m = cfg_.Store->OpenManifest(rp.owner, rp.name, r.PathValue("ref"));
  if (!m) {
    writeManifestError(w, m.error());
    return;
  }
  const store::ManifestInfo& info = m->info;
  auto& h = w.Header();
  h.Set("Content-Type", info.MediaType.empty() ? kDefaultManifestType : std::string_view(info.MediaType));
  h.Set("Docker-Content-Digest", info.Digest);
  h.Set("Content-Length", std::to_string(info.Size));
  w.WriteHeader(200);
  if (r.method == "HEAD") return;
  // A failed copy ends the reply where it stopped; nobody is left to tell.
  (void)w.SendFile(m->fd.get(), 0, info.Size);
}

void Server::handleManifestPut(ResponseWriter& w, Request& r) {
  auto rp = repoParts(w, r);
  if (!rp.ok) return;
  std::string mediaType = r.header.Get("Content-Type");
  if (mediaType.empty()) mediaType = kDefaultManifestType;

  bool tooLong = false;
  auto body = r.ReadAll(kMaxManifestBytes, &tooLong);
  if (!body) {
    writeError(w, 400, "MANIFEST_INVALID", body.error().message());
    return;
  }
  if (tooLong) {
    writeError(w, 400, "MANIFEST_INVALID", fmt::format("manifest body exceeds {} bytes", kMaxManifestBytes));
    return;
  }

  auto info = cfg_.Store->PutManifest(rp.owner, rp.name, r.PathValue("ref"), mediaType, *body);
  if (!info) {
    if (base::Is(info.error(), store::ErrInvalidName)) {
      writeError(w, 400, "NAME_INVALID", info.error().message());
    } else if (base::Is(info.error(), store::ErrManifestInvalid)) {
      // Pushed as an image manifest, but not one that every client reads alike.
      writeError(w, 400, "MANIFEST_INVALID", info.error().message());
    } else if (base::Is(info.error(), store::ErrManifestBlobUnknown)) {
      // An image manifest whose config or a layer is not stored: the client
      // uploads the blob and pushes again.
      writeError(w, 400, "MANIFEST_BLOB_UNKNOWN", info.error().message());
    } else {
      // The store failed (a disk error, a repository deleted under every
      // round of the push): the server's fault, not the manifest's.
      writeError(w, 500, "UNSUPPORTED", info.error().message());
    }
    return;
  }
  auto& h = w.Header();
  h.Set("Location", fmt::format("/v2/{}/{}/manifests/{}", rp.owner, rp.name, info->Digest));
  h.Set("Docker-Content-Digest", info->Digest);
  if (!info->Subject.empty()) h.Set("OCI-Subject", info->Subject);
  w.WriteHeader(201);
}

void Server::handleManifestDelete(ResponseWriter& w, Request& r) {
  auto rp = repoParts(w, r);
  if (!rp.ok) return;
  if (auto err = cfg_.Store->DeleteManifest(rp.owner, rp.name, r.PathValue("ref"))) {
    writeManifestError(w, err);
    return;
  }
  w.WriteHeader(202);
}

void Server::handleReferrers(ResponseWriter& w, Request& r) {
  auto rp = repoParts(w, r);
  if (!rp.ok) return;
  std::string subject = r.PathValue("digest");
  if (!store::ValidDigest(subject)) {
    writeError(w, 400, "DIGEST_INVALID", "invalid digest");
    return;
  }
  std::string filter = r.Query("artifactType");
  // The index is built record by record; a large one waits in a file of
  // its own, so a reply costs a buffer, not what the records hold, and its
  // length is known before it goes out.
  // The index up to its first referrer is an empty one's but for "]}".
  static const std::string head = [] {
    std::string empty = ociReferrersIndex{}.Encode();
    empty.resize(empty.size() - 2);
    return empty;
  }();
  // A HEAD sends no body: its length is counted, nothing is kept.
  std::optional<base::SpillBuffer> kept;
  if (r.method == "HEAD") {
    kept.emplace(base::SpillBuffer::CountOnly{});
  } else {
    kept.emplace(cfg_.Store->dataPath("uploads"), kReferrersInMemory);
  }
  base::SpillBuffer& body = *kept;
  auto err = body.Append(head);
  if (!err) err = cfg_.Store->WriteReferrers(rp.owner, rp.name, subject, filter, body);
  if (!err) err = body.Append("]}");
  if (!err) err = body.Flush();
  if (err) {
    writeError(w, 500, "UNSUPPORTED", err.message());
    return;
  }

  auto& h = w.Header();
  h.Set("Content-Type", kIndexType);
  if (!filter.empty()) h.Set("OCI-Filters-Applied", "artifactType");
  h.Set("Content-Length", std::to_string(body.Size()));
  w.WriteHeader(200);
  if (body.Counting()) return;
  // A failed write ends the reply where it stopped; nobody is left to tell.
  if (body.InMemory()) {
    (void)w.Write(body.Memory());
  } else {
    (void)w.SendFile(body.Fd(), 0, static_cast<int64_t>(body.Size()));
  }
}

}  // namespace server
