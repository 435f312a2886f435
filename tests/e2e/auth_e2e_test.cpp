// Caller authentication, the repository guards and the token endpoint,
// exercised through the real binary over loopback with owners written
// through the store before the server starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "store/store.hpp"
#include "support/auth_e2e.hpp"
#include "support/harness.hpp"

namespace ts = testing_support;

namespace {

// Two distinct passwords, so a scan of the log can tell whose password leaked, and each serves as
// the wrong password for the other owner.
constexpr const char* kAlicePass = "alice-Secret-71";
constexpr const char* kBobPass = "bob-Secret-72";
// A password with the shape of a JWT (its header decodes to {"alg":"HS256"}).
constexpr const char* kJwtPass = "eyJhbGciOiJIUzI1NiJ9.e30.c2lnbmF0dXJl";

// Sent only when tokens are on. In every reply carrying both challenges it is the first header
// line and the Basic one the second.
constexpr const char* kBearerChallenge =
    "Bearer realm=\"http://registry.invalid:5000/token\",service=\"registry.invalid:5000\"";
constexpr const char* kBasicChallenge = "Basic realm=\"registry\"";

// Serialized so the access claim compares as one string; the order of entries, and of actions
// inside each entry, matters.
std::string accessOf(const std::string& tok) { return boost::json::serialize(ts::TokenClaims(tok).at("access")); }

class AuthE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ts::TempDir();
    auto st = store::New(dir_->path());
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->CreateOwner("alice", kAlicePass, std::nullopt));
    ASSERT_TRUE((*st)->CreateOwner("bob", kBobPass, store::Permissions{false, std::vector<std::string>{"alice/*"}}));
    ASSERT_TRUE((*st)->CreateOwner("dave", kJwtPass, std::nullopt));
  }
  // Frees the directory object created in SetUpTestSuite.
  static void TearDownTestSuite() { delete dir_; }

  static const std::string& data() { return dir_->path(); }

  // The issuer points at a closed loopback port: no request ever leaves the machine.
  static ts::Env tokenEnv(const std::string& url = ts::kPublicURL) {
    // REGISTRY_PUBLIC_URL turns on the token endpoint, the Bearer challenge and federated login.
    // Servers started without it answer /token with 501 and treat a JWT-shaped password as an
    // ordinary one.
    return {{"REGISTRY_PUBLIC_URL", url}, {"REGISTRY_GH_OIDC_ISSUER", "http://127.0.0.1:9"}};
  }

  static ts::HttpReply get(const ts::ServerProcess& srv, const std::string& target, const std::string& auth = "",
                           const std::string& method = "GET",
                           std::vector<std::pair<std::string, std::string>> extra = {}) {
    // Every request in these tests goes through here. An empty auth is logged as no-credentials,
    // and extra adds headers, with repeated names sent as separate lines.
    return ts::CallWithAuth(srv, method, target, auth, std::move(extra));
  }

  // A token from /token for Basic credentials and the given query.
  static std::string fetchToken(const ts::ServerProcess& srv, const std::string& user, const std::string& pass,
                                const std::string& query) {
    // Uses EXPECT rather than ASSERT because the helper returns a value. On any failure it returns
    // "", and callers assert the result is non-empty.
    auto r = get(srv, "/token" + query, ts::BasicAuth(user, pass));
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = base::json::Parse(r.body);
    if (!v || !v->is_object()) return "";
    return std::string(v->as_object().at("token").as_string());
  }

  static ts::TempDir* dir_;
};

ts::TempDir* AuthE2E::dir_ = nullptr;

TEST_F(AuthE2E, BasicCredentialsOnTheBaseCheck) {
  ts::ServerProcess srv(data());
  auto ok = get(srv, "/v2/", ts::BasicAuth("alice", kAlicePass));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "");
  // The successful base check has an empty body and no Content-Type, only the API version header.
  EXPECT_FALSE(ok.Has("Content-Type"));
  EXPECT_EQ(ok.Header("Docker-Distribution-Api-Version"), "registry/2.0");

  // HEAD is served by the GET route.
  EXPECT_EQ(get(srv, "/v2/", ts::BasicAuth("alice", kAlicePass), "HEAD").status, 200);
  // Without a public URL a JWT-shaped password is an ordinary password.
  EXPECT_EQ(get(srv, "/v2/", ts::BasicAuth("dave", kJwtPass)).status, 200);

  // Every row is refused the same way; only the log reason differs. The user is quoted with
  // escapes (a NUL as \x00), and whitespace in the user or password adds a hint. An existing owner
  // with another owner's password is a bad password, and with tokens off a Bearer value is not
  // read as credentials.
  struct Case {
    std::string auth;
    std::string reason;
  } cases[] = {
      {"", "no-credentials"},
      {ts::BasicAuth("nobody", kAlicePass), "unknown-owner user=\"nobody\""},
      {ts::BasicAuth("", kAlicePass), "unknown-owner user=\"\""},
      {ts::BasicAuth("alice ", kAlicePass), "unknown-owner user=\"alice \" hint=user-has-whitespace"},
      {ts::BasicAuth("alice", "not-" + std::string(kAlicePass)), "bad-password user=\"alice\""},
      {ts::BasicAuth("alice", std::string(kAlicePass) + "\n"), "bad-password user=\"alice\" hint=password-has-whitespace"},
      {ts::BasicAuth("bob", kAlicePass), "bad-password user=\"bob\""},
      {ts::BasicAuth(std::string("a\0b", 3), kBobPass), "unknown-owner user=\"a\\x00b\""},
      {"Bearer " + std::string(kJwtPass), "no-credentials"},  // tokens are off
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto r = get(srv, "/v2/", c.auth);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, ts::Envelope("UNAUTHORIZED", "authentication required"));
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    // Tokens are off here, so only the Basic challenge is sent.
    EXPECT_EQ(r.Headers("WWW-Authenticate"), std::vector<std::string>{kBasicChallenge});
    EXPECT_NE(srv.log().find("auth failed: reason=" + c.reason + " ip=127.0.0.1:"), std::string::npos) << srv.log();
  }
  // No trusted proxy is configured: X-Forwarded-For is the client's word, and
  // the "ip" field stays the peer.
  size_t fromPeer = ts::CountOf(srv.log(), "auth failed: reason=no-credentials ip=127.0.0.1:");
  get(srv, "/v2/", "", "GET", {{"X-Forwarded-For", " 203.0.113.9 , 10.0.0.1"}});
  EXPECT_EQ(ts::CountOf(srv.log(), "auth failed: reason=no-credentials ip=127.0.0.1:"), fromPeer + 1) << srv.log();
  // The forwarded client address appears nowhere in the log.
  EXPECT_EQ(srv.log().find("203.0.113.9"), std::string::npos) << srv.log();

  std::string log = srv.log();
  EXPECT_EQ(log.find(kAlicePass), std::string::npos) << "a password reached the log";
  EXPECT_EQ(log.find(kBobPass), std::string::npos) << "a password reached the log";
}

