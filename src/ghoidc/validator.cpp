/*
 * Validates RS256-signed tokens against an issuer's published RSA keys. Validate splits the token,
 * insists on RS256, asks keyFor for the key named by the header's kid, verifies the signature,
 * then decodes the claims and checks issuer, audience and the exp/nbf window with leeway. keyFor
 * keeps a kid-to-key map under mu_, shared by all callers, and refreshes it through fetchJWKS.
 * fetchJWKS finds the key-set URL from the issuer's discovery document unless JWKSURL is set.
 * Refreshes run one at a time outside the lock, at most one attempt per kFetchInterval, and
 * callers wanting an unknown kid wait on fetchDone_.
 */
#include "ghoidc/validator.hpp"

#include <boost/json/serialize.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"

namespace ghoidc {

namespace {

// Deleters so each OpenSSL object is freed on every return path.
struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BldDeleter {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamDeleter {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct CtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// An RSA public key from the big-endian bytes of its modulus and exponent.
// The exponent is taken as a 64-bit value (longer encodings keep their low
// 64 bits). A pair OpenSSL refuses gives an empty key, which verifies nothing.
token::Key rsaPublicKey(std::string_view nBytes, std::string_view eBytes) {
  uint64_t e = 0;
  // Big-endian accumulation: bytes 01 00 01 give 0x010001, that is 65537. With more than eight
  // bytes, the high ones shift out.
  for (unsigned char b : eBytes) e = (e << 8) | b;
  std::unique_ptr<BIGNUM, BnDeleter> n(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(nBytes.data()), static_cast<int>(nBytes.size()), nullptr));
  std::unique_ptr<BIGNUM, BnDeleter> ebn(BN_new());
  std::unique_ptr<OSSL_PARAM_BLD, BldDeleter> bld(OSSL_PARAM_BLD_new());
  if (!n || !ebn || !bld || BN_set_word(ebn.get(), e) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, ebn.get()) != 1) {
    // Cleared so the failure leaves no queued OpenSSL errors for later calls to pick up.
    ERR_clear_error();
    return token::Key();
  }
  std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, CtxDeleter> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* pkey = nullptr;
  // The EVP_PKEY_PUBLIC_KEY selection builds a key with only the public parts.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    ERR_clear_error();
    return token::Key();
  }
  // The key from EVP_PKEY_fromdata is handed to token::Key and not freed here.
  return token::Key(pkey);
}

// "200 OK": the code and the reason phrase of a reply.
std::string statusText(const base::HttpResponse& r) {
  // Status 404 with reason "Not Found" gives "404 Not Found"; an empty reason gives just "404".
  return r.reason.empty() ? std::to_string(r.status) : std::to_string(r.status) + " " + r.reason;
}

// GET `url` and decode the first JSON value of its body, which must end
// within the size limit. Only the status test is left to the caller.
base::Result<base::HttpResponse> get(const base::HttpClient& client, const std::string& url) {
  base::HttpRequest req;
  req.method = "GET";
  req.url = url;
  // The body comes back undecoded; decodeDocument parses it, and the caller tests the status.
  return client.Do(req, kMaxDocumentBytes);
}

// The body's first JSON value as an object; JSON null reads as an empty object.
base::Result<boost::json::object> decodeDocument(const std::string& body, std::string_view what) {
  auto v = base::json::ParseFirst(body);
  if (!v) return base::Fail(v.error());
  // A null body then reaches the jwks_uri or keys checks as a document with no fields.
  if (v->is_null()) return boost::json::object();
  auto o = base::json::AsObject(*v, what);
  if (!o) return base::Fail(o.error());
  return **o;
}

}  // namespace

