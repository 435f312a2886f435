#include "token/signer.hpp"

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"
#include "base/random.hpp"

namespace token {

namespace {

struct Pkcs8Deleter {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BldDeleter {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamDeleter {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// One line of `data` starting at `pos`, without its line ending; `next` is
// where the following line starts.
std::string_view lineAt(std::string_view data, size_t pos, size_t& next) {
  size_t nl = data.find('\n', pos);
  size_t end = nl == std::string_view::npos ? data.size() : nl;
  next = nl == std::string_view::npos ? data.size() : nl + 1;
  std::string_view line = data.substr(pos, end - pos);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

// The body of the first well-formed PEM block of `data`: a "-----BEGIN X-----"
// line, optional "Key: value" header lines, base64 lines, and the matching
// "-----END X-----" line. A malformed block is skipped and the search goes on
// after its BEGIN line. The label is not interpreted.
std::optional<std::string> firstPEMBlock(std::string_view data) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  size_t from = 0;
  while (from < data.size()) {
    size_t at = data.find(kBegin, from);
    if (at == std::string_view::npos) return std::nullopt;
    from = at + kBegin.size();
    if (at != 0 && data[at - 1] != '\n') continue;  // must start a line
    size_t next = 0;
    std::string_view typeLine = lineAt(data, at + kBegin.size(), next);
    if (!typeLine.ends_with("-----")) continue;
    std::string label(typeLine.substr(0, typeLine.size() - 5));
    std::string endLine = "-----END " + label + "-----";

    // Header lines (those holding ":") come first; the body runs to the END line.
    size_t pos = next;
    bool inHeaders = true;
    std::string b64;
    bool ended = false;
    while (pos < data.size()) {
      size_t after = 0;
      std::string_view line = lineAt(data, pos, after);
      if (line.starts_with("-----END ")) {
        ended = line == endLine;
        break;
      }
      if (inHeaders && line.find(':') != std::string_view::npos) {
        pos = after;
        continue;
      }
      inHeaders = false;
      for (char c : line) {
        if (c != ' ' && c != '\t' && c != '\r') b64.push_back(c);
      }
      pos = after;
    }
    if (!ended) continue;
    auto der = base::Base64StdDecode(b64);
    if (!der) continue;
    return std::move(*der);
  }
  return std::nullopt;
}

base::Result<Key> parsePKCS8(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* start = p;
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Deleter> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) {
    ERR_clear_error();
    return base::Fail(base::Error::New("pkcs8: malformed private key"));
  }
  if (static_cast<size_t>(p - start) != der.size()) {
    return base::Fail(base::Error::New("pkcs8: trailing data after the private key"));
  }
  Key k(EVP_PKCS82PKEY(info.get()));
  if (!k) {
    std::string why = OpenSSLErrors();
    return base::Fail(base::Error::New("pkcs8: cannot decode the private key: " + why));
  }
  return k;
}

bool isP256(EVP_PKEY* pkey) {
  char group[64] = {0};
  size_t glen = 0;
  if (EVP_PKEY_get_group_name(pkey, group, sizeof group, &glen) != 1) {
    ERR_clear_error();
    return false;
  }
  return OBJ_sn2nid(group) == NID_X9_62_prime256v1 || EC_curve_nist2nid(group) == NID_X9_62_prime256v1;
}

base::Result<std::string> pkcs8PEM(const Key& key) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Deleter> info(EVP_PKEY2PKCS8(key.get()));
  if (!info) return base::Fail(base::Error::New("pkcs8: cannot encode the private key: " + OpenSSLErrors()));
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (len <= 0) return base::Fail(base::Error::New("pkcs8: cannot encode the private key: " + OpenSSLErrors()));
  std::string b64 = base::Base64StdEncode(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(len)));
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  std::string pem = "-----BEGIN PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    pem.append(b64, i, 64);
    pem.push_back('\n');
  }
  pem += "-----END PRIVATE KEY-----\n";
  OPENSSL_cleanse(b64.data(), b64.size());
  return pem;
}

base::Error decodeError() { return ErrMalformedJWT; }

}  // namespace

base::Result<SigningKey> GenerateSigningKey() {
  Key k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!k) return base::Fail(base::Error::New("generate ECDSA key: " + OpenSSLErrors()));
  return k;
}