// Malformed, unpadded, colon-less, wrong-scheme, lowercase-scheme and oversized values all end in
// the same 401 with both challenges.
TEST_F(AuthE2E, GarbageCredentialsAreRefusedWithoutHarm) {
  ts::ServerProcess srv(data(), tokenEnv());
  std::vector<std::string> garbage = {
      "Basic",
      "Basic ",
      "Basic ====",
      "Basic !!!!",
      "Basic YWxpY2U",                                 // unpadded
      "Basic " + base::Base64StdEncode("alice"),       // no ":"
      "Basic " + base::Base64StdEncode(std::string(300, '\xff')),
      "Digest username=\"alice\", response=\"x\"",
      "Negotiate YIIBhgYGKwYBBQUCoIIBejCCAXagMDAuBgkqhkiC9xIBAgIGCSqGSIb3EgECAgYKKwYBBAGCNwICHgYKKwYBBAGCNwICCg==",
      "basic",
      "Bearer",
      "Token abc",
      "Basic " + std::string(60000, 'A'),
      "Basic " + base::Base64StdEncode(std::string(40000, 'u') + ":" + kAlicePass),
      "Bearer " + std::string(60000, 'e'),
      "Bearer eyJ.eyJ.eyJ",
      "Bearer ..",
  };
  for (const auto& g : garbage) {
    auto r = get(srv, "/v2/", g);
    EXPECT_EQ(r.status, 401) << g.substr(0, 40);
    EXPECT_EQ(r.body, ts::Envelope("UNAUTHORIZED", "authentication required")) << g.substr(0, 40);
    EXPECT_EQ(r.Headers("WWW-Authenticate"), (std::vector<std::string>{kBearerChallenge, kBasicChallenge}));
  }
  // Beyond what one header field may hold the HTTP layer gives up on the
  // connection before any guard runs; the server itself carries on.
  get(srv, "/v2/", "Basic " + std::string(200000, 'A'));
  // The process is still up afterwards: health answers and a good login still works, so the
  // dropped connection left the server serving.
  EXPECT_TRUE(srv.running());
  EXPECT_EQ(get(srv, "/_mgmt/health").status, 200);
  EXPECT_EQ(get(srv, "/v2/", ts::BasicAuth("alice", kAlicePass)).status, 200);
  EXPECT_EQ(srv.log().find(kAlicePass), std::string::npos);
}

TEST_F(AuthE2E, ChallengesAndFederatedShapeWithAPublicURL) {
  ts::ServerProcess srv(data(), tokenEnv());
  // Without credentials, a server with tokens on sends both challenges.
  auto r = get(srv, "/v2/");
  EXPECT_EQ(r.status, 401);
  // Exactly two challenges, each its own header line, Bearer first.
  EXPECT_EQ(r.Headers("WWW-Authenticate"), (std::vector<std::string>{kBearerChallenge, kBasicChallenge}));

  // With federation on, a JWT-shaped password goes to the federated login
  // alone and is never compared with the stored password.
  auto fed = get(srv, "/v2/", ts::BasicAuth("dave", kJwtPass));
  EXPECT_EQ(fed.status, 401);
  std::string log = srv.log();
  // The federated login refuses the token on its alg, and that line must come before the auth
  // failure line for the same request.
  size_t rejected = log.find("federation: token rejected: unexpected alg \"HS256\" (want RS256)\n");
  size_t refused = log.find("auth failed: reason=federated-token-rejected ip=127.0.0.1:");
  ASSERT_NE(rejected, std::string::npos) << log;
  ASSERT_NE(refused, std::string::npos) << log;
  EXPECT_LT(rejected, refused);
  // On /token the same password is answered with "invalid credentials", not the "authentication
  // required" of /v2/.
  auto tok = get(srv, "/token", ts::BasicAuth("dave", kJwtPass));
  EXPECT_EQ(tok.status, 401);
  EXPECT_EQ(tok.body, ts::Envelope("UNAUTHORIZED", "invalid credentials"));
  EXPECT_EQ(srv.log().find(kJwtPass), std::string::npos);
}

