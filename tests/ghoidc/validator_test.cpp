/*
 * Tests the OIDC token validator against a fake issuer that serves a discovery document and an RSA
 * key set from a local HTTP server. Issuer lets each test choose, per endpoint, a normal reply or
 * a failure mode, swap the served documents, and count requests. ValidatorTest gives every test a
 * fresh Issuer and a validator pointed at it. Its payload and token helpers sign a standard claim
 * set with fixed keys at a chosen instant. Every Validate call passes an explicit time, so the
 * six-hour cache lifetime, the 60 s refetch limit and the 60 s clock leeway are checked without
 * sleeping, and threaded tests check how concurrent lookups share a fetch.
 */
#include "ghoidc/validator.hpp"

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/local_http.hpp"
#include "support/rsa_jwt.hpp"

namespace {

using namespace std::chrono_literals;

using testing_support::LocalServer;

// ---------------------------------------------------------------------------
// Identity tokens signed in the test with RSA keys.

using testing_support::JWK;
using testing_support::RS256Sign;
using testing_support::RSAKey;

// Function-local static, so the key pair is generated once, on first use, and every token and JWK
// in the file agrees on it. Local static initialisation is thread-safe, which matters because
// worker threads call token() concurrently.
const RSAKey& key1() {
  static RSAKey k = testing_support::MakeRSAKey();
  return k;
}
// A second, independent key pair, used as the rotated-in key and as the wrong signer under a known
// kid.
const RSAKey& key2() {
  static RSAKey k = testing_support::MakeRSAKey();
  return k;
}

// A compact token over the given payload text.
std::string idToken(const token::Key& key, const std::string& kid, const std::string& payload,
                    const std::string& alg = "RS256") {
  // The header is concatenated without escaping, so alg and kid go in verbatim. An empty kid
  // yields "kid":"" rather than no kid member, and an alg like "RS256 " keeps its space.
  std::string header = R"({"alg":")" + alg + R"(","kid":")" + kid + R"(","typ":"JWT"})";
  return testing_support::SignedToken(key, header, payload);
}

// The fixed instant that all token times and validation times are relative to; no test reads the
// real clock.
const base::Time T0 = base::FromUnixSeconds(1'767'268'800);
// The audience every fixture validator is built with, and the aud that payload() puts in each
// token.
const char* kAudience = "registry.example:5000";

// ---------------------------------------------------------------------------
// The fake issuer: discovery document and key set on 127.0.0.1.

class Issuer {
 public:
  // Reply behaviour per endpoint: Normal serves the document; the others answer 503, a non-JSON
  // body, a body over 1 MiB, a redirect to itself, an empty reply (which the tests treat as a
  // dropped connection), or discovery with an empty jwks_uri.
  enum class Mode { Normal, Fail, NotJSON, Oversized, RedirectLoop, Hangup, NoJwksURI };

  // The handler captures this and runs on the server's threads, so it must only touch state
  // guarded by mu_ or atomic. The default key set holds key1 under kid "k1".
  Issuer()
      : srv_([this](const LocalServer::Request& r) { return handle(r); }) {
    jwks_ = R"({"keys":[)" + JWK(key1(), "k1") + "]}";
  }

  std::string url() const { return srv_.url(); }
  // Locks mu_ because handle() reads the documents under the same lock from the server's threads.
  void setJWKS(std::string doc) {
    std::lock_guard<std::mutex> l(mu_);
    jwks_ = std::move(doc);
  }
  void setDiscovery(std::string doc) {
    std::lock_guard<std::mutex> l(mu_);
    discovery_ = std::move(doc);
  }
  // Sets both endpoints at once, so a test can fail discovery while leaving the key set normal, or
  // the reverse.
  void setMode(Mode discovery, Mode jwks) {
    std::lock_guard<std::mutex> l(mu_);
    discoveryMode_ = discovery;
    jwksMode_ = jwks;
  }
  // The discovery count covers any target ending in the well-known path. The key-set count covers
  // only the exact target "/jwks".
  int discoveryRequests() const { return discoveryCount_.load(); }
  int jwksRequests() const { return jwksCount_.load(); }
  // Every request the server saw, including ones that match neither endpoint, such as redirect
  // hops.
  int requests() const { return srv_.requests(); }
  // The request targets in arrival order, used to check that discovery is fetched before the key
  // set.
  std::vector<std::string> targets() { return srv_.targets(); }

 private:
  // Holding mu_ for the whole reply keeps a document and its mode consistent while a test changes
  // them from another thread. Any target not ending in the discovery path is handled with the
  // key-set mode.
  std::string handle(const LocalServer::Request& r) {
    std::lock_guard<std::mutex> l(mu_);
    bool isDiscovery = r.target.ends_with("/.well-known/openid-configuration");
    Mode mode = isDiscovery ? discoveryMode_ : jwksMode_;
    if (isDiscovery) {
      ++discoveryCount_;
    } else if (r.target == "/jwks") {
      ++jwksCount_;
    }
    // With discovery_ empty, the default document names the server itself, U, as issuer and U +
    // "/jwks" as jwks_uri. So the default issuer claim matches the fixture validator's issuer URL.
    std::string doc = isDiscovery ? (discovery_.empty() ? R"({"issuer":")" + url() + R"(","jwks_uri":")" + url() +
                                                              "/jwks\"}"
                                                        : discovery_)
                                  : jwks_;
    switch (mode) {
      case Mode::Normal:
        // Only "/jwks" is served in Normal mode; any other non-discovery path gets 404.
        if (!isDiscovery && r.target != "/jwks") return LocalServer::Reply(404, "Not Found", "");
        return LocalServer::Reply(200, "OK", doc, "Content-Type: application/json\r\n");
      case Mode::Fail: return LocalServer::Reply(503, "Service Unavailable", "down for maintenance");
      case Mode::NotJSON: return LocalServer::Reply(200, "OK", "<html>hello</html>");
      case Mode::Oversized: {
        // A document whose value does not end within the first MiB.
        std::string big = R"({"pad":")" + std::string(1 << 20, 'x') + R"(","jwks_uri":")" + url() + "/jwks\"}";
        return LocalServer::Reply(200, "OK", big);
      }
      // The Location repeats the request's own target, so a client following redirects gets the
      // same 302 until it gives up.
      case Mode::RedirectLoop: return LocalServer::Reply(302, "Found", "", "Location: " + r.target + "\r\n");
      // An empty string is the reply for a dropped connection; the tests expect a "Get" transport
      // error for it.
      case Mode::Hangup: return std::string();
      case Mode::NoJwksURI: return LocalServer::Reply(200, "OK", R"({"issuer":"x","jwks_uri":""})");
    }
    // Reached only for a Mode value outside the enumerators.
    return std::string();
  }

