#include "token/signer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "support/harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing_support::ReadFileOr;
using testing_support::WriteFile;

// Runs a shell command line built from paths of our own temporary directory.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string shOut(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A fresh directory for each test, removed afterwards.
class KeyDir : public ::testing::Test {
 protected:
  testing_support::TempDir tmp_;
  std::string dir = tmp_.path();
  std::string keyPath = dir + "/token/signing.key";
};

using SigningKeyFile = KeyDir;

TEST_F(SigningKeyFile, CreatedOnceThenLoaded) {
  mode_t old = ::umask(022);
  auto first = token::LoadOrCreateSigningKey(dir);
  ::umask(old);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->kid.size(), 16u);
  EXPECT_EQ(first->kid.find_first_not_of("0123456789abcdef"), std::string::npos);

  struct stat st;
  ASSERT_EQ(::stat((dir + "/token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::string pem = ReadFileOr(keyPath);
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pem;
  EXPECT_TRUE(pem.ends_with("\n-----END PRIVATE KEY-----\n")) << pem;
  std::istringstream lines(pem);
  std::string line;
  std::vector<std::string> body;
  while (std::getline(lines, line)) {
    if (!line.starts_with("-----")) body.push_back(line);
  }
  ASSERT_FALSE(body.empty());
  for (size_t i = 0; i + 1 < body.size(); ++i) EXPECT_EQ(body[i].size(), 64u);
  EXPECT_LE(body.back().size(), 64u);

  // Nothing but the key is left in the directory.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir + "/token")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"signing.key"});

  auto second = token::LoadOrCreateSigningKey(dir);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->kid, first->kid);
  EXPECT_EQ(ReadFileOr(keyPath), pem);  // never rewritten

  // Both handles are the same key: a token of one verifies with the other.
  auto m = token::Mint(first->key, first->kid, "lodestow", "reg", "alice", "", {}, base::Now());
  ASSERT_TRUE(m);
  EXPECT_TRUE(token::Verify(m->token, second->key, "lodestow", "reg", base::Now()));
}

// Creators racing on a new data directory (threads here, processes in
// production) all end up with the one key that reached the file first.
TEST_F(SigningKeyFile, SimultaneousCreatorsShareOneKey) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::string data = tmp_.path() + "/race" + std::to_string(round);
    const int n = 6;
    std::atomic<int> ready{0};
    std::vector<std::string> kids(n);
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i) {
      ts.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < n) std::this_thread::yield();
        auto k = token::LoadOrCreateSigningKey(data);
        kids[i] = k ? k->kid : "error: " + k.error().message();
      });
    }
    for (auto& t : ts) t.join();
    auto loaded = token::LoadOrCreateSigningKey(data);
    ASSERT_TRUE(loaded) << loaded.error().message();
    for (const auto& kid : kids) EXPECT_EQ(kid, loaded->kid);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data + "/token")) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"signing.key"});
  }
}

TEST_F(SigningKeyFile, CreatesMissingParents) {
  std::string nested = dir + "/a/b";
  auto k = token::LoadOrCreateSigningKey(nested);
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_TRUE(fs::is_regular_file(nested + "/token/signing.key"));
}

// openssl writes the key; we load it and derive the same key id it does.
TEST_F(SigningKeyFile, LoadsKeysWrittenByOpenSSL) {
  const std::string gen = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null";
  struct Case {
    std::string name;
    std::string writeKey;  // shell pipeline writing PEM to standard output
  } cases[] = {
      {"uncompressed", gen},
      // The same key with its public point stored compressed inside the PKCS#8.
      {"compressed point", gen + " | openssl ec -conv_form compressed 2>/dev/null | openssl pkcs8 -topk8 -nocrypt"},
  };
  for (const auto& c : cases) {
    fs::create_directories(dir + "/token");
    ASSERT_EQ(sh("(" + c.writeKey + ") > " + keyPath), 0) << c.name;
    ASSERT_TRUE(ReadFileOr(keyPath).starts_with("-----BEGIN PRIVATE KEY-----")) << c.name;
    // The key id is taken over the uncompressed SubjectPublicKeyInfo (91 bytes).
    std::string der = dir + "/pub.der";
    ASSERT_EQ(sh("openssl pkey -in " + keyPath + " -pubout -outform DER -ec_conv_form uncompressed -out " + der), 0);
    EXPECT_EQ(fs::file_size(der), 91u);
    std::string want = shOut("sha256sum " + der + " | cut -c1-16");
    ASSERT_EQ(want.size(), 16u);

    auto k = token::LoadOrCreateSigningKey(dir);
    ASSERT_TRUE(k) << c.name << ": " << k.error().message();
    EXPECT_EQ(k->kid, want) << c.name;
    fs::remove_all(dir + "/token");
  }
}

