// Distribution API: blob presence, download and removal, and the upload
// protocol (open a session or send a whole blob, append chunks, complete with
// the expected digest, abandon).
//
// Blobs and uploads belong to the registry as a whole: the store is handed
// only digests and upload ids. The repository in the URL has chosen the
// access check before a handler runs, and is written into the "Location"
// headers of upload replies; a blob deletion also hands its owner to the
// store, which keeps a blob that another owner's manifest names.
//
// Content streams in both directions: a request body goes from the socket
// into the upload file through the store's append (which hashes as the bytes
// arrive), and a blob goes from its file to the socket with sendfile(2).
#include <fmt/format.h>

#include "server/server.hpp"
#include "store/store.hpp"

namespace server {

namespace {

// The store's byte stream over a request body, read straight off the
// connection as the store asks for it.
class BodyReader final : public store::Reader {
 public:
  explicit BodyReader(Request& r) : r_(r) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return r_.ReadBody(buf, n); }

 private:
  Request& r_;
};

std::string uploadLocation(const Server::RepoParts& rp, std::string_view id) {
  return fmt::format("/v2/{}/{}/blobs/uploads/{}", rp.owner, rp.name, id);
}

std::string blobLocation(const Server::RepoParts& rp, std::string_view digest) {
  return fmt::format("/v2/{}/{}/blobs/{}", rp.owner, rp.name, digest);
}

// A missing blob is 404 "BLOB_UNKNOWN" and a malformed digest 400
// "DIGEST_INVALID". Any other failure (an open, a lock or a flush that
// failed) is the server's own, 500 "UNSUPPORTED", so that clients retry.
void writeBlobError(ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, store::ErrNotFound)) {
    writeError(w, 404, "BLOB_UNKNOWN", "blob not found");
  } else if (base::Is(err, store::ErrInvalidName)) {
    writeError(w, 400, "DIGEST_INVALID", err.message());
  } else {
    writeError(w, 500, "UNSUPPORTED", err.message());
  }
}

// An unknown upload is 404 "BLOB_UPLOAD_UNKNOWN", content that does not match
// the digest 400 "DIGEST_INVALID", and any other failure 500
// "BLOB_UPLOAD_INVALID".
void writeUploadError(ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, store::ErrNotFound)) {
    writeError(w, 404, "BLOB_UPLOAD_UNKNOWN", "upload not found");
  } else if (base::Is(err, store::ErrDigestMismatch)) {
    writeError(w, 400, "DIGEST_INVALID", err.message());
  } else {
    writeError(w, 500, "BLOB_UPLOAD_INVALID", err.message());
  }
}

// 201 for a blob that an upload completed.
void writeBlobCreated(ResponseWriter& w, const Server::RepoParts& rp, std::string_view digest) {
  w.Header().Set("Location", blobLocation(rp, digest));
  w.Header().Set("Docker-Content-Digest", digest);
  w.WriteHeader(201);
}

// 202 for an upload that goes on: where to send the next chunk and the range
// of bytes it holds.
void writeUploadAccepted(ResponseWriter& w, const Server::RepoParts& rp, std::string_view id,
                         std::string_view range) {
  w.Header().Set("Location", uploadLocation(rp, id));
  w.Header().Set("Range", range);
  w.Header().Set("Docker-Upload-UUID", id);
  w.WriteHeader(202);
}

}  // namespace

Server::RepoParts Server::repoParts(ResponseWriter& w, const Request& r) {
  RepoParts rp;
  rp.owner = r.PathValue("owner");
  rp.name = r.PathValue("name");
  // "." and ".." pass the name rule but would name a directory other than
  // the repository's own once they become part of a path.
  auto good = [](std::string_view s) { return store::ValidName(s) && s != "." && s != ".."; };
  if (!good(rp.owner) || !good(rp.name)) {
    writeError(w, 400, "NAME_INVALID", "invalid repository name");
    return RepoParts{};
  }
  rp.ok = true;
  return rp;
}

void Server::handleBlobHead(ResponseWriter& w, Request& r) {
  std::string digest = r.PathValue("digest");
  // A present blob gets its modification time refreshed by the store: the
  // client may push a manifest naming it next, and garbage collection must
  // spare it meanwhile.
  auto st = cfg_.Store->HasBlob(digest);
  if (!st) {
    writeBlobError(w, st.error());
    return;
  }
  if (!st->present) {
    writeError(w, 404, "BLOB_UNKNOWN", "blob not found");
    return;
  }
  w.Header().Set("Content-Length", std::to_string(st->size));
  w.Header().Set("Docker-Content-Digest", digest);
  w.WriteHeader(200);
}

