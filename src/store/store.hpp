// The registry's storage: one data directory holding blobs, uploads,
// repositories (manifests, tags, referrer records), owners and trust bindings.
// A Store holds only the directory path; every operation works on the files
// directly, so any number of handles and processes see the same state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/spill.hpp"
#include "store/blobs.hpp"
#include "store/federation.hpp"
#include "store/locks.hpp"
#include "store/manifests.hpp"
#include "store/owners.hpp"
#include "store/repos.hpp"

namespace store {

// The fixed store errors, recognised by identity through wraps.
inline const base::Error ErrNotFound = base::Error::New("not found");
inline const base::Error ErrDigestMismatch = base::Error::New("digest mismatch");
inline const base::Error ErrInvalidName = base::Error::New("invalid name");
inline const base::Error ErrAlreadyExists = base::Error::New("already exists");
// A first login found its trust binding pinned meanwhile to another
// repository's ids.
inline const base::Error ErrPinnedElsewhere = base::Error::New("trust binding is pinned to another repository");
// A blob that a manifest of another owner names is not deleted through an
// owner's namespace.
inline const base::Error ErrBlobInUse = base::Error::New("blob is named by a manifest of another owner");
// An image manifest names a blob (its config or a layer) that is not stored;
// the error's text names the digest.
inline const base::Error ErrManifestBlobUnknown = base::Error::New("manifest blob unknown");
// A body pushed as an image manifest (by its media type or its own
// "mediaType") that is not one every reader reads alike; the error's text
// says what is wrong.
inline const base::Error ErrManifestInvalid = base::Error::New("manifest invalid");

// Name rule: 1 to 255 bytes of a-z, 0-9, ".", "_", "-".
bool ValidName(std::string_view s);
// Digest rule: "sha256:" and 64 lowercase hexadecimal characters.
bool ValidDigest(std::string_view s);
// Owner and name of "owner/name", both under the name rule; ErrInvalidName otherwise.
base::Result<std::pair<std::string, std::string>> ParseRepo(std::string_view s);
// 16 random bytes as 32 lowercase hexadecimal characters.
base::Result<std::string> randomID();
// Atomically replaces `path` with `content` and gives it exactly `perm` bits;
// on success the record and its directory entry are on stable storage
// (base::WriteFileAtomic).
base::Error writeFileAtomic(const std::string& path, std::string_view content, unsigned perm);

// Path safety: a value that becomes one element of a path must not be empty,
// "." or "..", and must not hold "/" or NUL. Every operation that builds a
// path from a value the name rule does not already restrict checks this first.
bool safeSegment(std::string_view s);
// An upload id as this store makes them: 32 lowercase hexadecimal characters.
bool validUploadID(std::string_view s);

// Reads a whole file. A missing file is ErrNotFound (bare); other failures
// carry the operation and path.
base::Result<std::string> readFile(const std::string& path);

class Store {
 public:
  // Opens (creating when missing) the data directory and its top-level directories.
  static base::Result<std::shared_ptr<Store>> New(const std::string& dataDir);

  explicit Store(std::string dataDir) : DataDir(std::move(dataDir)) {}

  // The directory path exactly as given to New.
  std::string DataDir;

  // Path builders: they check nothing; callers apply the rules first.
  std::string blobPath(std::string_view digest) const;
  std::string uploadPath(std::string_view id) const;
  std::string repoDir(std::string_view owner, std::string_view name) const;
  std::string manifestPath(std::string_view owner, std::string_view name, std::string_view digest) const;
  std::string referrerDir(std::string_view owner, std::string_view name, std::string_view subject) const;
  std::string tagPath(std::string_view owner, std::string_view name, std::string_view tag) const;
  std::string ownerPath(std::string_view owner) const;
  std::string bindingPath(std::string_view id) const;
  // A directory of the data directory given by its relative path ("repos",
  // "blobs/sha256"), joined and cleaned like the paths above.
  std::string dataPath(std::string_view rel) const;

  // ---- blobs and uploads (blobs.cpp) ----

