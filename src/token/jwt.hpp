// Compact JWTs (header.payload.signature, each unpadded base64url) and the two
// signature algorithms the registry meets: ES256 for its own tokens and RS256
// for OIDC identity tokens. Nothing here looks at claims or times.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "base/error.hpp"

namespace token {

inline const base::Error ErrMalformedJWT = base::Error::New("malformed JWT");
inline const base::Error ErrInvalidSignature = base::Error::New("invalid JWT signature");

// A shared, immutable handle on an OpenSSL key. Copies share one EVP_PKEY,
// which OpenSSL allows to be used from many threads at once as long as nobody
// modifies it; nothing here does.
class Key {
 public:
  Key() = default;
  // Takes ownership of `pkey` (may be null, giving an empty handle).
  explicit Key(EVP_PKEY* pkey);

  EVP_PKEY* get() const { return p_.get(); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  std::shared_ptr<EVP_PKEY> p_;
};

// The JOSE header. JSON: {"alg":…,"typ":…,"kid":…}, "typ" and "kid" omitted when empty.
struct Header {
  std::string Alg;
  std::string Typ;
  std::string Kid;
};

std::string EncodeHeader(const Header& h);

// A password that has the shape of a JWT: at least 3 bytes, begins with "eyJ",
// exactly two "." anywhere.
bool LooksLikeJWT(std::string_view s);

struct Segments {
  Header header;
  std::string payload;       // decoded payload bytes (not parsed)
  std::string signingInput;  // header and payload segments as received, joined by "."
  std::string signature;     // decoded signature bytes
};

// Splits and decodes a compact token. Every failure is ErrMalformedJWT.
base::Result<Segments> DecodeSegments(std::string_view token);

// Signs header and payload JSON with an ECDSA P-256 private key and returns the
// complete token; the signature is r||s, 32 bytes each. Fresh randomness per call.
base::Result<std::string> SignES256(std::string_view headerJSON, std::string_view payloadJSON, const Key& key);

// Success, or ErrInvalidSignature for anything that does not verify (a
// signature of other than 64 bytes, r or s zero, a key of the wrong kind).
base::Error VerifyES256(std::string_view signingInput, std::string_view signature, const Key& pub);

// RSASSA-PKCS1-v1_5 with SHA-256. Success, or ErrInvalidSignature.
base::Error VerifyRS256(std::string_view signingInput, std::string_view signature, const Key& pub);

// The text of the calling thread's pending OpenSSL errors (the queue is emptied).
std::string OpenSSLErrors();

}  // namespace token