void Server::handleBlobGet(ResponseWriter& w, Request& r) {
  std::string digest = r.PathValue("digest");
  auto f = cfg_.Store->OpenBlob(digest);
  if (!f) {
    writeBlobError(w, f.error());
    return;
  }
  // The file closes when `f` goes, on every road.
  w.Header().Set("Content-Length", std::to_string(f->size));
  w.Header().Set("Docker-Content-Digest", digest);
  w.Header().Set("Content-Type", "application/octet-stream");
  w.WriteHeader(200);
  // A failed copy (the client went away, the file shrank) ends the reply
  // where it stopped; there is nobody left to tell.
  (void)w.SendFile(f->fd.get(), 0, f->size);
}

void Server::handleBlobDelete(ResponseWriter& w, Request& r) {
  // Blobs are shared by every owner: one that a manifest of another owner
  // names stays, whoever asks through their own namespace.
  if (auto err = cfg_.Store->DeleteBlobFor(r.PathValue("owner"), r.PathValue("digest"))) {
    if (base::Is(err, store::ErrBlobInUse)) {
      writeError(w, 403, "DENIED", "blob is named by a manifest of another owner; not deleted");
      return;
    }
    writeBlobError(w, err);
    return;
  }
  w.WriteHeader(202);
}

void Server::handleUploadStart(ResponseWriter& w, Request& r) {
  auto rp = repoParts(w, r);
  if (!rp.ok) return;
  std::string digest = r.Query("digest");

  auto id = cfg_.Store->StartUpload();
  if (!id) {
    writeError(w, 500, "UNSUPPORTED", id.error().message());
    return;
  }

  if (!digest.empty() && r.HasBody()) {
    // The whole blob in one request: append, complete, and on any failure
    // remove the upload again so nothing is left behind.
    BodyReader body(r);
    auto n = cfg_.Store->AppendUpload(*id, body);
    if (!n) {
      (void)cfg_.Store->AbortUpload(*id);
      writeError(w, 500, "BLOB_UPLOAD_INVALID", n.error().message());
      return;
    }
    if (auto err = cfg_.Store->FinalizeUpload(*id, digest)) {
      (void)cfg_.Store->AbortUpload(*id);
      if (base::Is(err, store::ErrDigestMismatch)) {
        writeError(w, 400, "DIGEST_INVALID", err.message());
      } else {
        writeError(w, 500, "BLOB_UPLOAD_INVALID", err.message());
      }
      return;
    }
    writeBlobCreated(w, rp, digest);
    return;
  }

  // A session; a body sent along is left unread and the digest forgotten.
  writeUploadAccepted(w, rp, *id, "0-0");
}

void Server::handleUploadPatch(ResponseWriter& w, Request& r) {
  auto rp = repoParts(w, r);
  if (!rp.ok) return;
  std::string id = r.PathValue("id");

  // Every chunk lands at the end of what the upload holds; "Content-Range"
  // is not consulted.
  BodyReader body(r);
  auto total = cfg_.Store->AppendUpload(id, body);
  if (!total) {
    writeUploadError(w, total.error());
    return;
  }
  writeUploadAccepted(w, rp, id, *total > 0 ? fmt::format("0-{}", *total - 1) : std::string("0-0"));
}

void Server::handleUploadPut(ResponseWriter& w, Request& r) {
  auto rp = repoParts(w, r);
  if (!rp.ok) return;
  std::string digest = r.Query("digest");
  if (digest.empty()) {
    writeError(w, 400, "DIGEST_INVALID", "digest query parameter required");
    return;
  }
  std::string id = r.PathValue("id");

  // None of the failures below removes the upload, except a failed flush
  // (then the client starts over): it keeps its bytes, a final chunk
  // included, and another PUT can complete it.
  if (r.HasBody()) {
    BodyReader body(r);
    auto total = cfg_.Store->AppendUpload(id, body);
    if (!total) {
      writeUploadError(w, total.error());
      return;
    }
  }
  if (auto err = cfg_.Store->FinalizeUpload(id, digest)) {
    writeUploadError(w, err);
    return;
  }
  writeBlobCreated(w, rp, digest);
}

void Server::handleUploadAbort(ResponseWriter& w, Request& r) {
  if (auto err = cfg_.Store->AbortUpload(r.PathValue("id"))) {
    writeUploadError(w, err);
    return;
  }
  w.WriteHeader(204);
}

}  // namespace server