  // Whether the blob is present and its size; a missing blob is not an error.
  // A present blob's modification time is refreshed (garbage-collection grace).
  // A malformed digest is ErrInvalidName.
  base::Result<BlobStat> HasBlob(std::string_view digest) const;
  // The open blob file and its size; ErrNotFound when missing.
  base::Result<BlobFile> OpenBlob(std::string_view digest) const;
  // Whether every blob of `digests` is stored: ErrManifestBlobUnknown naming
  // the first that is missing or malformed. Each blob is looked at under its
  // shared lock and its time refreshed as HasBlob does, one blob at a time,
  // each lock let go before the next is taken (store/locks.hpp).
  base::Error ConfirmBlobs(const std::vector<std::string>& digests) const;
  // Removes the blob on behalf of a caller writing to `owner`'s namespace:
  // ErrNotFound when missing, ErrBlobInUse (nothing removed) when a manifest
  // in a repository of another owner names it, as garbage collection's mark
  // counts names. Blobs named only by `owner`'s manifests, or by none, go.
  // The blob's exclusive lock holds from before the walk to the removal
  // (store/locks.hpp).
  // When the manifests cannot all be read nothing is removed and the failure
  // is returned. ErrInvalidName for a malformed digest or an owner that is
  // not one path element.
  base::Error DeleteBlobFor(std::string_view owner, std::string_view digest) const;
  // Whether a manifest in a repository of an owner other than `owner` names
  // the blob (the walk of DeleteBlobFor).
  base::Result<bool> BlobNamedByOtherOwners(std::string_view owner, std::string_view digest) const;
  // Creates an empty upload and returns its new id.
  base::Result<std::string> StartUpload() const;
  // Appends the stream to the upload; returns the upload's total size.
  // An unknown or malformed id is ErrNotFound and creates no file. The
  // writeback of the bytes starts while they arrive; a failed writeback
  // discards the upload (its id is ErrNotFound from then on).
  base::Result<int64_t> AppendUpload(std::string_view id, Reader& body) const;
  // Checks the upload's digest, flushes the file and moves it to its blob
  // path, then flushes the blob's directory. A mismatch is ErrDigestMismatch
  // ("digest mismatch: got X, expected Y") and keeps the upload. A failed
  // flush of the file discards the upload; a failed flush of the directory
  // takes back a blob name that the move made.
  base::Error FinalizeUpload(std::string_view id, std::string_view digest) const;
  // Removes the upload; ErrNotFound when missing.
  base::Error AbortUpload(std::string_view id) const;

  // ---- manifests, tags and referrers (manifests.cpp) ----
  // Owner, name and a tag each name one path element: "", ".", "..", and
  // values holding "/" or NUL are refused with ErrInvalidName by every
  // operation below before any path is built.

  // Stores `body` under its SHA-256 digest with its media type, records a
  // referrer when the body names a valid subject, then tags it when
  // `reference` is a tag. A reference that is neither a digest nor a tag gives
  // ErrInvalidName after the manifest was stored (untagged). An image
  // manifest whose config or a layer is not stored is ErrManifestBlobUnknown
  // and the push changes nothing: the manifest is named first and its blobs
  // checked after, so that a deletion or a collection of a blob either sees
  // the manifest or makes the push find the blob gone, and a manifest that
  // another push acknowledged stays (store/locks.hpp). A repository deleted
  // under the push is made anew and the push starts over, a bounded number
  // of times.
  base::Result<ManifestInfo> PutManifest(std::string_view owner, std::string_view name, std::string_view reference,
                                         std::string_view mediaType, std::string_view body) const;
  // The stored body and its info for a digest or a tag. ErrNotFound for a
  // missing manifest or tag, or a tag whose content is not a digest.
  base::Result<std::pair<std::string, ManifestInfo>> GetManifest(std::string_view owner, std::string_view name,
                                                                 std::string_view reference) const;
  // The stored manifest for a digest or a tag, opened, with its info (the
  // size is the open file's); the same errors as GetManifest. Nothing of the
  // body is read: a reply sends it from the descriptor, which keeps the
  // bytes that were found whatever happens to the name meanwhile.
  base::Result<ManifestFile> OpenManifest(std::string_view owner, std::string_view name,
                                          std::string_view reference) const;
  // By digest: removes the manifest, its side file and its own referrer
  // record. Anything else is taken as a tag and only the tag goes. On success
  // the removal is on stable storage (the directories flushed).
  base::Error DeleteManifest(std::string_view owner, std::string_view name, std::string_view reference) const;
  // Removes one tag file and flushes its directory; ErrNotFound when there
  // is none.
  base::Error DeleteTag(std::string_view owner, std::string_view name, std::string_view tag) const;
  // Tag names in ascending byte order; empty (not an error) for a repository
  // that does not exist. Temporary files of tag writes are passed over; one
  // whose name leaves it in doubt and that cannot be read fails the list.
  base::Result<std::vector<std::string>> ListTags(std::string_view owner, std::string_view name) const;
  // The referrer records of `subject` in ascending order of the referring
  // digests, only those whose artifact type equals a non-empty filter, each
  // encoded as Descriptor::WriteJSON writes it, comma-separated, appended to
  // `out` (a JSON array's elements); `ends`, when given, gets the offset in
  // `out` where each record ends. Records are read one at a time, and what
  // this costs in memory is about one record and a buffer, however many
  // records there are. A record removed meanwhile, or that is no
  // descriptor, is left out; a failure of the server's own (descriptors or
  // memory run out, an I/O error) is returned, never a shortened list.
  base::Error WriteReferrers(std::string_view owner, std::string_view name, std::string_view subject,
                             std::string_view artifactType, base::SpillBuffer& out,
                             std::vector<uint64_t>* ends = nullptr) const;
  // The same records decoded, for callers that want them as values (the
  // whole list is held in memory).
  base::Result<std::vector<Descriptor>> ListReferrers(std::string_view owner, std::string_view name,
                                                      std::string_view subject,
                                                      std::string_view artifactType) const;