base::Result<std::string> keyID(const Key& pub) {
  EVP_PKEY* pkey = pub.get();
  if (!pkey || !EVP_PKEY_is_a(pkey, "EC")) return base::Fail(base::Error::New("key id: not an ECDSA key"));
  // Rebuild the public key from its coordinates so the SubjectPublicKeyInfo
  // always holds the uncompressed point, whatever form the key was read in.
  char group[64] = {0};
  size_t glen = 0;
  BIGNUM* xr = nullptr;
  BIGNUM* yr = nullptr;
  if (EVP_PKEY_get_group_name(pkey, group, sizeof group, &glen) != 1 ||
      EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_X, &xr) != 1 ||
      EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, &yr) != 1) {
    Bn x(xr), y(yr);
    return base::Fail(base::Error::New("key id: " + OpenSSLErrors()));
  }
  Bn x(xr), y(yr);
  int fieldBytes = (EVP_PKEY_get_bits(pkey) + 7) / 8;
  std::string point(1 + 2 * static_cast<size_t>(fieldBytes), '\0');
  point[0] = 0x04;
  auto* out = reinterpret_cast<unsigned char*>(point.data());
  if (BN_bn2binpad(x.get(), out + 1, fieldBytes) != fieldBytes ||
      BN_bn2binpad(y.get(), out + 1 + fieldBytes, fieldBytes) != fieldBytes) {
    return base::Fail(base::Error::New("key id: " + OpenSSLErrors()));
  }
  std::unique_ptr<OSSL_PARAM_BLD, BldDeleter> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1 ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed", 0) !=
          1) {
    return base::Fail(base::Error::New("key id: " + OpenSSLErrors()));
  }
  std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, CtxDeleter> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* rebuilt = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &rebuilt, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return base::Fail(base::Error::New("key id: " + OpenSSLErrors()));
  }
  Key pubOnly(rebuilt);
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(pubOnly.get(), &der);
  if (len <= 0) return base::Fail(base::Error::New("key id: " + OpenSSLErrors()));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(len), digest);
  OPENSSL_free(der);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

namespace {

// The key in the file's content, with its id.
base::Result<LoadedKey> parseKeyFile(const std::string& path, std::string& content) {
  auto der = firstPEMBlock(content);
  OPENSSL_cleanse(content.data(), content.size());
  if (!der) return base::Fail(base::Errorf("token signing key {}: not PEM", path));
  auto key = parsePKCS8(*der);
  OPENSSL_cleanse(der->data(), der->size());
  if (!key) return base::Fail(base::Wrapf(key.error(), fmt::format("token signing key {}", path)));
  if (!EVP_PKEY_is_a(key->get(), "EC")) {
    return base::Fail(base::Errorf("token signing key {}: not an ECDSA key", path));
  }
  // Tokens are ES256: only P-256 signatures fit its 32-byte fields.
  if (!isP256(key->get())) {
    return base::Fail(base::Errorf("token signing key {}: ECDSA key is not on curve P-256", path));
  }
  auto kid = keyID(*key);
  if (!kid) return base::Fail(kid.error());
  return LoadedKey{*key, *kid};
}

}  // namespace

base::Result<LoadedKey> LoadOrCreateSigningKey(const std::string& dataDir) {
  std::string path = base::JoinPath(dataDir, "token", "signing.key");

  auto content = base::ReadFile(path);
  if (content) return parseKeyFile(path, *content);
  if (!base::IsNotExist(content.error())) return base::Fail(content.error());

  auto key = GenerateSigningKey();
  if (!key) return base::Fail(key.error());
  auto pem = pkcs8PEM(*key);
  if (!pem) return base::Fail(pem.error());
  // The key file is created exclusively, in a directory only the owner may
  // enter. Several processes starting at once on a new data directory all
  // get here; one creates the file and the others load its key, so every
  // process signs and verifies with the same one.
  auto created = base::CreateFileExclusive(path, *pem, 0600, 0700);
  OPENSSL_cleanse(pem->data(), pem->size());
  if (!created) return base::Fail(created.error());
  if (!*created) {
    auto winner = base::ReadFile(path);
    if (!winner) return base::Fail(winner.error());
    return parseKeyFile(path, *winner);
  }
  auto kid = keyID(*key);
  if (!kid) return base::Fail(kid.error());
  return LoadedKey{*key, *kid};
}

std::string EncodeClaims(const Claims& c) {
  base::JsonWriter w;
  w.BeginObject()
      .Member("iss", c.Iss)
      .Member("sub", c.Sub)
      .Member("aud", c.Aud)
      .MemberInt("exp", c.Exp)
      .MemberInt("nbf", c.Nbf)
      .MemberInt("iat", c.Iat)
      .Member("jti", c.Jti);
  if (!c.Owner.empty()) w.Member("owner", c.Owner);
  w.Key("access").BeginArray();
  for (const auto& a : c.Access) {
    w.BeginObject().Member("type", a.Type).Member("name", a.Name).Key("actions").StringList(a.Actions).EndObject();
  }
  w.EndArray().EndObject();
  return w.take();
}