TEST_F(AuthE2E, TokenEndpointRefusals) {
  {
    // Without a public URL, /token is 501 with or without valid credentials, and no challenge is
    // sent.
    ts::ServerProcess off(data());
    for (std::string auth : {std::string(), ts::BasicAuth("alice", kAlicePass)}) {
      auto r = get(off, "/token?scope=repository:alice/app:pull", auth);
      EXPECT_EQ(r.status, 501);
      EXPECT_EQ(r.body, ts::Envelope("UNSUPPORTED", "token auth is not configured (REGISTRY_PUBLIC_URL unset)"));
      EXPECT_FALSE(r.Has("WWW-Authenticate"));
    }
  }
  ts::ServerProcess srv(data(), tokenEnv());
  // A wrong service is reported before missing credentials.
  auto bad = get(srv, "/token?service=other-name");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, ts::Envelope("DENIED", "unknown service"));
  EXPECT_FALSE(bad.Has("WWW-Authenticate"));

  // An empty service, the URL-encoded right one and extra parameters all pass the service check.
  // They fail only for missing credentials, with the token realm's Basic challenge.
  for (std::string q : {"", "?service=", "?service=registry.invalid%3A5000", "?service=registry.invalid:5000&x=1"}) {
    auto r = get(srv, "/token" + q);
    EXPECT_EQ(r.status, 401) << q;
    EXPECT_EQ(r.body, ts::Envelope("UNAUTHORIZED", "authentication required"));
    EXPECT_EQ(r.Headers("WWW-Authenticate"), std::vector<std::string>{"Basic realm=\"registry-token\""});
  }
  // Values that carry no usable Basic credentials count as missing credentials: the body says
  // "authentication required", not "invalid credentials".
  for (std::string auth : {std::string("Basic !!"), std::string("Bearer abc"),
                           "Basic " + base::Base64StdEncode("alice")}) {
    auto r = get(srv, "/token", auth);
    EXPECT_EQ(r.status, 401) << auth;
    EXPECT_EQ(r.body, ts::Envelope("UNAUTHORIZED", "authentication required"));
  }
  // Refused credentials are logged with the line and the reasons of the
  // Basic road; the password never reaches the log.
  const std::string guess = "wrong-Guess-93";
  // Owner names match case-sensitively, so "Alice" is unknown. dave's JWT-shaped password goes to
  // the federated login, not the password check.
  struct Refusal {
    std::string user, pass, reason;
  } refusals[] = {
      {"alice", guess, "bad-password user=\"alice\""},
      {"alice", std::string(kAlicePass) + "\n", "bad-password user=\"alice\" hint=password-has-whitespace"},
      {"bob", kAlicePass, "bad-password user=\"bob\""},
      {"nobody", kAlicePass, "unknown-owner user=\"nobody\""},
      {"Alice", kAlicePass, "unknown-owner user=\"Alice\""},
      {"alice ", guess, "unknown-owner user=\"alice \" hint=user-has-whitespace"},
      {"", "", "unknown-owner user=\"\""},
      {"dave", kJwtPass, "federated-token-rejected"},  // a JWT-shaped password goes to the federated login
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.reason);
    // Counts this reason's lines before the call, so each row must add exactly one line even when
    // a reason repeats across rows.
    size_t before = ts::CountOf(srv.log(), "auth failed: reason=" + c.reason + " ip=127.0.0.1:");
    auto r = get(srv, "/token?scope=repository:alice/app:pull", ts::BasicAuth(c.user, c.pass));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, ts::Envelope("UNAUTHORIZED", "invalid credentials"));
    EXPECT_EQ(r.Headers("WWW-Authenticate"), std::vector<std::string>{"Basic realm=\"registry-token\""});
    std::string log = srv.log();
    EXPECT_EQ(ts::CountOf(log, "auth failed: reason=" + c.reason + " ip=127.0.0.1:"), before + 1) << log;
  }
  std::string log = srv.log();
  // Calls without usable credentials are logged as on the Basic road, too.
  EXPECT_EQ(ts::CountOf(log, "auth failed: reason=no-credentials ip=127.0.0.1:"), 7u) << log;
  const std::regex line(
      R"(auth failed: reason=\S+( user="[^"]*"( hint=\S+)?)? ip=127\.0\.0\.1:\d+ method=GET path=/token\n)");
  // 7 missing-credential lines plus 8 refusals give 15. Each line logs the path without its query
  // string, and user and hint appear only on refusals that name a user.
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()), 15) << log;
  EXPECT_EQ(log.find(guess), std::string::npos) << "a password reached the log";
  EXPECT_EQ(log.find(kAlicePass), std::string::npos) << "a password reached the log";
  EXPECT_EQ(log.find(kJwtPass), std::string::npos) << "a password reached the log";

  // A granted token is no refusal.
  EXPECT_FALSE(fetchToken(srv, "alice", kAlicePass, "").empty());
  // Still 15 after a granted token.
  EXPECT_EQ(ts::CountOf(srv.log(), "auth failed"), 15u);
}