  // ---- repository listing, deletion and garbage collection (repos.cpp) ----

  // "owner/name" of every repository, sorted by bytes. An empty list when
  // "repos" is missing; no list (nullopt) when it holds no repository. An
  // owner directory removed meanwhile is passed over; one that cannot be
  // read fails the list, which would otherwise hide its repositories.
  base::Result<std::optional<std::vector<std::string>>> ListRepos() const;
  // The same for one owner's directory. An owner that is not a single path
  // element ("", ".", "..", "/" or NUL inside) is ErrInvalidName.
  base::Result<std::optional<std::vector<std::string>>> ListReposByOwner(std::string_view owner) const;
  // Removes repos/{owner}/{name} with everything below it; a missing
  // repository is no error. Owner and name must each be a single path element.
  // The directory is first moved aside under a temporary name, at once and
  // durably, so a push that lands after that makes the repository anew.
  base::Error DeleteRepo(std::string_view owner, std::string_view name) const;
  // Removes every blob that no stored manifest names and that is older than
  // GCGracePeriod; returns the removed digests in ascending order (nullopt when
  // none). When the mark cannot read a manifest or a directory below "repos",
  // no blob is removed and the failure is returned. Also removes the
  // temporaries (base::IsTempName) older than GCGracePeriod that a writer
  // killed before its rename left below "repos", "owners", "federation" and
  // "token": files, links (not their targets) and directory trees. They are
  // not in the returned list, and one that cannot be removed is no failure.
  base::Result<std::optional<std::vector<std::string>>> GC() const;

  // ---- owners, passwords and permissions (owners.cpp) ----
  // Every change of an owner record (creation, password, permissions,
  // removal) runs under the record's lock, which holds between threads and
  // processes (store/locks.hpp): changes made at once are all kept, and none
  // brings back a record removed meanwhile. A lock that cannot be taken is an
  // error, and nothing is written or removed. Reads take no lock.

  // The owner record; ErrInvalidName, ErrNotFound, or the read or decode error.
  base::Result<Owner> GetOwner(std::string_view name) const;
  // A new owner with a cost-10 bcrypt hash of `password`; ErrAlreadyExists
  // when a readable record exists (an unreadable one is overwritten).
  base::Result<Owner> CreateOwner(std::string_view name, std::string_view password,
                                  const std::optional<Permissions>& perms) const;
  // Sets the password of an existing owner, keeping the rest of its record;
  // ErrNotFound when there is none (also when it is deleted meanwhile, so a
  // password change never brings a deleted owner back). A record that cannot
  // be decoded is its decoding error and stays as it is.
  base::Error SetPassword(std::string_view name, std::string_view password) const;
  // Replaces the permissions block; an absent block gives full access.
  base::Error SetPermissions(std::string_view name, const std::optional<Permissions>& perms) const;
  // Removes the record only; ErrNotFound when there is none.
  base::Error DeleteOwner(std::string_view name) const;
  // Names of the "*.json" files in "owners", in byte order; no record is read.
  base::Result<std::vector<std::string>> ListOwners() const;
  // Whether `password` (its first 72 bytes) matches the owner's stored hash;
  // every failure is false.
  bool CheckPassword(std::string_view name, std::string_view password) const;

  // ---- trust bindings (federation.cpp) ----

  // Validates `b` and stores a copy under a fresh id with the current time;
  // returns the stored copy.
  base::Result<TrustBinding> CreateTrustBinding(const TrustBinding& b) const;
  base::Result<TrustBinding> GetTrustBinding(std::string_view id) const;
  // Every binding, by creation instant then id; a record removed meanwhile
  // or that holds no binding is left out, one that cannot be read fails the
  // list. A missing directory is an empty list.
  base::Result<std::vector<TrustBinding>> ListTrustBindings() const;
  base::Error DeleteTrustBinding(std::string_view id) const;
  // Records the repository ids on an unpinned binding, under the record's
  // lock; an empty repository id leaves it unpinned and untouched. A binding
  // found pinned to these ids is left as it is; one pinned to other ids is
  // ErrPinnedElsewhere. Returns the binding as read (and pinned) under the
  // lock; a failed write of the ids is reported in the result (WriteError),
  // every other failure as the error. Never writes back a binding that a concurrent delete, in any
  // process, removed.
  base::Result<PinResult> PinTrustBinding(std::string_view id, std::string_view repositoryID,
                                          std::string_view repositoryOwnerID) const;

 private:
  // A stat of each blob's name, outside every lock: a push that names a blob
  // plainly missing is refused before it writes anything. It decides
  // nothing; ConfirmBlobs does.
  base::Error glanceAtBlobs(const std::vector<std::string>& digests) const;
};

}  // namespace store

// Free-function alias so callers can write store::New(dir).
namespace store {
inline base::Result<std::shared_ptr<Store>> New(const std::string& dataDir) { return Store::New(dataDir); }
}  // namespace store
