// Owners: accounts that are also namespaces. An owner has a name, a bcrypt
// password hash, a creation time and an optional permissions block; without
// a block it has full access (push into its own namespace, pull everywhere).
//
// This header holds the record types, their JSON encoding and the access
// rules; the Store operations that read and write owner files are declared in
// store.hpp and implemented in owners.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace store {

// Rights of an owner, a trust binding or a token caller.
struct Permissions {
  // May push into the caller's own namespace.
  bool Push = false;
  // Repository patterns readable besides the own namespace, in the order
  // given. An absent list (written as null) and an empty one (written as [])
  // are kept apart, though the access rules treat both as "no pattern".
  std::optional<std::vector<std::string>> PullScopes;

  bool operator==(const Permissions&) const = default;
};

struct Owner {
  std::string Name;
  std::string PasswordHash;
  // UTC. A record without "createdAt" holds the zero value base::Time{}.
  base::Time CreatedAt{};
  // Absent: full access.
  std::optional<store::Permissions> Permissions;

  bool operator==(const Owner&) const = default;

  // Pull rule. No owner (a trusted read through a proxy) or no block: allowed;
  // the owner's own namespace (byte-exact): allowed; otherwise one of the pull
  // scopes must match "repoOwner/repoName".
  static bool CanPull(const Owner* owner, std::string_view repoOwner, std::string_view repoName);
  // Push rule: no owner: refused; no block: allowed; otherwise the push flag.
  // That the target namespace is the caller's own is the HTTP guard's test.
  static bool CanPush(const Owner* owner);
};

// Whether a pull scope admits a repository path "owner/name". "*" and "*/*"
// admit everything; any other scope is a shell-style pattern over the whole
// path whose "*" and "?" never cross "/". A malformed pattern admits nothing.
bool scopeMatch(std::string_view pattern, std::string_view path);

// ---- record encoding ----

// Record timestamps: RFC 3339 in UTC with up to nine fractional digits,
// trailing zeros dropped. The zero value base::Time{} stands for "no time" and
// is written as "0001-01-01T00:00:00Z", which reads back as base::Time{}.
std::string formatRecordTime(base::Time t);
base::Result<base::Time> parseRecordTime(std::string_view s);
// Reads the timestamp member `key` of a record object into `out`: absent or
// null leaves `out` as it was; a non-string or unparsable text is an error.
base::Error getRecordTime(const boost::json::object& o, std::string_view what, std::string_view key,
                          base::Time& out);

// {"push": ..., "pullScopes": ...}; "push" always, "pullScopes" null when absent.
void encodePermissions(base::JsonWriter& w, const Permissions& p);
// Decodes a permissions object: keys matched without regard to case, unknown
// keys ignored, a missing "push" is false, a missing or null "pullScopes" is
// absent. A value that is not an object, or a member of the wrong type, is an
// error; `what` names the value in such messages. JSON null is the caller's
// business (it usually means "no block").
base::Result<Permissions> decodePermissions(const boost::json::value& v,
                                            std::string_view what = "store.Permissions");

// The owner record file: two-space indented JSON with the keys "name",
// "passwordHash", "createdAt" and "permissions" (left out when absent), no
// final newline.
void encodeOwner(base::JsonWriter& w, const Owner& o);
std::string encodeOwnerRecord(const Owner& o);
// Reads an owner record. Keys without regard to case, unknown keys ignored,
// missing keys leave the field empty, null "permissions" means no block.
base::Result<Owner> decodeOwner(const boost::json::value& v);
base::Result<Owner> decodeOwnerRecord(std::string_view text);

// The owner-name check every owner operation applies before a path is built:
// the name rule, and not "." or "..".
bool validOwnerName(std::string_view name);

}  // namespace store
