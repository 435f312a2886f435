// Validation of GitHub Actions OIDC identity tokens: an RS256 signature by a
// key the issuer publishes (found through OpenID discovery and cached), the
// configured issuer, the registry's audience and the validity window.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/httpclient.hpp"
#include "base/time.hpp"
#include "token/jwt.hpp"

namespace ghoidc {

// The GitHub Actions OIDC token issuer, used when none is configured.
inline constexpr std::string_view DefaultIssuer = "https://token.actions.githubusercontent.com";

// A cached key set counts as fresh this long after it was fetched.
inline constexpr std::chrono::hours kKeySetFresh{6};
// No key-set fetch is attempted within this time after the last attempt.
inline constexpr std::chrono::seconds kFetchInterval{60};
// Allowance on "exp" and "nbf".
inline constexpr int64_t kLeewaySeconds = 60;
// Total time-out of the default HTTP client.
inline constexpr std::chrono::seconds kHTTPTimeout{10};
// Bodies of the discovery document and the key set must end within this many bytes.
inline constexpr size_t kMaxDocumentBytes = 1 << 20;
inline constexpr std::string_view kDiscoveryPath = "/.well-known/openid-configuration";

// The identity token's payload.
struct Claims {
  std::string Sub;
  std::string Repository;
  std::string RepositoryID;
  std::string RepositoryOwner;
  std::string RepositoryOwnerID;
  std::string Environment;
  std::string Ref;
  std::string Iss;
  std::string Aud;  // the "aud" claim's JSON text, undecoded; "" when missing
  int64_t Exp = 0;
  int64_t Nbf = 0;
  int64_t Iat = 0;
};

// Decodes a payload strictly: a wrong JSON type for any claim (a number where
// text is expected, a non-integer time) is token::ErrMalformedJWT.
base::Result<Claims> DecodeClaims(std::string_view payload);

// True when the raw "aud" JSON is the wanted audience or a list containing it.
bool audienceContains(std::string_view rawAud, std::string_view want);

// Safe for concurrent use. At most one key-set fetch runs at a time, and it
// runs without the lock: a lookup whose key id is cached never waits for it
// (it gets the cached key, however old), while a lookup of an unknown key id
// waits for the fetch in progress and then looks in the set it brought.
class Validator {
 public:
  Validator(std::string issuer, std::string audience);
  Validator(const Validator&) = delete;
  Validator& operator=(const Validator&) = delete;

  std::string IssuerURL;
  std::string Audience;
  std::shared_ptr<const base::HttpClient> HTTP;  // may be null: a 10-second client per request
  std::string JWKSURL;                           // empty: found by discovery at every fetch

  base::Result<Claims> Validate(std::string_view raw, base::Time now);
  base::Result<Claims> Validate(std::string_view raw) { return Validate(raw, base::Now()); }

  // Internals, public so that tests can drive them.
  base::Result<token::Key> keyFor(const std::string& kid, base::Time now);
  base::Result<std::map<std::string, token::Key>> fetchJWKS() const;
  base::Result<std::string> discoverJWKSURL() const;
  std::shared_ptr<const base::HttpClient> httpClient() const;

 private:
  std::mutex mu_;
  std::map<std::string, token::Key> keys_;  // guarded by mu_
  std::optional<base::Time> fetchedAt_;     // guarded by mu_; unset: never fetched
  std::optional<base::Time> lastAttempt_;   // guarded by mu_; unset: never attempted
  bool fetching_ = false;                   // guarded by mu_; a fetch is in progress
  std::condition_variable fetchDone_;       // signalled when a fetch ends
};

// A validator for `issuer` (DefaultIssuer when empty) and `audience`.
std::shared_ptr<Validator> New(std::string issuer, std::string audience);

}  // namespace ghoidc