base::Result<Claims> DecodeClaims(std::string_view payload) {
  Claims c;
  try {
    auto v = base::json::Parse(payload);
    if (!v) return base::Fail(decodeError());
    if (v->is_null()) return c;
    if (!v->is_object()) return base::Fail(decodeError());
    const auto& o = v->get_object();
    using namespace base::json;
    if (GetString(o, "Claims", "iss", c.Iss) || GetString(o, "Claims", "sub", c.Sub) ||
        GetString(o, "Claims", "aud", c.Aud) || GetInt(o, "Claims", "exp", c.Exp) ||
        GetInt(o, "Claims", "nbf", c.Nbf) || GetInt(o, "Claims", "iat", c.Iat) ||
        GetString(o, "Claims", "jti", c.Jti) || GetString(o, "Claims", "owner", c.Owner)) {
      return base::Fail(decodeError());
    }
    if (const auto* acc = Find(o, "access"); acc && !acc->is_null()) {
      if (!acc->is_array()) return base::Fail(decodeError());
      for (const auto& item : acc->get_array()) {
        Access a;
        if (item.is_object()) {
          const auto& ao = item.get_object();
          std::optional<std::vector<std::string>> actions;
          if (GetString(ao, "Access", "type", a.Type) || GetString(ao, "Access", "name", a.Name) ||
              GetStringList(ao, "Access", "actions", actions)) {
            return base::Fail(decodeError());
          }
          if (actions) a.Actions = std::move(*actions);
        } else if (!item.is_null()) {
          return base::Fail(decodeError());
        }
        c.Access.push_back(std::move(a));
      }
    }
  } catch (const std::exception&) {
    return base::Fail(decodeError());
  }
  return c;
}

base::Result<Minted> Mint(const SigningKey& key, std::string_view kid, std::string_view issuer,
                          std::string_view audience, std::string_view subject, std::string_view owner,
                          const std::vector<Access>& access, base::Time now) {
  auto jti = base::RandomHexID();
  if (!jti) return base::Fail(jti.error());
  auto t = std::chrono::floor<std::chrono::seconds>(now);
  int64_t iat = t.time_since_epoch().count();

  Claims c;
  c.Iss = issuer;
  c.Sub = subject;
  c.Aud = audience;
  c.Exp = iat + kTokenLifetimeSeconds;
  c.Nbf = iat - kNotBeforeSkewSeconds;
  c.Iat = iat;
  c.Jti = std::move(*jti);
  c.Owner = owner;
  c.Access = access;

  Header h{"ES256", "JWT", std::string(kid)};
  auto tok = SignES256(EncodeHeader(h), EncodeClaims(c), key);
  if (!tok) return base::Fail(tok.error());
  return Minted{std::move(*tok), kTokenLifetimeSeconds, base::Time(t)};
}

base::Result<Claims> Verify(std::string_view tok, const Key& pub, std::string_view issuer,
                            std::string_view audience, base::Time now) {
  auto seg = DecodeSegments(tok);
  if (!seg) return base::Fail(seg.error());
  if (seg->header.Alg != "ES256") {
    return base::Fail(base::Errorf("unexpected alg {}", base::Quote(seg->header.Alg)));
  }
  if (auto err = VerifyES256(seg->signingInput, seg->signature, pub)) return base::Fail(err);
  auto claims = DecodeClaims(seg->payload);
  if (!claims) return base::Fail(claims.error());
  if (claims->Iss != issuer) return base::Fail(base::Errorf("unexpected issuer {}", base::Quote(claims->Iss)));
  if (claims->Aud != audience) {
    return base::Fail(base::Errorf("unexpected audience {}", base::Quote(claims->Aud)));
  }
  // Whole seconds against a nanosecond clock, in 128 bits so that no claim
  // value can overflow the comparison.
  constexpr __int128 kNs = 1'000'000'000;
  __int128 nowNs = now.time_since_epoch().count();
  if (nowNs > (static_cast<__int128>(claims->Exp) + kVerifyLeewaySeconds) * kNs) {
    return base::Fail(base::Error::New("token expired"));
  }
  if (nowNs < (static_cast<__int128>(claims->Nbf) - kVerifyLeewaySeconds) * kNs) {
    return base::Fail(base::Error::New("token not yet valid"));
  }
  return std::move(*claims);
}

}  // namespace token