// A minted token's signature, turned into DER, verifies with openssl against
// the public key exported from the key file.
TEST_F(SigningKeyFile, MintedTokensVerifyWithOpenSSL) {
  auto k = token::LoadOrCreateSigningKey(dir);
  ASSERT_TRUE(k) << k.error().message();
  auto m = token::Mint(k->key, k->kid, "lodestow", "registry.example:5000", "alice", "alice",
                       {{"repository", "alice/app", {"pull", "push"}}}, base::Now());
  ASSERT_TRUE(m) << m.error().message();
  auto d = token::DecodeSegments(m->token);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->signature.size(), 64u);

  ECDSA_SIG* es = ECDSA_SIG_new();
  ECDSA_SIG_set0(es, BN_bin2bn(reinterpret_cast<const unsigned char*>(d->signature.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(d->signature.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(es, &der);
  ASSERT_GT(derLen, 0);
  WriteFile(dir + "/sig.der", std::string(reinterpret_cast<char*>(der), static_cast<size_t>(derLen)));
  OPENSSL_free(der);
  ECDSA_SIG_free(es);
  WriteFile(dir + "/input", d->signingInput);
  WriteFile(dir + "/tampered", d->signingInput + "x");

  ASSERT_EQ(sh("openssl pkey -in " + keyPath + " -pubout -out " + dir + "/pub.pem"), 0);
  std::string verify = "openssl dgst -sha256 -verify " + dir + "/pub.pem -signature " + dir + "/sig.der ";
  EXPECT_EQ(shOut(verify + dir + "/input"), "Verified OK");
  EXPECT_NE(sh(verify + dir + "/tampered >/dev/null 2>&1"), 0);
  // The key id matches openssl's view of the public key.
  EXPECT_EQ(shOut("openssl pkey -in " + keyPath + " -pubout -outform DER | sha256sum | cut -c1-16"), k->kid);
  // And openssl reads the file as an unencrypted PKCS#8 P-256 key.
  EXPECT_NE(shOut("openssl pkey -in " + keyPath + " -noout -text 2>&1").find("prime256v1"), std::string::npos);
}

TEST_F(SigningKeyFile, RefusesUnusableFiles) {
  // PKCS#8 bodies made by openssl, wrapped as the cases need.
  auto pkcs8 = [&](const std::string& args) {
    std::string tmp = dir + "/gen.pem";
    EXPECT_EQ(sh("openssl genpkey " + args + " -out " + tmp + " 2>/dev/null"), 0);
    std::string pem = ReadFileOr(tmp);
    fs::remove(tmp);
    return pem;
  };
  std::string p256 = pkcs8("-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
  std::string rsa = pkcs8("-algorithm RSA -pkeyopt rsa_keygen_bits:1024");
  std::string p384 = pkcs8("-algorithm EC -pkeyopt ec_paramgen_curve:P-384");
  std::string ed = pkcs8("-algorithm ED25519");
  std::string sec1 = shOut("openssl ec -in /dev/stdin -outform PEM 2>/dev/null <<'EOF'\n" + p256 + "EOF");
  ASSERT_TRUE(sec1.starts_with("-----BEGIN EC PRIVATE KEY-----")) << sec1;
  std::string body = p256.substr(p256.find('\n') + 1);
  body = body.substr(0, body.find("-----END"));

  const std::string prefix = "token signing key " + keyPath + ": ";
  struct Case {
    std::string name;
    std::string content;
    std::string error;  // "" when the file must load
  } cases[] = {
      {"no PEM", "hello\n", prefix + "not PEM"},
      {"empty", "", prefix + "not PEM"},
      {"unterminated", "-----BEGIN PRIVATE KEY-----\n" + body, prefix + "not PEM"},
      {"mismatched END", "-----BEGIN PRIVATE KEY-----\n" + body + "-----END RSA KEY-----\n", prefix + "not PEM"},
      {"not base64", "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n", prefix + "not PEM"},
      {"RSA", rsa, prefix + "not an ECDSA key"},
      {"Ed25519", ed, prefix + "not an ECDSA key"},
      {"P-384", p384, prefix + "ECDSA key is not on curve P-256"},
      {"garbage body", "-----BEGIN PRIVATE KEY-----\naGVsbG8gd29ybGQ=\n-----END PRIVATE KEY-----\n",
       prefix + "pkcs8: malformed private key"},
      {"SEC1 body", sec1 + "\n", prefix + "pkcs8: malformed private key"},
      {"other label", "-----BEGIN EC PRIVATE KEY-----\n" + body + "-----END EC PRIVATE KEY-----\n", ""},
      {"text around", "some notes\n\n" + p256 + "trailing text\n", ""},
      {"CRLF", [&] {
         std::string s;
         for (char ch : p256) {
           if (ch == '\n') s += '\r';
           s += ch;
         }
         return s;
       }(),
       ""},
      {"bad block first", "-----BEGIN X-----\n@@@\n-----END X-----\n" + p256, ""},
  };
  for (const auto& c : cases) {
    WriteFile(keyPath, c.content);
    auto k = token::LoadOrCreateSigningKey(dir);
    if (c.error.empty()) {
      EXPECT_TRUE(k) << c.name << ": " << k.error().message();
    } else {
      ASSERT_FALSE(k) << c.name;
      EXPECT_EQ(k.error().message(), c.error) << c.name;
    }
    EXPECT_EQ(ReadFileOr(keyPath), c.content) << c.name;  // a bad file is never replaced
  }
}

TEST_F(SigningKeyFile, ReadFailuresAreReturnedAndNothingIsCreated) {
  // A directory where the key file belongs.
  fs::create_directories(keyPath);
  auto k = token::LoadOrCreateSigningKey(dir);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), "read " + keyPath + ": is a directory");
  fs::remove_all(dir + "/token");

  // A file where the directory belongs.
  WriteFile(dir + "/token", "not a directory");
  k = token::LoadOrCreateSigningKey(dir);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), "open " + keyPath + ": not a directory");
  EXPECT_EQ(ReadFileOr(dir + "/token"), "not a directory");
}