TEST_F(AuthE2E, TokenReplyAndGrants) {
  ts::ServerProcess srv(data(), tokenEnv());
  // access_token and token must carry the same string, expires_in is 1800 and issued_at is in
  // whole seconds. The keys come in exactly this order, the body ends in a newline, and there is
  // no Cache-Control header.
  auto r = get(srv, "/token?service=registry.invalid:5000&scope=repository:alice/app:pull,push",
               ts::BasicAuth("alice", kAlicePass));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_FALSE(r.Has("Cache-Control"));
  std::smatch m;
  static const std::regex shape(
      R"re(^\{"access_token":"([A-Za-z0-9_.-]+)","expires_in":1800,"issued_at":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)","token":"([A-Za-z0-9_.-]+)"\}\n$)re");
  ASSERT_TRUE(std::regex_match(r.body, m, shape)) << r.body;
  EXPECT_EQ(m[1], m[3]);
  std::string tok = m[1];
  auto claims = ts::TokenClaims(tok);
  EXPECT_EQ(claims.at("iss"), "lodestow");
  EXPECT_EQ(claims.at("sub"), "alice");
  EXPECT_EQ(claims.at("owner"), "alice");
  EXPECT_EQ(claims.at("aud"), ts::kService);
  // exp minus iat matches the 1800 of expires_in.
  EXPECT_EQ(claims.at("exp").as_int64() - claims.at("iat").as_int64(), 1800);
  // "issued_at" is the token's own issue time, in whole seconds.
  EXPECT_EQ(m[2], base::FormatRFC3339(base::FromUnixSeconds(claims.at("iat").as_int64())));
  // Both requested actions are granted, in the order requested.
  EXPECT_EQ(accessOf(tok), R"([{"type":"repository","name":"alice/app","actions":["pull","push"]}])");

  struct Case {
    std::string user, pass, query, access;
  } cases[] = {
      {"alice", kAlicePass, "", "[]"},
      {"alice", kAlicePass, "?scope=repository:bob/app:pull,push",
       R"([{"type":"repository","name":"bob/app","actions":["pull"]}])"},
      {"bob", kBobPass, "?scope=repository:bob/app:pull,push",
       R"([{"type":"repository","name":"bob/app","actions":["pull"]}])"},
      {"bob", kBobPass, "?scope=repository:alice/x:push,pull&scope=repository:carol/y:pull",
       R"([{"type":"repository","name":"alice/x","actions":["pull"]}])"},
      {"alice", kAlicePass, "?scope=repository:alice/app:*&scope=repository:alice/app:&scope=registry:catalog:*", "[]"},
      {"alice", kAlicePass, "?scope=repository:Alice/app:pull", "[]"},
      {"alice", kAlicePass, "?scope=repository:alice/app:pull,pull",
       R"([{"type":"repository","name":"alice/app","actions":["pull","pull"]}])"},
      {"alice", kAlicePass, "?scope=repository:alice/b:push&scope=repository:carol/c:pull",
       R"([{"type":"repository","name":"alice/b","actions":["push"]},{"type":"repository","name":"carol/c","actions":["pull"]}])"},
      {"alice", kAlicePass, "?scope=repository:alice/a:pull+repository:alice/b:pull", "[]"},
  };
  for (const auto& c : cases) {
    std::string t = fetchToken(srv, c.user, c.pass, c.query);
    ASSERT_FALSE(t.empty()) << c.query;
    EXPECT_EQ(accessOf(t), c.access) << c.user << " " << c.query;
  }
  // The token string never reaches the log.
  EXPECT_EQ(srv.log().find(tok), std::string::npos);
}