// Any field of the wrong JSON type, a payload that is not an object, or any exception becomes
// ErrMalformedJWT, so callers see one error for every bad payload. A JSON null payload yields
// all-default claims.
base::Result<Claims> DecodeClaims(std::string_view payload) {
  Claims c;
  try {
    auto v = base::json::Parse(payload);
    if (!v) return base::Fail(token::ErrMalformedJWT);
    if (v->is_null()) return c;
    if (!v->is_object()) return base::Fail(token::ErrMalformedJWT);
    const auto& o = v->get_object();
    using base::json::GetInt;
    using base::json::GetString;
    constexpr std::string_view w = "ghoidc.Claims";
    if (GetString(o, w, "sub", c.Sub) || GetString(o, w, "repository", c.Repository) ||
        GetString(o, w, "repository_id", c.RepositoryID) ||
        GetString(o, w, "repository_owner", c.RepositoryOwner) ||
        GetString(o, w, "repository_owner_id", c.RepositoryOwnerID) ||
        GetString(o, w, "environment", c.Environment) || GetString(o, w, "ref", c.Ref) ||
        GetString(o, w, "iss", c.Iss) || GetInt(o, w, "exp", c.Exp) || GetInt(o, w, "nbf", c.Nbf) ||
        GetInt(o, w, "iat", c.Iat)) {
      return base::Fail(token::ErrMalformedJWT);
    }
    // aud is kept as serialized JSON of whatever type it has, for audienceContains to parse; a
    // missing aud leaves Aud empty, which matches nothing.
    if (const auto* aud = base::json::Find(o, "aud")) c.Aud = boost::json::serialize(*aud);
  } catch (const std::exception&) {
    return base::Fail(token::ErrMalformedJWT);
  }
  return c;
}

// With want "reg": aud "reg" and ["x","reg"] match, and ["reg",null] matches because nulls are
// skipped. ["reg",5] fails despite the match, since any non-string item rejects the whole list.
bool audienceContains(std::string_view rawAud, std::string_view want) {
  if (rawAud.empty() || want.empty()) return false;
  auto v = base::json::Parse(rawAud);
  if (!v) return false;
  if (v->is_null()) return false;  // the empty string, never a wanted audience
  if (v->is_string()) return v->get_string() == want;
  if (!v->is_array()) return false;
  bool found = false;
  for (const auto& item : v->get_array()) {
    if (item.is_null()) continue;
    if (!item.is_string()) return false;  // not a list of strings at all
    if (item.get_string() == want) found = true;
  }
  return found;
}

Validator::Validator(std::string issuer, std::string audience)
    : IssuerURL(std::move(issuer)), Audience(std::move(audience)) {}

std::shared_ptr<Validator> New(std::string issuer, std::string audience) {
  // The empty issuer is replaced here only; the constructor itself keeps whatever it is given.
  if (issuer.empty()) issuer = std::string(DefaultIssuer);
  return std::make_shared<Validator>(std::move(issuer), std::move(audience));
}

// The HTTP client, if set, is reused; otherwise each call builds a fresh client with kHTTPTimeout
// truncated to milliseconds.
std::shared_ptr<const base::HttpClient> Validator::httpClient() const {
  if (HTTP) return HTTP;
  return std::make_shared<const base::HttpClient>(std::chrono::duration_cast<std::chrono::milliseconds>(kHTTPTimeout));
}

base::Result<std::string> Validator::discoverJWKSURL() const {
  auto client = httpClient();
  // Plain concatenation, so any trailing slash in IssuerURL stays in the URL.
  auto resp = get(*client, IssuerURL + std::string(kDiscoveryPath));
  if (!resp) return base::Fail(resp.error());
  // Any status other than 200 fails, with the text from statusText.
  if (resp->status != 200) return base::Fail(base::Errorf("openid-configuration returned {}", statusText(*resp)));
  try {
    auto doc = decodeDocument(resp->body, "ghoidc.discovery");
    if (!doc) return base::Fail(doc.error());
    std::string uri;
    if (auto err = base::json::GetString(*doc, "ghoidc.discovery", "jwks_uri", uri)) return base::Fail(err);
    if (uri.empty()) return base::Fail(base::Error::New("openid-configuration has no jwks_uri"));
    return uri;
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("openid-configuration: {}", e.what()));
  }
}