// The key file's path is the data directory, "token" and "signing.key" joined
// and cleaned, however the data directory is spelt; a relative data directory
// stays relative.
TEST_F(SigningKeyFile, PathIsJoinedAndCleaned) {
  WriteFile(keyPath, "no key here\n");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  struct Case {
    std::string dataDir;
    std::string wantPath;
  } cases[] = {
      {dir, keyPath},
      {dir + "/", keyPath},
      {dir + "//", keyPath},
      {dir + "/./", keyPath},
      {dir + "/missing/..", keyPath},
      {".", "token/signing.key"},
      {"./", "token/signing.key"},
      {"sub/../.", "token/signing.key"},
  };
  for (const auto& c : cases) {
    auto k = token::LoadOrCreateSigningKey(c.dataDir);
    ASSERT_FALSE(k) << c.dataDir;
    EXPECT_EQ(k.error().message(), "token signing key " + c.wantPath + ": not PEM") << c.dataDir;
  }
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_FALSE(fs::exists(dir + "/sub"));
  EXPECT_FALSE(fs::exists(dir + "/missing"));
}

const base::Time kNoon = base::FromUnixSeconds(1'767'268'800);  // 2026-01-01T12:00:00Z

struct MintedParts {
  std::string headerJSON;
  boost::json::object claims;
  std::string payload;
};

MintedParts parts(const std::string& tok) {
  auto d = token::DecodeSegments(tok);
  EXPECT_TRUE(d);
  MintedParts p;
  std::string h = *base::Base64URLDecode(tok.substr(0, tok.find('.')));
  p.headerJSON = h;
  p.payload = d->payload;
  p.claims = base::json::Parse(d->payload)->get_object();
  return p;
}

class Tokens : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = token::GenerateSigningKey();
    ASSERT_TRUE(k);
    key = *k;
    kid = *token::keyID(key);
  }
  token::SigningKey key;
  std::string kid;
};

