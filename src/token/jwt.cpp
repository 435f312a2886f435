#include "token/jwt.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/sha.h>

#include "base/base64.hpp"
#include "base/json.hpp"

namespace token {

namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct SigDeleter {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;
using EcSig = std::unique_ptr<ECDSA_SIG, SigDeleter>;
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// SHA-256 fetched once: an implicit fetch on every signature costs more than
// the hashing of a token.
const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md ? md : EVP_sha256();
}

// The SHA-256 digest of `input`, with the algorithm fetched once.
void sha256Of(std::string_view input, unsigned char out[SHA256_DIGEST_LENGTH]) {
  EVP_Digest(input.data(), input.size(), out, nullptr, sha256(), nullptr);
}

// A signing or verifying context for the key last used on this thread, set up
// once and reused: setting one up costs more than hashing a token. Each thread
// has its own, so no context is ever shared. The context holds a reference on
// its key, so while it is cached no other key can live at the same address and
// comparing the pointers is enough.
class ThreadKeyCtx {
 public:
  using Init = int (*)(EVP_PKEY_CTX*);
  explicit ThreadKeyCtx(Init init) : init_(init) {}
  ThreadKeyCtx(const ThreadKeyCtx&) = delete;
  ThreadKeyCtx& operator=(const ThreadKeyCtx&) = delete;
  ~ThreadKeyCtx() { EVP_PKEY_CTX_free(ctx_); }

  // The context for `pkey`, or nullptr when none can be made.
  EVP_PKEY_CTX* For(EVP_PKEY* pkey) {
    if (ctx_ && key_ == pkey) return ctx_;
    Drop();
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    if (!c || init_(c) != 1) {
      EVP_PKEY_CTX_free(c);
      ERR_clear_error();
      return nullptr;
    }
    ctx_ = c;
    key_ = pkey;
    return ctx_;
  }
  // Forgets the context (after a failure, so that the next call starts afresh).
  void Drop() {
    EVP_PKEY_CTX_free(ctx_);
    ctx_ = nullptr;
    key_ = nullptr;
  }

 private:
  Init init_;
  EVP_PKEY_CTX* ctx_ = nullptr;
  EVP_PKEY* key_ = nullptr;
};

ThreadKeyCtx& signCtx() {
  thread_local ThreadKeyCtx c(EVP_PKEY_sign_init);
  return c;
}
ThreadKeyCtx& verifyCtx() {
  thread_local ThreadKeyCtx c(EVP_PKEY_verify_init);
  return c;
}

// Verifies `der` as a signature of SHA-256(`input`) under `pkey`.
bool digestVerify(EVP_PKEY* pkey, std::string_view input, const unsigned char* sig, size_t sigLen) {
  MdCtx ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, sha256(), nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx.get(), sig, sigLen, reinterpret_cast<const unsigned char*>(input.data()),
                             input.size()) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace

Key::Key(EVP_PKEY* pkey) {
  if (pkey) p_.reset(pkey, EVP_PKEY_free);
}

std::string OpenSSLErrors() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown OpenSSL error" : out;
}

std::string EncodeHeader(const Header& h) {
  base::JsonWriter w;
  w.BeginObject().Member("alg", h.Alg);
  if (!h.Typ.empty()) w.Member("typ", h.Typ);
  if (!h.Kid.empty()) w.Member("kid", h.Kid);
  w.EndObject();
  return w.take();
}

bool LooksLikeJWT(std::string_view s) {
  return s.size() >= 3 && s.starts_with("eyJ") && std::count(s.begin(), s.end(), '.') == 2;
}

base::Result<Segments> DecodeSegments(std::string_view token) {
  size_t d1 = token.find('.');
  if (d1 == std::string_view::npos) return base::Fail(ErrMalformedJWT);
  size_t d2 = token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return base::Fail(ErrMalformedJWT);
  }
  std::string_view h64 = token.substr(0, d1);
  std::string_view p64 = token.substr(d1 + 1, d2 - d1 - 1);
  std::string_view s64 = token.substr(d2 + 1);

  Segments out;
  auto hdr = base::Base64URLDecode(h64);
  if (!hdr) return base::Fail(ErrMalformedJWT);
  try {
    auto v = base::json::Parse(*hdr);
    if (!v) return base::Fail(ErrMalformedJWT);
    if (!v->is_null()) {
      if (!v->is_object()) return base::Fail(ErrMalformedJWT);
      const auto& o = v->get_object();
      if (base::json::GetString(o, "Header", "alg", out.header.Alg) ||
          base::json::GetString(o, "Header", "typ", out.header.Typ) ||
          base::json::GetString(o, "Header", "kid", out.header.Kid)) {
        return base::Fail(ErrMalformedJWT);
      }
    }
  } catch (const std::exception&) {
    return base::Fail(ErrMalformedJWT);
  }
  auto payload = base::Base64URLDecode(p64);
  if (!payload) return base::Fail(ErrMalformedJWT);
  auto sig = base::Base64URLDecode(s64);
  if (!sig) return base::Fail(ErrMalformedJWT);
  out.payload = std::move(*payload);
  out.signature = std::move(*sig);
  out.signingInput.assign(token.substr(0, d2));
  return out;
}

