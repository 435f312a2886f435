// RSA keys and RS256-signed compact tokens made directly with OpenSSL, for
// tests that play an identity-token issuer or check RS256 verification.
// Header-only: it uses token::Key, which the support library does not link.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "token/jwt.hpp"

namespace testing_support {

// A fresh 2048-bit RSA key.
inline token::Key NewRSAKey() { return token::Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})); }

// An RS256 signature (PKCS#1 v1.5 over SHA-256) of `input`.
inline std::string RS256Sign(const token::Key& key, std::string_view input) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get());
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  return sig;
}

// A compact token: header and payload texts as given, base64url-encoded and
// signed with `key` (RS256, whatever the header says).
inline std::string SignedToken(const token::Key& key, std::string_view header, std::string_view payload) {
  std::string input = base::Base64URLEncode(header) + "." + base::Base64URLEncode(payload);
  return input + "." + base::Base64URLEncode(RS256Sign(key, input));
}

// An RSA key with its public numbers as a key set lists them.
struct RSAKey {
  token::Key key;
  std::string n, e;  // unpadded base64url of modulus and exponent
};

inline RSAKey MakeRSAKey() {
  RSAKey k;
  k.key = NewRSAKey();
  auto b64 = [&](const char* name) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(k.key.get(), name, &bn);
    std::string bytes(static_cast<size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(bn);
    return base::Base64URLEncode(bytes);
  };
  k.n = b64(OSSL_PKEY_PARAM_RSA_N);
  k.e = b64(OSSL_PKEY_PARAM_RSA_E);
  return k;
}

// The public key as one entry of a JWKS document.
inline std::string JWK(const RSAKey& k, const std::string& kid) {
  return R"({"kty":"RSA","use":"sig","alg":"RS256","kid":")" + kid + R"(","n":")" + k.n + R"(","e":")" + k.e +
         "\"}";
}

}  // namespace testing_support