base::Result<std::map<std::string, token::Key>> Validator::fetchJWKS() const {
  std::string url = JWKSURL;
  // The discovered URL is not stored, so without JWKSURL every fetch runs discovery again.
  if (url.empty()) {
    auto found = discoverJWKSURL();
    if (!found) return base::Fail(found.error());
    url = std::move(*found);
  }
  auto client = httpClient();
  auto resp = get(*client, url);
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) return base::Fail(base::Errorf("JWKS endpoint returned {}", statusText(*resp)));

  std::map<std::string, token::Key> keys;
  try {
    auto doc = decodeDocument(resp->body, "ghoidc.jwks");
    if (!doc) return base::Fail(doc.error());
    const auto* list = base::json::Find(*doc, "keys");
    // A missing or null "keys" skips the loop and ends in the "no usable RSA keys" error; any
    // other non-array is a type error naming its JSON kind.
    if (list && !list->is_null()) {
      if (!list->is_array()) {
        return base::Fail(base::Errorf("json: cannot unmarshal {} into field ghoidc.jwks.keys of type []jwk",
                                       base::json::KindName(*list)));
      }
      for (const auto& item : list->get_array()) {
        if (item.is_null()) continue;  // an empty entry: no kty, skipped
        auto entry = base::json::AsObject(item, "ghoidc.jwk");
        // A non-object entry, or a field of the wrong type below, fails the whole set. Entries
        // that are not RSA or have no kid are only skipped.
        if (!entry) return base::Fail(entry.error());
        std::string kty, kid, n, e;
        constexpr std::string_view w = "ghoidc.jwk";
        if (auto err = base::json::GetString(**entry, w, "kty", kty)) return base::Fail(err);
        if (auto err = base::json::GetString(**entry, w, "kid", kid)) return base::Fail(err);
        if (auto err = base::json::GetString(**entry, w, "n", n)) return base::Fail(err);
        if (auto err = base::json::GetString(**entry, w, "e", e)) return base::Fail(err);
        if (kty != "RSA" || kid.empty()) continue;
        auto nBytes = base::Base64URLDecode(n);
        auto eBytes = base::Base64URLDecode(e);
        // An entry whose n or e is not valid base64url is skipped alone.
        if (!nBytes || !eBytes) continue;
        // A repeated kid keeps the later entry. A key OpenSSL refused is still stored, as an empty
        // key, and counts toward a non-empty set.
        keys.insert_or_assign(kid, rsaPublicKey(*nBytes, *eBytes));
      }
    }
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("JWKS: {}", e.what()));
  }
  // Failing here makes keyFor keep its old set, so a bad document never wipes cached keys.
  if (keys.empty()) return base::Fail(base::Error::New("JWKS contained no usable RSA keys"));
  return keys;
}