TEST_F(AuthE2E, BearerTokensThroughTheGuards) {
  ts::ServerProcess srv(data(), tokenEnv());
  std::string push = fetchToken(srv, "alice", kAlicePass, "?scope=repository:alice/app:pull,push");
  std::string pull = fetchToken(srv, "alice", kAlicePass, "?scope=repository:alice/app:pull");
  ASSERT_FALSE(push.empty());
  ASSERT_FALSE(pull.empty());

  EXPECT_EQ(get(srv, "/v2/", "Bearer " + push).status, 200);
  // PassedGuard judges only whether the guard let the request through, not what the handler
  // answered after it.
  EXPECT_TRUE(ts::PassedGuard(get(srv, "/v2/alice/app/tags/list", "Bearer " + pull)));
  // A token reads its whole namespace, and push on one repository pushes to all of it.
  EXPECT_TRUE(ts::PassedGuard(get(srv, "/v2/alice/other/tags/list", "Bearer " + pull)));
  EXPECT_TRUE(ts::PassedGuard(get(srv, "/v2/alice/other/blobs/uploads/", "Bearer " + push, "POST")));

  // Bearer callers are refused with 401 and a scoped challenge.
  auto rd = get(srv, "/v2/bob/app/tags/list", "Bearer " + push);
  EXPECT_EQ(rd.status, 401);
  EXPECT_EQ(rd.body, ts::Envelope("UNAUTHORIZED", "insufficient scope for this repository"));
  EXPECT_EQ(rd.Headers("WWW-Authenticate"),
            (std::vector<std::string>{std::string(kBearerChallenge) +
                                          ",scope=\"repository:bob/app:pull\",error=\"insufficient_scope\"",
                                      kBasicChallenge}));
  EXPECT_NE(srv.log().find("pull denied: user=\"alice\" repo=bob/app ip=127.0.0.1:"), std::string::npos);

  // A write into another namespace asks for pull,push in its challenge.
  auto ns = get(srv, "/v2/bob/app/blobs/uploads/", "Bearer " + push, "POST");
  EXPECT_EQ(ns.status, 401);
  EXPECT_EQ(ns.body, ts::Envelope("UNAUTHORIZED", "cannot write to another owner's namespace"));
  EXPECT_EQ(ns.Headers("WWW-Authenticate"),
            (std::vector<std::string>{std::string(kBearerChallenge) +
                                          ",scope=\"repository:bob/app:pull,push\",error=\"insufficient_scope\"",
                                      kBasicChallenge}));
  EXPECT_NE(srv.log().find("write denied: user=\"alice\" reason=namespace-mismatch target=bob ip=127.0.0.1:"),
            std::string::npos);

  // A pull-only token may not write even in its own namespace.
  auto po = get(srv, "/v2/alice/app/manifests/latest", "Bearer " + pull, "PUT");
  EXPECT_EQ(po.status, 401);
  EXPECT_EQ(po.body, ts::Envelope("UNAUTHORIZED", "this credential is not permitted to push"));
  EXPECT_NE(srv.log().find("write denied: user=\"alice\" reason=pull-only-credential ip=127.0.0.1:"),
            std::string::npos);

  // Bearer values the guard does not take as tokens.
  auto lower = get(srv, "/v2/", "bearer " + push);
  EXPECT_EQ(lower.status, 401);
  auto bad = get(srv, "/v2/", "Bearer not.a.token");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.Headers("WWW-Authenticate"), (std::vector<std::string>{kBearerChallenge, kBasicChallenge}));
  std::string log = srv.log();
  EXPECT_NE(log.find("auth failed: reason=no-credentials ip=127.0.0.1:"), std::string::npos);
  EXPECT_NE(log.find("auth failed: reason=bad-bearer-token err=\"malformed JWT\" ip=127.0.0.1:"), std::string::npos);
  EXPECT_EQ(log.find(push), std::string::npos) << "a token reached the log";
  EXPECT_EQ(log.find(pull), std::string::npos) << "a token reached the log";
}

// Basic callers get 403 DENIED and no challenge for the same refusals that give a Bearer caller
// 401.
TEST_F(AuthE2E, BasicCallersAreRefusedWith403) {
  ts::ServerProcess srv(data(), tokenEnv());
  std::string bob = ts::BasicAuth("bob", kBobPass);
  EXPECT_TRUE(ts::PassedGuard(get(srv, "/v2/alice/app/tags/list", bob)));  // pull scope alice/*
  EXPECT_TRUE(ts::PassedGuard(get(srv, "/v2/bob/app/manifests/latest", bob, "HEAD")));

  struct Case {
    std::string method, path, message, logLine;
  } cases[] = {
      {"GET", "/v2/carol/x/tags/list", "not authorized to pull this repository",
       "pull denied: user=\"bob\" repo=carol/x ip=127.0.0.1:"},
      {"POST", "/v2/bob/app/blobs/uploads/", "this credential is not permitted to push",
       "write denied: user=\"bob\" reason=pull-only-credential ip=127.0.0.1:"},
      {"POST", "/v2/alice/app/blobs/uploads/", "cannot write to another owner's namespace",
       "write denied: user=\"bob\" reason=namespace-mismatch target=alice ip=127.0.0.1:"},
  };
  for (const auto& c : cases) {
    auto r = get(srv, c.path, bob, c.method);
    EXPECT_EQ(r.status, 403) << c.path;
    EXPECT_EQ(r.body, ts::Envelope("DENIED", c.message));
    EXPECT_FALSE(r.Has("WWW-Authenticate"));
    EXPECT_NE(srv.log().find(c.logLine), std::string::npos) << c.logLine;
  }
  // Full access still gives no write into another owner's namespace; alice's own namespace passes.
  auto ns = get(srv, "/v2/bob/app/blobs/uploads/", ts::BasicAuth("alice", kAlicePass), "POST");
  EXPECT_EQ(ns.status, 403);
  EXPECT_EQ(ns.body, ts::Envelope("DENIED", "cannot write to another owner's namespace"));
  EXPECT_TRUE(ts::PassedGuard(get(srv, "/v2/alice/app/blobs/uploads/", ts::BasicAuth("alice", kAlicePass), "POST")));
}

// Uses its own directory, because this test restarts servers over it with different public URLs.
TEST_F(AuthE2E, TokenForAnotherServiceIsRefusedAfterRestart) {
  ts::TempDir dir;
  {
    auto st = store::New(dir.path());
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->CreateOwner("alice", kAlicePass, std::nullopt));
  }
  std::string tok;
  std::string key;
  {
    ts::ServerProcess one(dir.path(), tokenEnv("https://one.invalid"));
    tok = fetchToken(one, "alice", kAlicePass, "?scope=repository:alice/app:pull");
    // The signing key lives under the data directory, so a restarted server reads the same key.
    key = ts::ReadFileOr(dir / "token/signing.key");
  }
  ASSERT_FALSE(tok.empty());
  {
    // Same key, same service: still accepted.
    ts::ServerProcess again(dir.path(), tokenEnv("https://one.invalid/"));
    // A trailing slash on the public URL changes nothing; the token is still accepted.
    EXPECT_EQ(get(again, "/v2/", "Bearer " + tok).status, 200);
  }
  ts::ServerProcess two(dir.path(), tokenEnv("https://two.invalid"));
  // The key is unchanged, so the refusal below comes from the audience alone.
  EXPECT_EQ(ts::ReadFileOr(dir / "token/signing.key"), key);
  auto r = get(two, "/v2/alice/app/tags/list", "Bearer " + tok);
  // A token for another audience counts as no valid credentials: 401 "authentication required",
  // with the audience in the log line.
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, ts::Envelope("UNAUTHORIZED", "authentication required"));
  EXPECT_NE(two.log().find("auth failed: reason=bad-bearer-token err=\"unexpected audience \\\"one.invalid\\\"\" "
                           "ip=127.0.0.1:"),
            std::string::npos)
      << two.log();
}