base::Result<std::string> SignES256(std::string_view headerJSON, std::string_view payloadJSON, const Key& key) {
  EVP_PKEY* pkey = key.get();
  if (!pkey || !EVP_PKEY_is_a(pkey, "EC")) return base::Fail(base::Error::New("ES256: not an ECDSA key"));
  char group[64] = {0};
  size_t glen = 0;
  if (EVP_PKEY_get_group_name(pkey, group, sizeof group, &glen) != 1 ||
      (OBJ_sn2nid(group) != NID_X9_62_prime256v1 && EC_curve_nist2nid(group) != NID_X9_62_prime256v1)) {
    ERR_clear_error();
    return base::Fail(base::Error::New("ES256: the key is not on curve P-256"));
  }

  std::string input = base::Base64URLEncode(headerJSON);
  input.push_back('.');
  input += base::Base64URLEncode(payloadJSON);

  unsigned char digest[SHA256_DIGEST_LENGTH];
  sha256Of(input, digest);
  // ECDSA draws its per-signature nonce from the OpenSSL random generator.
  ThreadKeyCtx& cache = signCtx();
  EVP_PKEY_CTX* ctx = cache.For(pkey);
  unsigned char der[160];  // DER of two integers below 2^256: at most 72 bytes
  size_t derLen = sizeof der;
  if (!ctx || EVP_PKEY_sign(ctx, der, &derLen, digest, sizeof digest) != 1) {
    cache.Drop();
    return base::Fail(base::Error::New("ES256 sign: " + OpenSSLErrors()));
  }
  const unsigned char* p = der;
  EcSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)));
  if (!sig) return base::Fail(base::Error::New("ES256 sign: " + OpenSSLErrors()));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  unsigned char raw[64];
  if (BN_bn2binpad(r, raw, 32) != 32 || BN_bn2binpad(s, raw + 32, 32) != 32) {
    ERR_clear_error();
    return base::Fail(base::Error::New("ES256 sign: signature values do not fit 32 bytes"));
  }
  input.push_back('.');
  input += base::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  return input;
}

base::Error VerifyES256(std::string_view signingInput, std::string_view signature, const Key& pub) {
  EVP_PKEY* pkey = pub.get();
  if (!pkey || signature.size() != 64 || !EVP_PKEY_is_a(pkey, "EC")) return ErrInvalidSignature;
  const auto* raw = reinterpret_cast<const unsigned char*>(signature.data());
  Bn r(BN_bin2bn(raw, 32, nullptr));
  Bn s(BN_bin2bn(raw + 32, 32, nullptr));
  if (!r || !s || BN_is_zero(r.get()) || BN_is_zero(s.get())) {
    ERR_clear_error();
    return ErrInvalidSignature;
  }
  EcSig sig(ECDSA_SIG_new());
  if (!sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
    ERR_clear_error();
    return ErrInvalidSignature;
  }
  r.release();  // now owned by sig
  s.release();
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(sig.get(), &der);
  if (derLen <= 0) {
    ERR_clear_error();
    return ErrInvalidSignature;
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  sha256Of(signingInput, digest);
  ThreadKeyCtx& cache = verifyCtx();
  EVP_PKEY_CTX* ctx = cache.For(pkey);
  bool ok = ctx && EVP_PKEY_verify(ctx, der, static_cast<size_t>(derLen), digest, sizeof digest) == 1;
  OPENSSL_free(der);
  if (!ok) ERR_clear_error();
  return ok ? base::Error() : ErrInvalidSignature;
}

base::Error VerifyRS256(std::string_view signingInput, std::string_view signature, const Key& pub) {
  EVP_PKEY* pkey = pub.get();
  if (!pkey || !EVP_PKEY_is_a(pkey, "RSA")) return ErrInvalidSignature;
  // The signature must be exactly as long as the modulus.
  if (static_cast<int>(signature.size()) != EVP_PKEY_get_size(pkey)) return ErrInvalidSignature;
  bool ok = digestVerify(pkey, signingInput, reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size());
  return ok ? base::Error() : ErrInvalidSignature;
}

}  // namespace token