// Lookups run under mu_. The loop returns a cached key, waits for a running fetch, or fails fast;
// it breaks out only when this caller should fetch.
base::Result<token::Key> Validator::keyFor(const std::string& kid, base::Time now) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    auto cached = keys_.find(kid);
    bool have = cached != keys_.end();
    if (have && fetchedAt_ && now - *fetchedAt_ < kKeySetFresh) return cached->second;
    // A known key never waits for a fetch: while one runs, or within the
    // interval after the last attempt, the cached key serves whatever its age.
    if (have && (fetching_ || (lastAttempt_ && now - *lastAttempt_ < kFetchInterval))) return cached->second;
    if (fetching_) {
      // An unknown key id waits for the fetch in progress (one at a time) and
      // is then looked up again, in the set it brought.
      fetchDone_.wait(lock, [this] { return !fetching_; });
      continue;
    }
    // An unknown kid within kFetchInterval of the last attempt fails without fetching, so a stream
    // of tokens with unknown kids causes at most one fetch per interval.
    if (lastAttempt_ && now - *lastAttempt_ < kFetchInterval) {
      return base::Fail(base::Error::New("no JWKS key matches token kid"));
    }
    break;
  }

  lastAttempt_ = now;  // a failed attempt counts as well
  // Set while still locked, so other callers see the fetch before the lock is released.
  fetching_ = true;
  auto fresh = [&] {
    // The requests run without the lock, so lookups of known keys go on meanwhile.
    lock.unlock();
    // The destructor re-takes the lock, clears fetching_ and wakes all waiters even if fetchJWKS
    // throws, so nobody stays blocked on fetchDone_ and keys_ is touched below only with the lock
    // held.
    struct Relock {
      Validator& v;
      std::unique_lock<std::mutex>& lock;
      ~Relock() {
        lock.lock();
        v.fetching_ = false;
        v.fetchDone_.notify_all();
      }
    } relock{*this, lock};
    return fetchJWKS();
  }();

  // This looks in the old set, which stays untouched when the fetch fails.
  auto cached = keys_.find(kid);
  if (!fresh) {
    if (cached != keys_.end()) return cached->second;  // serve the stale key while the issuer is unreachable
    return base::Fail(base::Wrapf(fresh.error(), "fetch JWKS"));
  }
  // The whole set is replaced, so kids missing from the new set are dropped. fetchedAt_ takes this
  // caller's `now`, not the time the fetch ended.
  keys_ = std::move(*fresh);
  fetchedAt_ = now;
  auto it = keys_.find(kid);
  if (it == keys_.end()) return base::Fail(base::Error::New("no JWKS key matches token kid"));
  return it->second;
}

base::Result<Claims> Validator::Validate(std::string_view raw, base::Time now) {
  auto seg = token::DecodeSegments(raw);
  if (!seg) return base::Fail(seg.error());
  // Every other alg is rejected before any key lookup or network request.
  if (seg->header.Alg != "RS256") {
    return base::Fail(base::Errorf("unexpected alg {} (want RS256)", base::Quote(seg->header.Alg)));
  }
  auto key = keyFor(seg->header.Kid, now);
  if (!key) return base::Fail(key.error());
  // The signature is checked before the payload is decoded, so no claim from an unverified token
  // is used.
  if (auto err = token::VerifyRS256(seg->signingInput, seg->signature, *key)) return base::Fail(err);
  auto claims = DecodeClaims(seg->payload);
  if (!claims) return base::Fail(claims.error());
  // Exact string match against IssuerURL.
  if (claims->Iss != IssuerURL) return base::Fail(base::Errorf("unexpected issuer {}", base::Quote(claims->Iss)));
  if (!audienceContains(claims->Aud, Audience)) {
    return base::Fail(base::Errorf("token audience does not include {}", base::Quote(Audience)));
  }
  // now's count is taken as nanoseconds. The 128-bit arithmetic keeps (Exp + kLeewaySeconds) ×
  // 10^9 from overflowing for any 64-bit Exp.
  constexpr __int128 kNs = 1'000'000'000;
  __int128 nowNs = now.time_since_epoch().count();
  // Exp 0 skips the check. Otherwise, with Exp 1000 the token expires once now passes (1000 +
  // kLeewaySeconds) seconds.
  if (claims->Exp != 0 && nowNs > (static_cast<__int128>(claims->Exp) + kLeewaySeconds) * kNs) {
    return base::Fail(base::Error::New("token expired"));
  }
  // Nbf 0 skips the check. Otherwise the token is accepted from kLeewaySeconds before Nbf.
  if (claims->Nbf != 0 && nowNs < (static_cast<__int128>(claims->Nbf) - kLeewaySeconds) * kNs) {
    return base::Fail(base::Error::New("token not yet valid"));
  }
  return std::move(*claims);
}

}  // namespace ghoidc
