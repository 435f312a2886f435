// Internals shared by caller authentication, the token endpoint and federated
// login: client addresses for log lines, credential parsing, the identity
// that credentials resolve to, and the scope grammar of token requests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cidr.hpp"
#include "base/error.hpp"
#include "server/http.hpp"
#include "store/store.hpp"
#include "token/signer.hpp"

namespace server {

// The identity that credentials resolve to.
struct principal {
  // Token subject: the owner's name, or "fed:" and the lower-cased
  // repository of a trust binding.
  std::string sub;
  // The namespace the caller may write to; may be empty for a federated caller.
  std::string ownerNS;
  // The caller's rights; absent means full access (owners only).
  std::optional<store::Permissions> perms;

  // The owner record the access rules are asked on: name ownerNS, the
  // permissions, no password hash, zero creation time.
  store::Owner asOwner() const;
};

// HTTP Basic credentials of the first "Authorization" value.
struct BasicCredentials {
  std::string user;
  std::string password;
};
// "Basic " (scheme without regard to ASCII case), standard padded base64 of
// "user:password", split at the first ":". nullopt for anything else.
std::optional<BasicCredentials> parseBasicAuth(const Request& r);

// Every "X-Forwarded-For" field line joined in order with ", " into the one
// list they form; "" when there is none.
std::string forwardedFor(const Request& r);

// The address for log lines. When the peer lies in the trusted networks,
// the rightmost item (trimmed) of the X-Forwarded-For list that is not itself
// in them; the leftmost when all are; the first item from the right that is
// no IP address, quoted as base::Quote does. Empty items are passed over.
// Otherwise (untrusted peer, no item) the peer "host:port".
std::string clientIP(const Request& r, const std::vector<base::IPNet>& trusted);

// The token after "Bearer " in the first "Authorization" value, or the error
// "no bearer token".
base::Result<std::string> bearerToken(const Request& r);

// " hint=user-has-whitespace,password-has-whitespace" (either word only when
// it applies), or "" when neither value has leading or trailing white space.
std::string whitespaceHint(std::string_view user, std::string_view password);

// Whether one of the networks holds the address (first match ends the search).
bool cidrContains(const std::vector<base::IPNet>& nets, const base::IPAddr& ip);

// The decoded URL path of a request (the raw path when it does not decode).
std::string decodedPath(const Request& r);

// A value of the client's choosing (a path, a path's part) for a key=value
// field of a log line: as it is, or quoted as base::Quote does when it holds
// Unicode white space, a double quote or a backslash, so that it can never
// pose as further fields or as an escape the log line did not write.
std::string logValue(std::string_view v);

// Every valid "scope" query value as a repository access entry, in query order.
std::vector<token::Access> parseScopes(const Request& r);

// The requested access the principal's rights allow; never absent, possibly empty.
std::vector<token::Access> grantAccess(const principal& p, const std::vector<token::Access>& requested);

}  // namespace server