TEST_F(AuthE2E, TrustedProxyReads) {
  ts::ServerProcess srv(data(), {{"REGISTRY_TRUSTED_PROXY_CIDRS", "127.0.0.0/8"}});
  // Anonymous reads are admitted when the last X-Forwarded-For item is a plain address inside the
  // trusted networks, including the IPv4-mapped form and surrounding blanks. Items with a port,
  // brackets or a host name are refused, as are a missing header and any write. When a read is
  // admitted, its credentials are not looked at.
  struct Case {
    std::string method, path;
    std::optional<std::string> xff;
    std::string auth;
    bool admitted;
  } cases[] = {
      {"GET", "/v2/", "203.0.113.9, 127.0.0.5", "", true},
      {"HEAD", "/v2/", "127.0.0.5", "", true},
      {"GET", "/v2/", "127.0.0.5", ts::BasicAuth("alice", "wrong"), true},  // credentials not looked at
      {"GET", "/v2/", "::ffff:127.0.0.5", "", true},
      {"GET", "/v2/", " 127.0.0.5 ", "", true},
      {"GET", "/v2/carol/app/tags/list", "127.0.0.5", "", true},  // no owner: every repository reads
      {"GET", "/v2/", "127.0.0.5, 203.0.113.9", "", false},       // the last item decides
      {"GET", "/v2/", "127.0.0.5:4000", "", false},
      {"GET", "/v2/", "[127.0.0.5]", "", false},
      {"GET", "/v2/", "[::ffff:127.0.0.5]:80", "", false},
      {"GET", "/v2/", "localhost", "", false},
      {"GET", "/v2/", std::nullopt, "", false},
      {"PUT", "/v2/alice/app/manifests/latest", "127.0.0.5", "", false},
      {"POST", "/v2/alice/app/blobs/uploads/", "127.0.0.5", "", false},
      {"PATCH", "/v2/alice/app/blobs/uploads/0123456789abcdef0123456789abcdef", "127.0.0.5", "", false},
      {"DELETE", "/v2/alice/app/manifests/latest", "127.0.0.5", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.xff.value_or("-"));
    std::vector<std::pair<std::string, std::string>> extra;
    if (c.xff) extra.emplace_back("X-Forwarded-For", *c.xff);
    // Counted first, so admitted calls can prove that no failure line was written.
    size_t before = ts::CountOf(srv.log(), "auth failed");
    auto r = get(srv, c.path, c.auth, c.method, extra);
    if (c.admitted) {
      EXPECT_TRUE(ts::PassedGuard(r)) << r.status;
      EXPECT_EQ(ts::CountOf(srv.log(), "auth failed"), before);
    } else {
      EXPECT_EQ(r.status, 401);
      // Tokens are off on this server, so only the Basic challenge is sent. A refusal is logged as
      // no credentials with its method and path.
      EXPECT_EQ(r.Headers("WWW-Authenticate"), std::vector<std::string>{kBasicChallenge});
      EXPECT_EQ(ts::CountOf(srv.log(), "auth failed: reason=no-credentials ip="), before + 1);
      EXPECT_NE(srv.log().find("method=" + c.method + " path=" + c.path + "\n"), std::string::npos);
    }
  }
  // A write that carries good credentials goes through the ordinary roads.
  EXPECT_TRUE(ts::PassedGuard(get(srv, "/v2/alice/app/blobs/uploads/", ts::BasicAuth("alice", kAlicePass), "POST",
                              {{"X-Forwarded-For", "127.0.0.5"}})));

  // A peer outside the trusted networks is not a proxy, whatever the header says.
  ts::ServerProcess other(data(), {{"REGISTRY_TRUSTED_PROXY_CIDRS", "10.0.0.0/8"}});
  EXPECT_EQ(get(other, "/v2/", "", "GET", {{"X-Forwarded-For", "10.1.2.3"}}).status, 401);
}