  std::mutex mu_;
  std::string jwks_;
  std::string discovery_;
  Mode discoveryMode_ = Mode::Normal;
  Mode jwksMode_ = Mode::Normal;
  // Atomic so the getters can read the counts without taking mu_.
  std::atomic<int> discoveryCount_{0};
  std::atomic<int> jwksCount_{0};
  LocalServer srv_;  // last: stopped before the state above goes away
};

class ValidatorTest : public ::testing::Test {
 protected:
  // The fixture issuer is a member, so each test starts with zero counts and its own validator,
  // with no cache or rate-limit state shared between tests.
  void SetUp() override {
    // The fake issuer is on 127.0.0.1: no proxy of the surrounding environment may intervene.
    for (const char* var : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(var);
    v = ghoidc::New(issuer.url(), kAudience);
  }

  // A payload with the usual claims; `extra` members replace or add to them.
  std::string payload(const std::string& extra = "", base::Time now = T0) const {
    // The time claims make the token valid from now − 5 s to now + 300 s; at T0, exp is T0 + 300,
    // matching the Exp expectation of the first test.
    int64_t t = base::UnixSeconds(now);
    boost::json::object o;
    o["iss"] = issuer.url();
    o["aud"] = kAudience;
    o["sub"] = "repo:octo/app:ref:refs/heads/main";
    o["repository"] = "octo/app";
    o["repository_id"] = "123456";
    o["repository_owner"] = "octo";
    o["repository_owner_id"] = "987";
    o["environment"] = "prod";
    o["ref"] = "refs/heads/main";
    o["exp"] = t + 300;
    o["nbf"] = t - 5;
    o["iat"] = t - 5;
    // Each member of extra overwrites the claim of the same name. For example, {"exp":0} replaces
    // the computed exp, and a null member is kept as a JSON null, not removed.
    if (!extra.empty()) {
      auto more = base::json::Parse(extra);
      EXPECT_TRUE(more) << extra;
      for (const auto& kv : more->get_object()) o[kv.key()] = kv.value();
    }
    return boost::json::serialize(o);
  }

  std::string token(const std::string& extra = "", const std::string& kid = "k1") const {
    // Always signs with key1 at T0. A different kid makes a token whose signature is good but
    // whose key id the key set may not know.
    return idToken(key1().key, kid, payload(extra));
  }
  // A token valid around `at`.
  std::string tokenAt(base::Time at, const std::string& kid = "k1") const {
    // Needed by the cache tests, which validate hours after T0, when a T0 token would already be
    // expired.
    return idToken(key1().key, kid, payload("", at));
  }

  Issuer issuer;
  // Declared after issuer, so it is destroyed first, while the fake server is still up.
  std::shared_ptr<ghoidc::Validator> v;
};

// An empty issuer falls back to the public GitHub Actions issuer. HTTP and JWKSURL stay unset, and
// httpClient() then supplies a client with a 10 s timeout. A given issuer URL is kept as given,
// trailing slash included.
TEST(New, DefaultsTheIssuer) {
  auto v = ghoidc::New("", "aud");
  EXPECT_EQ(v->IssuerURL, "https://token.actions.githubusercontent.com");
  EXPECT_EQ(v->Audience, "aud");
  EXPECT_EQ(v->HTTP, nullptr);
  EXPECT_EQ(v->JWKSURL, "");
  auto w = ghoidc::New("https://issuer.example/", "aud");
  EXPECT_EQ(w->IssuerURL, "https://issuer.example/");
  EXPECT_EQ(w->httpClient()->timeout(), std::chrono::seconds(10));
}

TEST_F(ValidatorTest, FirstValidationFetchesDiscoveryThenKeySet) {
  // The first lookup runs discovery and then the key-set fetch, in that order, as the targets
  // check below shows.
  auto c = v->Validate(token(), T0);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(issuer.targets(), (std::vector<std::string>{"/.well-known/openid-configuration", "/jwks"}));
  EXPECT_EQ(c->Sub, "repo:octo/app:ref:refs/heads/main");
  EXPECT_EQ(c->Repository, "octo/app");
  EXPECT_EQ(c->RepositoryID, "123456");
  EXPECT_EQ(c->RepositoryOwner, "octo");
  EXPECT_EQ(c->RepositoryOwnerID, "987");
  EXPECT_EQ(c->Environment, "prod");
  EXPECT_EQ(c->Ref, "refs/heads/main");
  EXPECT_EQ(c->Iss, issuer.url());
  // Aud is kept as the claim's raw JSON text, quotes included, not as the decoded string.
  EXPECT_EQ(c->Aud, "\"registry.example:5000\"");
  EXPECT_EQ(c->Exp, base::UnixSeconds(T0) + 300);

  // Served from memory for six hours.
  for (auto at : {T0 + 1s, T0 + 1h, T0 + 6h - 1ns}) {
    EXPECT_TRUE(v->Validate(tokenAt(at), at)) << base::UnixSeconds(at);
  }
  EXPECT_EQ(issuer.requests(), 2);

  // After six hours a lookup refreshes the set (one more fetch).
  EXPECT_TRUE(v->Validate(tokenAt(T0 + 6h), T0 + 6h));
  EXPECT_EQ(issuer.discoveryRequests(), 2);
  EXPECT_EQ(issuer.jwksRequests(), 2);
}

TEST_F(ValidatorTest, UnknownKidsCauseAtMostOneFetchPerMinute) {
  ASSERT_TRUE(v->Validate(token(), T0));
  ASSERT_EQ(issuer.requests(), 2);

  // Within 60 s of the last attempt no request is made.
  for (int i = 0; i < 20; ++i) {
    // T0 + 59 s is within 60 s of the T0 fetch, so an unknown kid is refused from the cache
    // without any request.
    auto r = v->Validate(token("", "unknown-" + std::to_string(i)), T0 + 59s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no JWKS key matches token kid");
  }
  EXPECT_EQ(issuer.requests(), 2);

  // A burst from many threads after that: exactly one more fetch between them.
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  // Lookups start at T0 + 60 s, which is already far enough past the T0 fetch to permit one. All
  // threads together cause a single extra fetch, and every lookup is refused: 8 threads × 10
  // unique kids = 80.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto r = v->Validate(token("", "burst-" + std::to_string(t) + "-" + std::to_string(i)), T0 + 60s + 1s * i);
        if (!r && r.error().message() == "no JWKS key matches token kid") ++refused;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(refused.load(), 80);
  EXPECT_EQ(issuer.discoveryRequests(), 2);
  EXPECT_EQ(issuer.jwksRequests(), 2);

  // A rotated-in key is found by the next permitted fetch.
  issuer.setJWKS(R"({"keys":[)" + JWK(key1(), "k1") + "," + JWK(key2(), "k2") + "]}");
  std::string rotated = idToken(key2().key, "k2", payload());
  // T0 + 100 s is within 60 s of the burst's fetch, so the new set is not fetched yet. By T0 + 121
  // s it is, and the rotated token verifies.
  auto r = v->Validate(rotated, T0 + 100s);
  ASSERT_FALSE(r);  // still within 60 s of the burst's fetch
  EXPECT_EQ(r.error().message(), "no JWKS key matches token kid");
  EXPECT_TRUE(v->Validate(rotated, T0 + 121s));
  EXPECT_EQ(issuer.jwksRequests(), 3);
  // The old key is still there, the new set replaced the old one whole.
  EXPECT_TRUE(v->Validate(token(), T0 + 122s));
}

TEST_F(ValidatorTest, StaleKeysServedWhileTheIssuerIsDown) {
  ASSERT_TRUE(v->Validate(token(), T0));
  // From here on both endpoints answer 503.
  issuer.setMode(Issuer::Mode::Fail, Issuer::Mode::Fail);

  // Stale known key: the refresh fails and the cached key is used.
  const base::Time later = T0 + 7h;
  {
    // At T0 + 7 h the cached set is past six hours. The refresh fails at discovery, which is why
    // only the discovery count grows, yet the stale k1 still verifies.
    auto stale = v->Validate(tokenAt(later), later);
    EXPECT_TRUE(stale) << stale.error().message();
  }
  EXPECT_EQ(issuer.discoveryRequests(), 2);
  // No new attempt within the minute, the stale key still serves.
  EXPECT_TRUE(v->Validate(tokenAt(later + 30s), later + 30s));
  EXPECT_EQ(issuer.discoveryRequests(), 2);

  // A key never seen: the attempt fails with the fetch's error...
  auto r = v->Validate(token("", "never-seen"), later + 61s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "fetch JWKS: openid-configuration returned 503 Service Unavailable");
  EXPECT_EQ(issuer.discoveryRequests(), 3);
  // ...and within 60 s of that attempt no request is made.
  r = v->Validate(token("", "never-seen"), later + 62s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no JWKS key matches token kid");
  EXPECT_EQ(issuer.discoveryRequests(), 3);

  // Unreachable altogether (the connection drops): still served from the cache.
  issuer.setMode(Issuer::Mode::Hangup, Issuer::Mode::Hangup);
  // Three hours on, a refresh is due again and fails, but a known kid is still served from the
  // cache.
  EXPECT_TRUE(v->Validate(tokenAt(later + 3h), later + 3h));
  r = v->Validate(token("", "never-seen"), later + 4h);
  ASSERT_FALSE(r);
  // The transport error text after the prefix depends on the connection library, so only the
  // prefix is compared.
  EXPECT_TRUE(r.error().message().starts_with("fetch JWKS: Get \"" + issuer.url() +
                                              "/.well-known/openid-configuration\": "))
      << r.error().message();

  // Back up: the next permitted fetch refreshes the set.
  issuer.setMode(Issuer::Mode::Normal, Issuer::Mode::Normal);
  EXPECT_TRUE(v->Validate(tokenAt(later + 5h), later + 5h));
  // Every failed attempt stopped at discovery, so the key set has been fetched only at T0 and in
  // this recovery.
  EXPECT_EQ(issuer.jwksRequests(), 2);
}

TEST_F(ValidatorTest, FirstFetchFailureIsReported) {
  struct Case {
    std::string name;
    Issuer::Mode discovery, jwks;
    std::string want;  // exact message, or a prefix when it ends in "*"
  } cases[] = {
      {"discovery down", Issuer::Mode::Fail, Issuer::Mode::Normal,
       "fetch JWKS: openid-configuration returned 503 Service Unavailable"},
      {"key set down", Issuer::Mode::Normal, Issuer::Mode::Fail,
       "fetch JWKS: JWKS endpoint returned 503 Service Unavailable"},
      {"discovery not JSON", Issuer::Mode::NotJSON, Issuer::Mode::Normal, "fetch JWKS: *"},
      {"key set not JSON", Issuer::Mode::Normal, Issuer::Mode::NotJSON, "fetch JWKS: *"},
      {"no jwks_uri", Issuer::Mode::NoJwksURI, Issuer::Mode::Normal,
       "fetch JWKS: openid-configuration has no jwks_uri"},
      {"discovery over 1 MiB", Issuer::Mode::Oversized, Issuer::Mode::Normal, "fetch JWKS: unexpected EOF"},
      {"key set over 1 MiB", Issuer::Mode::Normal, Issuer::Mode::Oversized, "fetch JWKS: unexpected EOF"},
      {"redirect loop", Issuer::Mode::RedirectLoop, Issuer::Mode::Normal, "fetch JWKS: Get *"},
      {"connection dropped", Issuer::Mode::Normal, Issuer::Mode::Hangup, "fetch JWKS: Get *"},
  };
  // Each case gets its own issuer and validator, so no cached set or rate-limit timestamp leaks
  // between cases. The token's iss names the fixture issuer, but each case fails at the fetch,
  // before claims are compared.
  for (const auto& c : cases) {
    Issuer iss;
    iss.setMode(c.discovery, c.jwks);
    auto val = ghoidc::New(iss.url(), kAudience);
    auto r = val->Validate(idToken(key1().key, "k1", payload()), T0);
    ASSERT_FALSE(r) << c.name;
    // A trailing "*" turns the expectation into a prefix match, for messages whose tail comes from
    // the parser or the transport.
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(r.error().message().starts_with(c.want.substr(0, c.want.size() - 1)))
          << c.name << ": " << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
}

TEST_F(ValidatorTest, DocumentsMustEndWithinOneMiB) {
  // Deliberately left without a closing brace, so each case can append its own remainder.
  const std::string uri = R"({"jwks_uri":")" + issuer.url() + "/jwks\"";
  struct Case {
    std::string name;
    std::string doc;
    bool ok;
  } cases[] = {
      // Exactly 1,048,576 bytes, the value ending on the last one.
      {"exactly the limit", uri + ",\"pad\":\"" + std::string((1 << 20) - uri.size() - 10, 'p') + "\"}", true},
      {"one byte over", uri + ",\"pad\":\"" + std::string((1 << 20) - uri.size() - 9, 'p') + "\"}", false},
      // What follows the value is not read.
      {"value within, blanks after", uri + "}" + std::string(2 << 20, ' '), true},
      {"value within, garbage after", uri + "}" + std::string(2 << 20, '#'), true},
  };
  // Guards the size arithmetic above; without it, an off-by-one in the case would silently test
  // the wrong boundary.
  ASSERT_EQ(cases[0].doc.size(), size_t{1} << 20);
  for (const auto& c : cases) {
    Issuer iss;
    iss.setDiscovery(c.doc);
    auto val = ghoidc::New(iss.url(), kAudience);
    // Calls discovery directly, so only the discovery document's reading is exercised.
    auto url = val->discoverJWKSURL();
    EXPECT_EQ(url.has_value(), c.ok) << c.name << ": " << (url ? *url : url.error().message());
  }
}

TEST_F(ValidatorTest, AlgMustBeExactlyRS256AndNoRequestIsMade) {
  // The comparison is exact and case-sensitive, including whitespace. Every rejected alg,
  // including "none" and the HMAC one, fails before any key lookup.
  for (std::string alg : {"rs256", "Rs256", "RS256 ", "ES256", "none", "HS256", ""}) {
    auto r = v->Validate(idToken(key1().key, "k1", payload(), alg), T0);
    ASSERT_FALSE(r) << alg;
    EXPECT_EQ(r.error().message(), "unexpected alg \"" + alg + "\" (want RS256)");
  }
  // Structurally bad inputs: empty, no dots, empty segments, four segments, and a valid token with
  // a padding character appended. All map to the malformed-token error.
  for (const std::string& bad : std::vector<std::string>{"", "not a token", "eyJ..", "a.b.c.d", token() + "="}) {
    auto r = v->Validate(bad, T0);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(base::Is(r.error(), token::ErrMalformedJWT)) << bad;
  }
  // No alg or shape failure ever reached the issuer.
  EXPECT_EQ(issuer.requests(), 0);
}

TEST_F(ValidatorTest, SignatureIsCheckedBeforeClaims) {
  // Signed by another key under a known kid.
  std::string forged = idToken(key2().key, "k1", payload(R"({"repository_id":1})"));
  auto r = v->Validate(forged, T0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), token::ErrInvalidSignature));
  EXPECT_EQ(r.error().message(), "invalid JWT signature");

  // A token without kid finds no key, after one fetch.
  r = v->Validate(token("", ""), T0 + 2min);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no JWKS key matches token kid");
}

TEST_F(ValidatorTest, ClaimsDecodeStrictly) {
  struct Case {
    std::string name;
    std::string payloadText;
    std::string want;  // "" for success
  } cases[] = {
      {"repository_id a number", payload(R"({"repository_id":123456})"), "malformed JWT"},
      {"repository a list", payload(R"({"repository":["octo/app"]})"), "malformed JWT"},
      {"environment an object", payload(R"({"environment":{}})"), "malformed JWT"},
      {"exp with a fraction", payload(R"({"exp":1767269100.5})"), "malformed JWT"},
      {"exp with an exponent", payload(R"({"exp":1.7672691e9})"), "malformed JWT"},
      {"exp as text", payload(R"({"exp":"1767269100"})"), "malformed JWT"},
      {"nbf a bool", payload(R"({"nbf":true})"), "malformed JWT"},
      {"not JSON", "{{", "malformed JWT"},
      {"a list", "[]", "malformed JWT"},
      {"trailing text", payload() + "x", "malformed JWT"},
      {"null", "null", "unexpected issuer \"\""},
      {"nulls are empty", payload(R"({"repository_id":null,"environment":null,"exp":null,"nbf":null})"), ""},
      {"other key case", R"({"ISS":")" + issuer.url() + R"(","AUD":"registry.example:5000"})", ""},
      {"unknown keys", payload(R"({"job_workflow_ref":"x","runner_environment":{"a":1}})"), ""},
      {"other issuer", payload(R"({"iss":"https://evil.example"})"), "unexpected issuer \"https://evil.example\""},
      {"issuer with slash", payload(R"({"iss":")" + issuer.url() + "/\"}"),
       "unexpected issuer \"" + issuer.url() + "/\""},
  };
  for (const auto& c : cases) {
    auto r = v->Validate(idToken(key1().key, "k1", c.payloadText), T0);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
  // Checks the error's identity, not just its text, for a claim type mismatch.
  auto r = v->Validate(idToken(key1().key, "k1", payload(R"({"repository_id":1})")), T0);
  EXPECT_TRUE(base::Is(r.error(), token::ErrMalformedJWT));
}

TEST_F(ValidatorTest, Audience) {
  const std::string err = "token audience does not include \"registry.example:5000\"";
  struct Case {
    std::string name;
    std::string payloadText;
    std::string want;
  } cases[] = {
      {"string", payload(R"({"aud":"registry.example:5000"})"), ""},
      {"list containing it", payload(R"({"aud":["sts.amazonaws.com","registry.example:5000"]})"), ""},
      {"list with a null and it", payload(R"({"aud":[null,"registry.example:5000"]})"), ""},
      {"other string", payload(R"({"aud":"registry.example"})"), err},
      {"other case", payload(R"({"aud":"Registry.example:5000"})"), err},
      {"list without it", payload(R"({"aud":["a","b"]})"), err},
      {"empty list", payload(R"({"aud":[]})"), err},
      {"missing", R"({"iss":")" + issuer.url() + "\"}", err},
      {"null", payload(R"({"aud":null})"), err},
      {"list with a number", payload(R"({"aud":["registry.example:5000",5]})"), err},
      {"number", payload(R"({"aud":5000})"), err},
      {"object", payload(R"({"aud":{"registry.example:5000":true}})"), err},
  };
  for (const auto& c : cases) {
    auto r = v->Validate(idToken(key1().key, "k1", c.payloadText), T0);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
}

// Works on the raw JSON text of aud. Empty or unparsable text never matches, an empty wanted value
// never matches, even against "", and numbers or booleans are not compared as text.
TEST(AudienceContains, RawValues) {
  struct Case {
    std::string raw, want;
    bool result;
  } cases[] = {
      {R"("a")", "a", true},     {R"("a")", "b", false},        {R"(["b","a"])", "a", true},
      {R"([null,"a"])", "a", true}, {R"(["a",1])", "a", false}, {R"(["a",["a"]])", "a", false},
      {"null", "a", false},      {"", "a", false},              {R"("")", "", false},
      {R"("a")", "", false},     {"5", "5", false},             {"true", "true", false},
      {R"({"a":1})", "a", false}, {"[]", "a", false},           {"not json", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ghoidc::audienceContains(c.raw, c.want), c.result) << c.raw << " / " << c.want;
  }
}

TEST_F(ValidatorTest, TimeWindow) {
  const int64_t t = base::UnixSeconds(T0);
  // Merges the given exp and nbf over payload() at T0; a zero disables that bound.
  auto with = [&](const std::string& times) { return idToken(key1().key, "k1", payload(times)); };
  const std::string exp = R"({"exp":)" + std::to_string(t) + R"(,"nbf":0})";
  const std::string nbf = R"({"exp":0,"nbf":)" + std::to_string(t) + "}";
  struct Case {
    std::string name;
    std::string tok;
    base::Time now;
    std::string want;
  } cases[] = {
      {"exp + 60s", with(exp), T0 + 60s, ""},
      {"exp + 60s + 1ns", with(exp), T0 + 60s + 1ns, "token expired"},
      {"nbf - 60s", with(nbf), T0 - 60s, ""},
      {"nbf - 60s - 1ns", with(nbf), T0 - 60s - 1ns, "token not yet valid"},
      {"exp zero never expires", with(R"({"exp":0,"nbf":0})"), T0 + 24h * 365 * 50, ""},
      {"exp and nbf missing", idToken(key1().key, "k1",
                                      R"({"iss":")" + issuer.url() + R"(","aud":"registry.example:5000"})"),
       base::FromUnixSeconds(0), ""},
      {"nbf zero always valid", with(R"({"exp":0,"nbf":0})"), base::FromUnixSeconds(-100000), ""},
      {"huge exp", with(R"({"exp":9223372036854775807,"nbf":0})"), T0, ""},
      {"huge nbf", with(R"({"exp":0,"nbf":9223372036854775807})"), T0, "token not yet valid"},
      {"very negative exp", with(R"({"exp":-9223372036854775807,"nbf":0})"), T0, "token expired"},
  };
  for (const auto& c : cases) {
    auto r = v->Validate(c.tok, c.now);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
}

TEST_F(ValidatorTest, IssuerWithTrailingSlash) {
  // The configured issuer keeps its slash, so the discovery path is appended to it directly,
  // giving a double slash. The token's iss must then carry the slash too.
  auto val = ghoidc::New(issuer.url() + "/", kAudience);
  auto r = val->Validate(idToken(key1().key, "k1", payload(R"({"iss":")" + issuer.url() + "/\"}")), T0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(issuer.targets().front(), "//.well-known/openid-configuration");
  // Without the slash the token's issuer does not match.
  r = val->Validate(token(), T0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unexpected issuer \"" + issuer.url() + "\"");
}

TEST_F(ValidatorTest, KeySetEntries) {
  RSAKey k1 = key1(), k2 = key2();
  // One entry per rejection rule: a padded modulus, lower-case kty, no kid, an EC key,
  // standard-alphabet base64 and a null entry. Only entries with a kid, kty "RSA" and unpadded
  // URL-safe values survive.
  std::string set = R"({"keys":[)"
                    R"({"kty":"RSA","kid":"padded","n":")" + k1.n + R"(=","e":")" + k1.e + R"("},)"
                    R"({"kty":"rsa","kid":"lower","n":")" + k1.n + R"(","e":")" + k1.e + R"("},)"
                    R"({"kty":"RSA","n":")" + k1.n + R"(","e":")" + k1.e + R"("},)"
                    R"({"kty":"EC","kid":"ec","crv":"P-256","x":"AA","y":"AA"},)"
                    R"({"kty":"RSA","kid":"std-alphabet","n":"a+b/","e":"AQAB"},)"
                    R"(null,)" +
                    JWK(k1, "dup") + "," + JWK(k2, "dup") + "," + JWK(k1, "good") + "]}";
  issuer.setJWKS(set);
  // With a configured key-set URL, fetchJWKS skips discovery, as the zero discovery count
  // confirms.
  v->JWKSURL = issuer.url() + "/jwks";
  auto keys = v->fetchJWKS();
  ASSERT_TRUE(keys) << keys.error().message();
  std::vector<std::string> ids;
  for (const auto& kv : *keys) ids.push_back(kv.first);
  EXPECT_EQ(ids, (std::vector<std::string>{"dup", "good"}));
  EXPECT_EQ(issuer.discoveryRequests(), 0);  // a configured key-set URL skips discovery

  // The later entry of a duplicate kid wins.
  std::string input = "a.b";
  EXPECT_FALSE(token::VerifyRS256(input, RS256Sign(k2.key, input), keys->at("dup")));
  EXPECT_TRUE(token::VerifyRS256(input, RS256Sign(k1.key, input), keys->at("dup")));

  struct Case {
    std::string name;
    std::string doc;
    std::string want;
  } cases[] = {
      {"no usable keys", R"({"keys":[{"kty":"rsa","kid":"a","n":"AQAB","e":"AQAB"}]})",
       "JWKS contained no usable RSA keys"},
      {"empty list", R"({"keys":[]})", "JWKS contained no usable RSA keys"},
      {"no keys member", R"({})", "JWKS contained no usable RSA keys"},
      {"null document", "null", "JWKS contained no usable RSA keys"},
      {"kid a number", R"({"keys":[{"kty":"RSA","kid":5,"n":"AQAB","e":"AQAB"}]})", "*"},
      {"keys an object", R"({"keys":{}})", "*"},
      {"entry a string", R"({"keys":["x"]})", "*"},
      {"a list", R"([])", "*"},
      {"empty body", "", "EOF"},
  };
  for (const auto& c : cases) {
    issuer.setJWKS(c.doc);
    auto r = v->fetchJWKS();
    ASSERT_FALSE(r) << c.name;
    if (c.want != "*") {
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
}

TEST_F(ValidatorTest, FollowsRedirectsToTheDocuments) {
  // Redirects every request to the same path on the real issuer, so a successful fetch shows
  // redirects are followed.
  LocalServer front([&](const LocalServer::Request& r) {
    return LocalServer::Reply(302, "Found", "", "Location: " + issuer.url() + r.target + "\r\n");
  });
  v->JWKSURL = front.url() + "/jwks";
  auto keys = v->fetchJWKS();
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(keys->count("k1"), 1u);
}

TEST_F(ValidatorTest, HonoursTheConfiguredClient) {
  // poll returns when the client closes the connection, as well as on data or after 5 s, so the
  // handler ends soon after the 200 ms client gives up.
  LocalServer slow([](const LocalServer::Request& r) {
    pollfd p{r.fd, POLLIN, 0};
    ::poll(&p, 1, 5000);  // until the client gives up
    return std::string();
  });
  auto val = ghoidc::New(slow.url(), kAudience);
  val->HTTP = std::make_shared<base::HttpClient>(std::chrono::milliseconds(200));
  // A configured client is returned as is, rather than the default 10 s one.
  EXPECT_EQ(val->httpClient(), val->HTTP);
  auto r = val->Validate(token(), T0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("fetch JWKS: Get \"" + slow.url())) << r.error().message();
}

TEST_F(ValidatorTest, ConcurrentValidationsShareOneFetch) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // 8 threads × 20 lookups = 160, all within the first minute. Concurrent first lookups must share
  // one discovery and one key-set fetch rather than each starting their own.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (v->Validate(token(), T0 + 1s * i)) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 160);
  EXPECT_EQ(issuer.discoveryRequests(), 1);
  EXPECT_EQ(issuer.jwksRequests(), 1);
}

// A key-set fetch stalled at a slow issuer holds up no login whose key is
// cached, fresh or stale, while a login with an unknown key id waits for that
// fetch instead of starting one of its own.
TEST_F(ValidatorTest, CachedKeysNeverWaitForAFetchInProgress) {
  // The issuer's key-set handler stalls on this latch once `stall` is set.
  std::mutex mu;
  std::condition_variable cv;
  bool stall = false, stalled = false, released = false;
  int jwksRequests = 0;
  LocalServer slow([&](const LocalServer::Request& r) {
    if (r.target.ends_with(ghoidc::kDiscoveryPath)) {
      // Builds jwks_uri from the Host header, so it points back at this server whatever port it
      // got.
      return LocalServer::Reply(200, "OK", R"({"jwks_uri":"http://)" + r.Header("Host") + R"(/jwks"})");
    }
    std::unique_lock<std::mutex> l(mu);
    ++jwksRequests;
    // Before stall is set, the key set has k1 only. The stalled reply adds k2, so a lookup for k2
    // can succeed only through the stalled fetch.
    if (!stall) return LocalServer::Reply(200, "OK", R"({"keys":[)" + JWK(key1(), "k1") + "]}");
    stalled = true;
    cv.notify_all();
    cv.wait_for(l, 20s, [&] { return released; });  // bounded: a broken validator fails, never hangs
    return LocalServer::Reply(200, "OK", R"({"keys":[)" + JWK(key1(), "k1") + "," + JWK(key2(), "k2") + "]}");
  });
  auto val = ghoidc::New(slow.url(), kAudience);
  // A 30 s client timeout outlasts the handler's 20 s bound, so the stalled request is never cut
  // short by the client.
  val->HTTP = std::make_shared<base::HttpClient>(std::chrono::milliseconds(30000));
  auto tok = [&](const RSAKey& k, const std::string& kid, base::Time at) {
    // Overrides iss with the slow server's URL, since payload() names the fixture issuer.
    return idToken(k.key, kid, payload(R"({"iss":")" + slow.url() + R"("})", at));
  };

  ASSERT_TRUE(val->Validate(tok(key1(), "k1", T0), T0));  // k1 cached at T0

  std::atomic<bool> fetcherDone{false};
  // Start as failures, so a thread that never ran shows "not run" instead of passing by default.
  base::Result<ghoidc::Claims> fetched = base::Fail(base::Error::New("not run"));
  base::Result<ghoidc::Claims> waited = base::Fail(base::Error::New("not run"));
  // Declared before release, so release is destroyed first. Its destructor frees the stalled
  // handler before the jthreads join, and an early ASSERT return cannot hang.
  std::jthread fetcher, waiter;
  struct Release {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& released;
    void operator()() {
      std::lock_guard<std::mutex> l(mu);
      released = true;
      cv.notify_all();
    }
    ~Release() { (*this)(); }
  } release{mu, cv, released};

  {
    std::lock_guard<std::mutex> l(mu);
    // Set only after the T0 fetch, so that first fetch completed normally.
    stall = true;
  }
  // An unknown key id a minute later starts a fetch, which stalls.
  fetcher = std::jthread([&] {
    // T0 + 61 s is more than 60 s after the T0 fetch, so this unknown kid starts the fetch that
    // stalls.
    fetched = val->Validate(tok(key2(), "k2", T0 + 61s), T0 + 61s);
    fetcherDone = true;
  });
  {
    std::unique_lock<std::mutex> l(mu);
    // Waits until the stalled request has actually reached the handler, so the checks below run
    // while the fetch is blocked.
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return stalled; })) << "the key-set fetch never reached the issuer";
  }

  // Logins with the cached key complete while that fetch is still blocked:
  // the key fresh, and the key stale with a refresh due.
  for (base::Time at : {T0 + 62s, T0 + 7h}) {
    // At T0 + 7 h a refresh is due, yet this lookup returns from the stale cache and starts no
    // second fetch, as the final count of two shows.
    auto r = val->Validate(tok(key1(), "k1", at), at);
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_FALSE(fetcherDone.load()) << "a cached key waited for the fetch";
  }

  // Another unknown key id within the minute waits for the fetch in progress
  // and then finds its key in the set that fetch brings.
  waiter = std::jthread([&] { waited = val->Validate(tok(key2(), "k2", T0 + 63s), T0 + 63s); });

  // Releasing here lets both threads finish. The destructor's second call later only sets released
  // again.
  release();
  fetcher.join();
  waiter.join();
  ASSERT_TRUE(fetched) << fetched.error().message();
  ASSERT_TRUE(waited) << waited.error().message();
  EXPECT_EQ(fetched->Sub, "repo:octo/app:ref:refs/heads/main");
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(jwksRequests, 2);  // one at start, the stalled one: never two at once
}

}  // namespace