TEST_F(Tokens, MintWritesHeaderAndClaimsInOrder) {
  auto m = token::Mint(key, kid, "lodestow", "reg.example", "alice<&>", "alice",
                       {{"repository", "alice/app", {"pull", "push"}}, {"repository", "bob/lib", {"pull"}}},
                       kNoon + 900ms);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->expiresIn, 1800);
  EXPECT_EQ(m->issuedAt, kNoon);  // cut down to the whole second, not rounded

  MintedParts p = parts(m->token);
  EXPECT_EQ(p.headerJSON, R"({"alg":"ES256","typ":"JWT","kid":")" + kid + "\"}");
  std::string jti(p.claims.at("jti").as_string());
  EXPECT_EQ(jti.size(), 32u);
  EXPECT_EQ(jti.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(p.payload,
            R"({"iss":"lodestow","sub":"alice\u003c\u0026\u003e","aud":"reg.example","exp":1767270600,)"
            R"("nbf":1767268740,"iat":1767268800,"jti":")" + jti +
                R"(","owner":"alice","access":[{"type":"repository","name":"alice/app","actions":["pull","push"]},)"
                R"({"type":"repository","name":"bob/lib","actions":["pull"]}]})");

  auto other = token::Mint(key, kid, "lodestow", "reg.example", "alice", "", {}, kNoon);
  ASSERT_TRUE(other);
  MintedParts q = parts(other->token);
  EXPECT_FALSE(q.claims.contains("owner"));
  EXPECT_EQ(q.payload.substr(q.payload.find("\"access\"")), R"("access":[]})");
  EXPECT_NE(q.claims.at("jti").as_string(), p.claims.at("jti").as_string());
}

TEST_F(Tokens, MintCutsTimesBeforeTheEpochDownToo) {
  auto m = token::Mint(key, kid, "lodestow", "aud", "s", "", {}, base::FromUnixSeconds(-10) + 300ms);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->issuedAt, base::FromUnixSeconds(-10));
  EXPECT_EQ(parts(m->token).claims.at("iat").as_int64(), -10);
}

TEST_F(Tokens, VerifyRoundTrip) {
  auto m = token::Mint(key, kid, "lodestow", "reg.example", "alice", "alice",
                       {{"repository", "alice/app", {"pull"}}}, kNoon);
  ASSERT_TRUE(m);
  auto c = token::Verify(m->token, key, "lodestow", "reg.example", kNoon + 10s);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Iss, "lodestow");
  EXPECT_EQ(c->Sub, "alice");
  EXPECT_EQ(c->Aud, "reg.example");
  EXPECT_EQ(c->Owner, "alice");
  EXPECT_EQ(c->Iat, 1'767'268'800);
  EXPECT_EQ(c->Exp, c->Iat + 1800);
  EXPECT_EQ(c->Nbf, c->Iat - 60);
  ASSERT_EQ(c->Access.size(), 1u);
  EXPECT_EQ(c->Access[0].Type, "repository");
  EXPECT_EQ(c->Access[0].Name, "alice/app");
  EXPECT_EQ(c->Access[0].Actions, std::vector<std::string>{"pull"});
}