// Several X-Forwarded-For lines are one list: a line the client sends before
// the one a proxy appends cannot make the proxy's client a trusted one, and
// the log names the list's rightmost untrusted item.
TEST_F(AuthE2E, TrustedProxyReadsJoinHeaderLines) {
  ts::ServerProcess srv(data(), {{"REGISTRY_TRUSTED_PROXY_CIDRS", "127.0.0.0/8"}});
  struct Case {
    std::vector<std::string> lines;
    bool admitted;
    std::string ip;  // the "ip" field of the refusal line
  } cases[] = {
      {{"127.0.0.9"}, true, ""},
      {{"127.0.0.9", "203.0.113.9"}, false, "203.0.113.9"},
      {{"127.0.0.9, 203.0.113.9"}, false, "203.0.113.9"},
      {{"127.0.0.9", "127.0.0.8", "203.0.113.9"}, false, "203.0.113.9"},
      {{"203.0.113.9", "127.0.0.9"}, true, ""},
      {{"203.0.113.9, 10.0.0.1", "127.0.0.9"}, true, ""},
      {{"", "127.0.0.9"}, true, ""},
      {{"127.0.0.9", ""}, false, "127.0.0.9"},
      {{"1.2.3.4 reason=spoofed", "203.0.113.9"}, false, "203.0.113.9"},
      {{"1.2.3.4 reason=spoofed", "127.0.0.9", ""}, false, "\"1.2.3.4 reason=spoofed\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.lines));
    std::vector<std::pair<std::string, std::string>> extra;
    for (const auto& l : c.lines) extra.emplace_back("X-Forwarded-For", l);
    // A refusal must add one line with the expected ip and one failure overall. Admitted calls
    // reach the catalog with 200.
    const std::string line = "auth failed: reason=no-credentials ip=" + c.ip + " method=GET path=/v2/_catalog\n";
    size_t before = ts::CountOf(srv.log(), "auth failed"), beforeLine = ts::CountOf(srv.log(), line);
    auto r = get(srv, "/v2/_catalog", "", "GET", extra);
    if (c.admitted) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(ts::CountOf(srv.log(), "auth failed"), before);
    } else {
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(ts::CountOf(srv.log(), line), beforeLine + 1) << srv.log();
      EXPECT_EQ(ts::CountOf(srv.log(), "auth failed"), before + 1);
    }
  }
}

// The "ip" field of a refusal names the client that a trusted proxy saw, never
// an address a client chose: X-Forwarded-For counts only when the peer is a
// trusted proxy, and then its rightmost item outside the trusted networks.
// Refusals of the Basic road, the token endpoint and the admin guard alike.
TEST_F(AuthE2E, RefusalLogsTheClientATrustedProxySaw) {
  // The admin token enables the admin guard at /_mgmt, a third road whose refusals are logged the
  // same way.
  const ts::Env admin = {{"REGISTRY_ADMIN_TOKEN", "admin-Secret-73"}};
  auto env = [&](const char* cidrs) {
    ts::Env e = tokenEnv();
    e.insert(e.end(), admin.begin(), admin.end());
    if (cidrs) e.emplace_back("REGISTRY_TRUSTED_PROXY_CIDRS", cidrs);
    return e;
  };
  // The test's peer is 127.0.0.1: no proxy, a proxy outside the trusted
  // networks, a trusted proxy with a second trusted hop in 10.0.0.0/8.
  ts::ServerProcess direct(data(), env(nullptr));
  ts::ServerProcess foreign(data(), env("10.0.0.0/8"));
  ts::ServerProcess proxied(data(), env("127.0.0.0/8, 10.0.0.0/8"));
  // Marks rows whose ip field must be the loopback peer with its port, not an address from the
  // header.
  const std::string peer = "<peer>";
  struct Case {
    const ts::ServerProcess& srv;
    std::vector<std::string> lines;  // X-Forwarded-For lines in order
    std::string ip;                  // the "ip" field expected
  } cases[] = {
      {direct, {"198.51.100.1"}, peer},
      {direct, {" 203.0.113.9 , 10.0.0.1"}, peer},
      {foreign, {"198.51.100.1, 10.0.0.2"}, peer},
      {proxied, {}, peer},
      {proxied, {" , "}, peer},
      {proxied, {"203.0.113.9, 10.0.0.2"}, "203.0.113.9"},
      {proxied, {"198.51.100.1, 203.0.113.9, 10.0.0.2"}, "203.0.113.9"},
      {proxied, {"2001:db8::7 , 10.0.0.2"}, "2001:db8::7"},
      {proxied, {"10.0.0.3, 10.0.0.2"}, "10.0.0.3"},
      {proxied, {"198.51.100.1", "203.0.113.9", "10.0.0.2"}, "203.0.113.9"},
      {proxied, {"10.0.0.3", "10.0.0.2, 127.0.0.5"}, "10.0.0.3"},
      {proxied, {"", "10.0.0.2"}, "10.0.0.2"},
      {proxied, {"unknown"}, "\"unknown\""},
      {proxied, {"203.0.113.9, 1.2.3.4 reason=spoofed, 10.0.0.2"}, "\"1.2.3.4 reason=spoofed\""},
      {proxied, {"203.0.113.9:4000", "10.0.0.2"}, "\"203.0.113.9:4000\""},
      {proxied, {"garbage, 203.0.113.9, 10.0.0.2"}, "203.0.113.9"},
  };
  // The peer is loopback with any port.
  const std::regex peerIP(R"(127\.0\.0\.1:[0-9]+)");
  // The "ip" field of the one line that the log gained after `from`.
  auto ipField = [](const std::string& log, size_t from) {
    size_t at = log.find(" ip=", from);
    if (at == std::string::npos) return std::string("<none>");
    at += 4;
    size_t end = log[at] == '"' ? log.find('"', at + 1) + 1 : log.find(' ', at);
    return log.substr(at, end - at);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.lines));
    std::vector<std::pair<std::string, std::string>> xff;
    for (const auto& l : c.lines) xff.emplace_back("X-Forwarded-For", l);
    // Each row is tried on three roads that refuse for different reasons: a wrong password on a
    // write, an unknown owner on /token and a wrong admin token. The admin refusal line has no
    // method field.
    struct Road {
      std::string method, target, auth, rest;
    } roads[] = {
        {"POST", "/v2/alice/app/blobs/uploads/", ts::BasicAuth("alice", "wrong"),
         " method=POST path=/v2/alice/app/blobs/uploads/\n"},
        {"GET", "/token?service=registry.invalid:5000", ts::BasicAuth("nobody", "x"), " method=GET path=/token\n"},
        {"GET", "/_mgmt/owners", "Bearer not-the-admin-token", " path=/_mgmt/owners\n"},
    };
    for (const auto& road : roads) {
      SCOPED_TRACE(road.target);
      // Remembers the log length, so only the text this request added is searched.
      size_t from = c.srv.log().size();
      auto r = get(c.srv, road.target, road.auth, road.method, xff);
      EXPECT_EQ(r.status, 401);
      std::string log = c.srv.log();
      // Exactly one failure line per refused request.
      EXPECT_EQ(ts::CountOf(log.substr(from), "auth failed: "), 1u) << log.substr(from);
      EXPECT_NE(log.find(road.rest, from), std::string::npos) << log.substr(from);
      std::string ip = ipField(log, from);
      if (c.ip == peer) {
        EXPECT_TRUE(std::regex_match(ip, peerIP)) << ip;
      } else {
        EXPECT_EQ(ip, c.ip);
      }
    }
  }
}

