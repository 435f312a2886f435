// Trust bindings: the stored permission for a GitHub Actions workflow to log
// in with its OIDC identity token. A binding names the workflow's repository
// ("org/repo"), may be pinned to that repository's id and its owner's id, may
// be limited to one deployment environment, and carries the rights such a
// login receives.
//
// This header holds the record type, its JSON encoding and its matching
// rules; the Store operations are declared in store.hpp and implemented in
// federation.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "base/unicase.hpp"
#include "store/owners.hpp"

namespace store {

struct TrustBinding {
  // 32 lowercase hexadecimal characters, given by create.
  std::string ID;
  std::string Description;
  // Issuer recorded with the binding; no login compares it.
  std::string Issuer;
  // "org/repo" of the workflow.
  std::string Repository;
  // Non-empty once pinned.
  std::string RepositoryID;
  std::string RepositoryOwnerID;
  // The only environment accepted; empty accepts any (and none).
  std::string Environment;
  // The registry namespace the identity may push to and reads as its own.
  std::string Owner;
  // Rights granted; written as null when absent.
  std::optional<store::Permissions> Permissions;
  base::Time CreatedAt{};
  std::string CreatedBy;

  bool operator==(const TrustBinding&) const = default;

  // Whether a validated token's claims ("repository", "repository_id",
  // "repository_owner_id", "environment") are accepted. Pinned: the ids must
  // be equal byte for byte (the owner id only when the binding has one) and
  // the name is not compared. Unpinned: the name must be equal under Unicode
  // simple case folding and the ids are not compared. Then a binding with an
  // environment needs exactly that environment.
  bool Matches(std::string_view repository, std::string_view repositoryID, std::string_view repositoryOwnerID,
               std::string_view environment) const;
  // Pinned exactly when RepositoryID is non-empty.
  bool Pinned() const { return !RepositoryID.empty(); }
  // "fed:" and the repository in lower case: the subject of a federated caller.
  std::string PrincipalName() const;
};

// What a pin found under the record's lock.
struct PinResult {
  // The binding as read, with the ids when this pin recorded them.
  TrustBinding Binding;
  // Whether this pin wrote the ids.
  bool Wrote = false;
  // The write of the ids failed: the binding accepts them, as read under its
  // lock, but stays unpinned (the next login tries again).
  base::Error WriteError;
};

// Binding id rule: exactly 32 characters of "0"-"9" and "a"-"f".
bool validBindingID(std::string_view id);

// The record file: two-space indented JSON, keys in field order, "description",
// "repositoryId", "repositoryOwnerId", "environment", "owner" and "createdBy"
// left out when empty, "permissions" always written (null when absent), no
// final newline.
// The record's members in order; `withPinned` appends "pinned" (the
// management API's view of a binding).
void encodeTrustBinding(base::JsonWriter& w, const TrustBinding& b, bool withPinned = false);
std::string encodeTrustBindingRecord(const TrustBinding& b);
// Reads a binding: keys without regard to case, unknown keys ignored, null
// "permissions" means no block. Nothing is validated.
base::Result<TrustBinding> decodeTrustBinding(const boost::json::value& v);
base::Result<TrustBinding> decodeTrustBindingRecord(std::string_view text);

// The Unicode case helpers the matching rules use (see base/unicase.hpp):
// equality under simple case folding, and the simple lower-case mapping.
inline bool equalFold(std::string_view a, std::string_view b) { return base::EqualFoldUnicode(a, b); }
inline std::string toLowerUnicode(std::string_view s) { return base::ToLowerUnicode(s); }

}  // namespace store