TEST_F(Tokens, VerifyTimeBoundsAtFullPrecision) {
  auto m = token::Mint(key, kid, "lodestow", "aud", "s", "", {}, kNoon);
  ASSERT_TRUE(m);
  const base::Time exp = kNoon + 1800s, nbf = kNoon - 60s;
  struct Case {
    std::string name;
    base::Time now;
    std::string error;
  } cases[] = {
      {"at exp + 60s", exp + 60s, ""},
      {"1ns after exp + 60s", exp + 60s + 1ns, "token expired"},
      {"an hour later", exp + 1h, "token expired"},
      {"at nbf - 60s", nbf - 60s, ""},
      {"1ns before nbf - 60s", nbf - 60s - 1ns, "token not yet valid"},
      {"at issue", kNoon, ""},
  };
  for (const auto& c : cases) {
    auto r = token::Verify(m->token, key, "lodestow", "aud", c.now);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(Tokens, VerifyChecksInOrder) {
  auto other = *token::GenerateSigningKey();
  auto good = token::Mint(key, kid, "lodestow", "reg.example", "alice", "", {}, kNoon);
  ASSERT_TRUE(good);
  auto byOther = token::Mint(other, kid, "lodestow", "reg.example", "alice", "", {}, kNoon);
  ASSERT_TRUE(byOther);
  const std::string es = R"({"alg":"ES256","typ":"JWT"})";
  auto sign = [&](const std::string& header, const std::string& payload) {
    auto t = token::SignES256(header, payload, key);
    EXPECT_TRUE(t);
    return *t;
  };
  const std::string goodSig = good->token.substr(good->token.rfind('.'));
  struct Case {
    std::string name;
    std::string token;
    std::string error;
  } cases[] = {
      {"not a JWT", "abc.def", "malformed JWT"},
      {"padded segment", good->token + "=", "malformed JWT"},
      // The alg test comes before any signature test.
      {"RS256", base::Base64URLEncode(R"({"alg":"RS256"})") + ".e30.AAAA", "unexpected alg \"RS256\""},
      {"lower-case es256", base::Base64URLEncode(R"({"alg":"es256"})") + ".e30.", "unexpected alg \"es256\""},
      {"no alg", base::Base64URLEncode("{}") + ".e30.", "unexpected alg \"\""},
      {"other key", byOther->token, "invalid JWT signature"},
      {"tampered payload",
       good->token.substr(0, good->token.find('.') + 1) +
           base::Base64URLEncode(R"({"iss":"lodestow","sub":"root","aud":"reg.example","exp":9999999999})") + goodSig,
       "invalid JWT signature"},
      {"payload not JSON", sign(es, "nope"), "malformed JWT"},
      {"payload a list", sign(es, "[]"), "malformed JWT"},
      {"aud a list", sign(es, R"({"iss":"lodestow","aud":["reg.example"],"exp":9999999999})"), "malformed JWT"},
      {"exp as text", sign(es, R"({"iss":"lodestow","aud":"reg.example","exp":"9999999999"})"), "malformed JWT"},
      {"exp with fraction", sign(es, R"({"iss":"lodestow","aud":"reg.example","exp":9999999999.5})"),
       "malformed JWT"},
      {"access not a list", sign(es, R"({"iss":"lodestow","aud":"reg.example","access":{}})"), "malformed JWT"},
      {"actions not text", sign(es, R"({"iss":"lodestow","aud":"reg.example","access":[{"actions":[1]}]})"),
       "malformed JWT"},
      {"payload null", sign(es, "null"), "unexpected issuer \"\""},
      {"other issuer", sign(es, R"({"iss":"Lodestow","aud":"reg.example","exp":9999999999})"),
       "unexpected issuer \"Lodestow\""},
      {"other audience", sign(es, R"({"iss":"lodestow","aud":"old.example:5000","exp":9999999999})"),
       "unexpected audience \"old.example:5000\""},
      {"no exp", sign(es, R"({"iss":"lodestow","aud":"reg.example"})"), "token expired"},
      {"exp zero", sign(es, R"({"iss":"lodestow","aud":"reg.example","exp":0})"), "token expired"},
      {"far future nbf", sign(es, R"({"iss":"lodestow","aud":"reg.example","exp":9223372036854775807,)"
                                  R"("nbf":9223372036854775807})"),
       "token not yet valid"},
      {"keys in other case", sign(es, R"({"ISS":"lodestow","Aud":"reg.example","EXP":9999999999,"x":1})"), ""},
      {"good", good->token, ""},
  };
  for (const auto& c : cases) {
    auto r = token::Verify(c.token, key, "lodestow", "reg.example", kNoon);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
  auto r = token::Verify("a.b", key, "lodestow", "reg.example", kNoon);
  EXPECT_TRUE(base::Is(r.error(), token::ErrMalformedJWT));
  r = token::Verify(byOther->token, key, "lodestow", "reg.example", kNoon);
  EXPECT_TRUE(base::Is(r.error(), token::ErrInvalidSignature));
  r = token::Verify(sign(es, "[]"), key, "lodestow", "reg.example", kNoon);
  EXPECT_TRUE(base::Is(r.error(), token::ErrMalformedJWT));
}

TEST_F(Tokens, ChangedServiceNameEndsTokens) {
  auto m = token::Mint(key, kid, "lodestow", "old.example", "alice", "", {}, kNoon);
  ASSERT_TRUE(m);
  auto r = token::Verify(m->token, key, "lodestow", "new.example", kNoon);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unexpected audience \"old.example\"");
}

TEST_F(Tokens, ConcurrentMintAndVerify) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto m = token::Mint(key, kid, "lodestow", "aud", "s", "", {}, kNoon);
        if (!m || !token::Verify(m->token, key, "lodestow", "aud", kNoon)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
