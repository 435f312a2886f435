// The registry's ES256 signing key (kept in <data>/token/signing.key) and its
// own bearer tokens: minting and verification.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "token/jwt.hpp"

namespace token {

// An ECDSA P-256 private key. A shared handle: copies (for example in the
// server configuration) refer to the one key. Verification takes the same
// handle, since the private key holds its public half.
using SigningKey = Key;

struct LoadedKey {
  SigningKey key;
  std::string kid;
};

// Loads <dataDir>/token/signing.key, or creates it (PKCS#8 PEM, 0600, in a
// 0700 directory) when it does not exist. Keys other than ECDSA P-256 are refused.
base::Result<LoadedKey> LoadOrCreateSigningKey(const std::string& dataDir);

// A fresh ECDSA P-256 key from the system's random source.
base::Result<SigningKey> GenerateSigningKey();

// The key id: the first 16 lowercase hexadecimal characters of the SHA-256
// of the public key's DER SubjectPublicKeyInfo (uncompressed point).
base::Result<std::string> keyID(const Key& pub);

struct Access {
  std::string Type;                  // "type": "repository"
  std::string Name;                  // "name": owner "/" name
  std::vector<std::string> Actions;  // "actions": "pull", "push"
};

struct Claims {
  std::string Iss;
  std::string Sub;
  std::string Aud;
  int64_t Exp = 0;
  int64_t Nbf = 0;
  int64_t Iat = 0;
  std::string Jti;
  std::string Owner;                      // omitted from the JSON when empty
  std::vector<::token::Access> Access;    // always written, [] when empty
};

// Compact JSON in field order: iss, sub, aud, exp, nbf, iat, jti, owner, access.
std::string EncodeClaims(const Claims& c);
// Decodes a payload; keys matched without regard to case, unknown keys
// ignored, a wrong JSON type is ErrMalformedJWT.
base::Result<Claims> DecodeClaims(std::string_view payload);

inline constexpr int64_t kTokenLifetimeSeconds = 1800;
inline constexpr int64_t kNotBeforeSkewSeconds = 60;
inline constexpr int64_t kVerifyLeewaySeconds = 60;

struct Minted {
  std::string token;
  int64_t expiresIn = 0;  // seconds
  base::Time issuedAt{};  // now, cut down to the whole second
};

base::Result<Minted> Mint(const SigningKey& key, std::string_view kid, std::string_view issuer,
                          std::string_view audience, std::string_view subject, std::string_view owner,
                          const std::vector<Access>& access, base::Time now);

// Checks, in order: shape, "alg" ES256, signature, claims decode, issuer,
// audience, expiry and not-before (each with 60 seconds of allowance, compared
// at the full precision of `now`).
base::Result<Claims> Verify(std::string_view tok, const Key& pub, std::string_view issuer,
                            std::string_view audience, base::Time now);

}  // namespace token