// What a client sends cannot forge a log line: no raw control character or
// bidirectional-text control reaches the log, an "ip" that is no address is
// quoted, and so is a path with blanks in it. The loopback peer is a trusted
// proxy here, so that the X-Forwarded-For items are read at all.
TEST_F(AuthE2E, LogLinesCannotBeForged) {
  ts::ServerProcess srv(data(), {{"REGISTRY_TRUSTED_PROXY_CIDRS", "127.0.0.0/8"}});
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string line;  // expected in the log
  } cases[] = {
      {"/v2/alice/%1b%5b31mRED/tags/list", {},
       " method=GET path=/v2/alice/\\x1b[31mRED/tags/list\n"},
      {"/v2/alice/a%07%08%7f%c2%9b%9b/tags/list", {},
       " method=GET path=/v2/alice/a\\x07\\x08\\x7f\\u009b\\x9b/tags/list\n"},
      {"/v2/alice/x%0d%0a2026%2f01%2f01%2000%3a00%3a00%20forged/tags/list", {},
       " method=GET path=\"/v2/alice/x\\r\\n2026/01/01 00:00:00 forged/tags/list\"\n"},
      {"/v2/alice/x%20ip=1.2.3.4%20reason=forged/tags/list", {},
       " method=GET path=\"/v2/alice/x ip=1.2.3.4 reason=forged/tags/list\"\n"},
      {"/v2/", {{"X-Forwarded-For", "1.2.3.4 reason=spoofed"}},
       "reason=no-credentials ip=\"1.2.3.4 reason=spoofed\" method=GET path=/v2/\n"},
      {"/v2/", {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}},
       "reason=no-credentials ip=10.0.0.1 method=GET path=/v2/\n"},
      {"/v2/", {{"X-Forwarded-For", "2001:db8::7"}}, "reason=no-credentials ip=2001:db8::7 method=GET path=/v2/\n"},
      {"/v2/", {{"X-Forwarded-For", "unknown"}}, "reason=no-credentials ip=\"unknown\" method=GET path=/v2/\n"},
      // Bidirectional-text controls (here RIGHT-TO-LEFT OVERRIDE, LEFT-TO-RIGHT
      // ISOLATE, POP DIRECTIONAL ISOLATE, RIGHT-TO-LEFT MARK) would make a
      // viewer show the line reordered.
      {"/v2/alice/%e2%80%aepi%3dresu/tags/list", {},
       " method=GET path=/v2/alice/\\u202epi=resu/tags/list\n"},
      {"/v2/alice/a%e2%81%a6b%e2%81%a9c%e2%80%8f/tags/list", {},
       " method=GET path=/v2/alice/a\\u2066b\\u2069c\\u200f/tags/list\n"},
      {"/v2/alice/x%20%e2%80%ae/tags/list", {}, " method=GET path=\"/v2/alice/x \\u202e/tags/list\"\n"},
      {"/v2/", {{"X-Forwarded-For", "a\u202eb"}}, "reason=no-credentials ip=\"a\\u202eb\" method=GET path=/v2/\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = get(srv, c.target, "", "GET", c.headers);
    EXPECT_EQ(r.status, 401);
    // Each expected line appears exactly once in the log.
    EXPECT_EQ(ts::CountOf(srv.log(), c.line), 1u) << srv.log();
  }
  std::string log = srv.log();
  // Counts bytes below 0x20 other than newline, and any byte at 0x7f or above, so the whole log
  // must be printable ASCII.
  size_t raw = std::count_if(log.begin(), log.end(), [](char ch) {
    auto u = static_cast<unsigned char>(ch);
    return ch != '\n' && (u < 0x20 || u >= 0x7f);
  });
  EXPECT_EQ(raw, 0u) << log;
}

}  // namespace
