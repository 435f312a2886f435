// Caller authentication and the repository guards, driven in-process through
// the real guard chains with a recording response writer, a real store in a
// temporary directory and tokens minted with a fresh signing key.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/cidr.hpp"
#include "base/time.hpp"
#include "server/auth.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "support/harness.hpp"
#include "support/recorder.hpp"
#include "token/signer.hpp"

namespace ts = testing_support;

namespace {

using server::Request;
using server::ResponseWriter;

using testing_support::Recorder;

// Redirects standard error (where the logger writes) into a file while alive.
class StderrCapture {
 public:
  // mkstemp replaces the X characters with a unique suffix and opens the file. Standard error is
  // flushed first so that text buffered earlier is not written into the capture; then descriptor 2
  // is saved and pointed at the file. The file's own descriptor is closed because descriptor 2 now
  // refers to the same file.
  StderrCapture() {
    char tmpl[] = "/tmp/lodestow-stderr-XXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    std::fflush(stderr);
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
  }
  // A test that ends before calling Stop still gets descriptor 2 back through the destructor.
  ~StderrCapture() { Stop(); }
  // Only the first call restores descriptor 2, reads the file and removes it; later calls, such as
  // the destructor after an explicit Stop, return the same captured text.
  std::string Stop() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
      text_ = ts::ReadFileOr(path_);
      unlink(path_.c_str());
    }
    return text_;
  }

 private:
  // -1 means descriptor 2 is not currently redirected.
  int saved_ = -1;
  std::string path_;
  std::string text_;
};

Request makeRequest(std::string method, std::string rawPath, std::vector<std::pair<std::string, std::string>> hdrs = {},
                    std::string remote = "127.0.0.1:5555") {
  Request r;
  r.method = std::move(method);
  r.rawPath = std::move(rawPath);
  r.target = r.rawPath;
  r.remoteAddr = std::move(remote);
  for (auto& [k, v] : hdrs) r.header.Add(k, v);
  return r;
}

std::string basic(const std::string& user, const std::string& pass) { return ts::BasicAuth(user, pass); }

// ---------------------------------------------------------------- helpers

TEST(AuthHelpersTest, ClientIP) {
  // Case holds nets by reference, which works because none and proxies live for the whole test.
  const std::vector<std::string> none, proxies = {"10.0.0.0/8", "fd00::/8"};
  struct Case {
    const std::vector<std::string>& nets;
    std::string remote;
    std::vector<std::string> xff;  // header lines in order
    std::string want;
  } cases[] = {
      {none, "127.0.0.1:5555", {}, "127.0.0.1:5555"},
      {none, "[::1]:80", {}, "[::1]:80"},
      // Without a trusted proxy the header is the client's word and not read.
      {none, "127.0.0.1:5555", {"203.0.113.9"}, "127.0.0.1:5555"},
      {none, "127.0.0.1:5555", {"1.2.3.4 reason=spoofed"}, "127.0.0.1:5555"},
      {none, "10.0.0.2:3000", {"203.0.113.9, 10.1.2.3"}, "10.0.0.2:3000"},
      // Nor from a peer outside the trusted networks.
      {proxies, "192.0.2.1:3000", {"203.0.113.9, 10.1.2.3"}, "192.0.2.1:3000"},
      {proxies, "[2001:db8::1]:3000", {"203.0.113.9"}, "[2001:db8::1]:3000"},
      // A trusted peer without an item to give.
      {proxies, "10.0.0.2:3000", {}, "10.0.0.2:3000"},
      {proxies, "10.0.0.2:3000", {""}, "10.0.0.2:3000"},
      {proxies, "10.0.0.2:3000", {" , ", ""}, "10.0.0.2:3000"},
      // The rightmost item outside the trusted networks, trimmed.
      {proxies, "10.0.0.2:3000", {"203.0.113.9"}, "203.0.113.9"},
      {proxies, "10.0.0.2:3000", {" 198.51.100.1 , 203.0.113.9 , 10.1.2.3 "}, "203.0.113.9"},
      {proxies, "10.0.0.2:3000", {"203.0.113.9,,10.1.2.3"}, "203.0.113.9"},
      {proxies, "10.0.0.2:3000", {"garbage, 203.0.113.9"}, "203.0.113.9"},
      {proxies, "10.0.0.2", {"203.0.113.9"}, "203.0.113.9"},  // a peer without port is taken whole
      {proxies, "[fd00::1]:3000", {"2001:db8::7, fd00::2"}, "2001:db8::7"},
      {proxies, "[::ffff:10.0.0.2]:3000", {"::ffff:10.1.2.3, 203.0.113.9"}, "203.0.113.9"},
      {proxies, "10.0.0.2:3000", {"203.0.113.9, ::ffff:10.1.2.3"}, "203.0.113.9"},
      // Several lines are one list, wherever the lines split it.
      {proxies, "10.0.0.2:3000", {"198.51.100.1", "203.0.113.9", "10.1.2.3"}, "203.0.113.9"},
      {proxies, "10.0.0.2:3000", {"198.51.100.1", "203.0.113.9, 10.1.2.3"}, "203.0.113.9"},
      {proxies, "10.0.0.2:3000", {"", "203.0.113.9"}, "203.0.113.9"},
      // Every item trusted: the leftmost.
      {proxies, "10.0.0.2:3000", {"10.1.2.4, 10.1.2.3"}, "10.1.2.4"},
      {proxies, "10.0.0.2:3000", {"10.1.2.4", "10.1.2.3"}, "10.1.2.4"},
      {proxies, "10.0.0.2:3000", {"", "10.1.2.3"}, "10.1.2.3"},
      {proxies, "10.0.0.2:3000", {"10.1.2.3", ""}, "10.1.2.3"},
      // An item that is no address ends the walk and is quoted, so it cannot
      // pose as more fields.
      {proxies, "10.0.0.2:3000", {"unknown"}, "\"unknown\""},
      {proxies, "10.0.0.2:3000", {"203.0.113.9, unknown, 10.1.2.3"}, "\"unknown\""},
      {proxies, "10.0.0.2:3000", {"1.2.3.4 reason=spoofed, 10.1.2.3"}, "\"1.2.3.4 reason=spoofed\""},
      {proxies, "10.0.0.2:3000", {"203.0.113.9:4000, 10.1.2.3"}, "\"203.0.113.9:4000\""},
      {proxies, "10.0.0.2:3000", {"[2001:db8::7]"}, "\"[2001:db8::7]\""},
      {proxies, "10.0.0.2:3000", {"a\"b\x1b[0m"}, "\"a\\\"b\\x1b[0m\""},
      {proxies, "10.0.0.2:3000", {"a\u202eb"}, "\"a\\u202eb\""},
  };
  for (const auto& c : cases) {
    std::vector<base::IPNet> nets;
    // The CIDR literals are known to parse, so the result is dereferenced without a check.
    for (const auto& n : c.nets) nets.push_back(*base::ParseCIDR(n));
    Request r = makeRequest("GET", "/v2/", {}, c.remote);
    // Each string becomes its own header line, which tests that split lines still form one list.
    for (const auto& v : c.xff) r.header.Add("X-Forwarded-For", v);
    EXPECT_EQ(server::clientIP(r, nets), c.want) << c.remote << " " << testing::PrintToString(c.xff);
  }
}

TEST(AuthHelpersTest, ForwardedForJoinsFieldLines) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> hdrs;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"X-Forwarded-For", "203.0.113.9, 10.1.2.3"}}, "203.0.113.9, 10.1.2.3"},
      {{{"X-Forwarded-For", "127.0.0.9"}, {"X-Forwarded-For", "203.0.113.9"}}, "127.0.0.9, 203.0.113.9"},
      // Any spelling of the name, with other fields in between.
      {{{"x-forwarded-for", "a"}, {"Accept", "*/*"}, {"X-FORWARDED-FOR", "b, c"}, {"X-Forwarded-For", "d"}},
       "a, b, c, d"},
      {{{"X-Forwarded-For", ""}, {"X-Forwarded-For", "10.1.2.3"}}, ", 10.1.2.3"},
  };
  for (const auto& c : cases) {
    Request r = makeRequest("GET", "/v2/", c.hdrs);
    EXPECT_EQ(server::forwardedFor(r), c.want);
  }
}

// A client's value in a log field stays one field: quoted once it holds
// white space (of any kind), a double quote or a backslash; else as it is.
TEST(AuthHelpersTest, LogValue) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"/v2/alice/app/tags/list", "/v2/alice/app/tags/list"},
      {"/v2/caf\xc3\xa9/x", "/v2/caf\xc3\xa9/x"},                 // printable UTF-8
      {"/v2/alice/\x1b[31mRED", "/v2/alice/\x1b[31mRED"},          // the log line escapes controls
      {"/v2/a\x9b", "/v2/a\x9b"},                                    // as does it invalid bytes
      {"/v2/x ip=1.2.3.4 reason=forged", "\"/v2/x ip=1.2.3.4 reason=forged\""},
      {"/v2/x\tip=1.2.3.4", "\"/v2/x\\tip=1.2.3.4\""},
      {"/v2/x\r\nforged", "\"/v2/x\\r\\nforged\""},
      {"/v2/x\xc2\xa0ip=1.2.3.4", "\"/v2/x\\u00a0ip=1.2.3.4\""},    // no-break space
      {"/v2/x\xe3\x80\x80ip=1.2.3.4", "\"/v2/x\\u3000ip=1.2.3.4\""},  // ideographic space
      {"/v2/x\"y", "\"/v2/x\\\"y\""},
      {"/v2/x\\x1b", "\"/v2/x\\\\x1b\""},  // a backslash never poses as an escape
  };
  for (const auto& c : cases) EXPECT_EQ(server::logValue(c.in), c.want) << c.in;
}

// Only the exact scheme "Bearer" followed by one space is accepted, and everything after that
// space is the token, verbatim. So "Bearer " yields an empty token and "Bearer  two-blanks" keeps
// a leading blank. Any other spelling of the scheme, a bare "Bearer" or a missing header gives the
// error "no bearer token".
TEST(AuthHelpersTest, BearerToken) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> want;  // nullopt: "no bearer token"
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"Bearer abc.def.ghi", "abc.def.ghi"},
      {"Bearer  two-blanks", " two-blanks"},
      {"Bearer ", ""},
      {"Bearer", std::nullopt},
      {"bearer abc", std::nullopt},
      {"BEARER abc", std::nullopt},
      {"Basic YTpi", std::nullopt},
  };
  for (const auto& c : cases) {
    Request r = makeRequest("GET", "/v2/");
    if (c.header) r.header.Add("Authorization", *c.header);
    auto got = server::bearerToken(r);
    if (c.want) {
      ASSERT_TRUE(got) << *c.header;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "no bearer token");
    }
  }
}

// The scheme matches in any case but must be followed by exactly one space and standard padded
// base64. The decoded text splits at its first colon, so the password "a:b:c" survives whole, and
// an empty user and password are accepted. Text without a colon, bad base64 or another scheme
// gives no credentials.
TEST(AuthHelpersTest, BasicCredentials) {
  struct Case {
    std::string header;
    bool ok;
    std::string user, pass;
  } cases[] = {
      {basic("alice", "pw"), true, "alice", "pw"},
      {"basic " + base::Base64StdEncode("alice:pw"), true, "alice", "pw"},
      {"BASIC " + base::Base64StdEncode("alice:pw"), true, "alice", "pw"},
      {basic("", ""), true, "", ""},
      {basic("alice", "a:b:c"), true, "alice", "a:b:c"},
      {"Basic " + base::Base64StdEncode("nocolon"), false, "", ""},
      {"Basic !!!!", false, "", ""},
      {"Basic YWxpY2U6cHc", false, "", ""},  // padding missing
      {"Basic", false, "", ""},
      {"Basic  " + base::Base64StdEncode("alice:pw"), false, "", ""},
      {"Digest " + base::Base64StdEncode("alice:pw"), false, "", ""},
      {"Bearer " + base::Base64StdEncode("alice:pw"), false, "", ""},
  };
  for (const auto& c : cases) {
    Request r = makeRequest("GET", "/v2/", {{"Authorization", c.header}});
    auto got = server::parseBasicAuth(r);
    ASSERT_EQ(got.has_value(), c.ok) << c.header;
    if (c.ok) {
      EXPECT_EQ(got->user, c.user);
      EXPECT_EQ(got->password, c.pass);
    }
  }
  // A request with no Authorization header gives no credentials.
  EXPECT_FALSE(server::parseBasicAuth(makeRequest("GET", "/v2/")));
}

// Only leading or trailing white space raises a hint, so "al ice" gets none. Unicode spaces such
// as U+00A0 and U+3000 count; U+200B and a truncated UTF-8 sequence do not. When both fields
// qualify, the user hint comes first and the two are joined by a comma.
TEST(AuthHelpersTest, WhitespaceHint) {
  struct Case {
    std::string user, pass, want;
  } cases[] = {
      {"alice", "pw", ""},
      {"alice ", "pw", " hint=user-has-whitespace"},
      {" alice", "pw", " hint=user-has-whitespace"},
      {"alice", "pw\n", " hint=password-has-whitespace"},
      {"\talice", "\rpw", " hint=user-has-whitespace,password-has-whitespace"},
      {"al ice", "p w", ""},
      {"alice\xc2\xa0", "pw", " hint=user-has-whitespace"},           // U+00A0
      {"alice", "\xe3\x80\x80pw", " hint=password-has-whitespace"},  // U+3000
      {"alice\xe2\x80\x8b", "pw", ""},                               // U+200B is no white space
      {"alice\xc2", "pw", ""},                                       // a cut sequence is no white space
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(server::whitespaceHint(c.user, c.pass), c.want) << c.user << "|" << c.pass;
}

// ---------------------------------------------------------------- guards

constexpr const char* kPublicURL = "https://reg.example.test:8443";
// kService is the host and port of kPublicURL, and the realm in kBearerChallenge is that URL with
// "/token" appended.
constexpr const char* kService = "reg.example.test:8443";
constexpr const char* kBearerChallenge = "Bearer realm=\"https://reg.example.test:8443/token\",service=\"reg.example.test:8443\"";

// One data directory with three owners for all guard tests:
// alice (full access), bob (push off, may read alice/*), and carol.
class GuardTest : public ::testing::Test {
 protected:
  // The suite shares one store and one signing key, created once. State written by one test, such
  // as dave's unreadable record, therefore stays for the tests that follow. carol's password has
  // the shape of a JWT, which the JWT-shaped password test relies on.
  static void SetUpTestSuite() {
    dir_ = new ts::TempDir();
    auto st = store::New(dir_->path());
    ASSERT_TRUE(st);
    store_ = *st;
    ASSERT_TRUE(store_->CreateOwner("alice", "alice-pw", std::nullopt));
    ASSERT_TRUE(store_->CreateOwner("bob", "bob-pw", store::Permissions{false, std::vector<std::string>{"alice/*"}}));
    ASSERT_TRUE(store_->CreateOwner("carol", "eyJhbGciOiJub25lIn0.e30.x", std::nullopt));
    // The key is generated fresh for the suite, so a token signed with any other key fails the
    // signature check.
    auto key = token::GenerateSigningKey();
    ASSERT_TRUE(key);
    key_ = *key;
  }
  // The store is released before the directory it opened is deleted.
  static void TearDownTestSuite() {
    store_.reset();
    delete dir_;
  }

  // With tokens false, no public URL or key is set, which leaves token authentication off, as
  // tokenAuthEnabled confirms. cidrs become the trusted proxy networks and must parse, since each
  // result is dereferenced.
  std::shared_ptr<server::Server> newServer(bool tokens, std::vector<std::string> cidrs = {}) {
    server::Config cfg;
    cfg.Addr = "127.0.0.1:0";
    cfg.Store = store_;
    for (const auto& c : cidrs) cfg.TrustedProxyCIDRs.push_back(*base::ParseCIDR(c));
    if (tokens) {
      cfg.PublicURL = kPublicURL;
      cfg.TokenKey = key_;
      cfg.TokenKid = "testkid";
    }
    return server::New(std::move(cfg));
  }

  // Tokens are issued by "lodestow" at the current time under kid "testkid", for audience kService
  // unless aud names another. A failed mint is reported and an empty string returned, so the test
  // goes on to a refusal instead of crashing.
  static std::string mint(const std::string& sub, const std::string& owner, std::vector<token::Access> access,
                          std::string aud = kService) {
    auto m = token::Mint(key_, "testkid", "lodestow", aud, sub, owner, access, base::Now());
    EXPECT_TRUE(m);
    return m ? m->token : "";
  }

  // reached tells whether the guard passed the request to the inner handler; owner and bearer are
  // what the guard left in the request context; log is everything written to standard error during
  // the call.
  struct Outcome {
    Recorder w;
    bool reached = false;
    std::shared_ptr<const store::Owner> owner;
    bool bearer = false;
    std::string log;
  };

  // Runs one request through `guard` in front of a handler that records what it saw.
  Outcome run(server::Server& srv, server::Handler (server::Server::*guard)(server::Handler), Request r,
              std::string owner = "", std::string name = "") {
    Outcome out;
    if (!owner.empty()) r.SetPathValue("owner", owner);
    if (!name.empty()) r.SetPathValue("name", name);
    auto h = (srv.*guard)([&](ResponseWriter& w, Request& rr) {
      out.reached = true;
      out.owner = server::ownerFromContext(rr);
      out.bearer = server::isBearerAuth(rr);
      w.WriteHeader(299);
    });
    StderrCapture cap;
    h(out.w, r);
    out.log = cap.Stop();
    return out;
  }

  // The message is inserted without JSON escaping, so this helper only suits messages without
  // quotes or backslashes.
  static std::string envelope(const std::string& code, const std::string& msg) {
    return "{\"errors\":[{\"code\":\"" + code + "\",\"message\":\"" + msg + "\"}]}\n";
  }

  static ts::TempDir* dir_;
  static std::shared_ptr<store::Store> store_;
  static token::SigningKey key_;
};

ts::TempDir* GuardTest::dir_ = nullptr;
std::shared_ptr<store::Store> GuardTest::store_;
token::SigningKey GuardTest::key_;

// reason is the expected log reason with token authentication off, and reasonOn replaces it when
// tokens are on. For example, "Bearer whatever" counts as no credentials while bearer tokens are
// not accepted, but as a malformed token once they are.
TEST_F(GuardTest, BasicRefusalReasonsAndChallenges) {
  struct Case {
    std::optional<std::string> auth;
    std::string reason;                    // with token authentication off
    std::optional<std::string> reasonOn;   // with it on, when that differs
  } cases[] = {
      {std::nullopt, "no-credentials", std::nullopt},
      {"Basic %%%", "no-credentials", std::nullopt},
      {"Basic " + base::Base64StdEncode("alice"), "no-credentials", std::nullopt},
      {"Digest username=\"alice\"", "no-credentials", std::nullopt},
      {"Bearer whatever", "no-credentials", "bad-bearer-token err=\"malformed JWT\""},
      {basic("nobody", "pw"), "unknown-owner user=\"nobody\"", std::nullopt},
      {basic("", "pw"), "unknown-owner user=\"\"", std::nullopt},
      {basic("alice ", "alice-pw"), "unknown-owner user=\"alice \" hint=user-has-whitespace", std::nullopt},
      {basic(" alice\t", " alice-pw"),
       "unknown-owner user=\" alice\\t\" hint=user-has-whitespace,password-has-whitespace", std::nullopt},
      {basic("Alice", "alice-pw"), "unknown-owner user=\"Alice\"", std::nullopt},
      {basic("alice", "wrong-pw"), "bad-password user=\"alice\"", std::nullopt},
      {basic("alice", "alice-pw\n"), "bad-password user=\"alice\" hint=password-has-whitespace", std::nullopt},
      {basic("../alice", "alice-pw"), "unknown-owner user=\"../alice\"", std::nullopt},
      // A record that is there but cannot be read is no unknown owner.
      {basic("dave", "pw"),
       "owner-load-error user=\"dave\" err=\"read " + dir_->path() + "/owners/dave.json: is a directory\"",
       std::nullopt},
  };
  // Creating a file under owners/dave.json turns that path into a directory, so loading dave fails
  // with "is a directory" and is logged as owner-load-error, not unknown-owner. The directory
  // stays in place for the rest of the suite.
  ts::WriteFile(dir_->path() + "/owners/dave.json/x", "");
  for (bool tokens : {false, true}) {
    auto srv = newServer(tokens);
    // With token authentication on every refusal carries exactly two
    // challenges, the unscoped Bearer one first; with it off only Basic.
    const std::vector<std::string> challenges =
        tokens ? std::vector<std::string>{kBearerChallenge, "Basic realm=\"registry\""}
               : std::vector<std::string>{"Basic realm=\"registry\""};
    for (const auto& c : cases) {
      // reasonOn applies only when tokens are on and the case provides one.
      const std::string reason = tokens && c.reasonOn ? *c.reasonOn : c.reason;
      SCOPED_TRACE(reason + (tokens ? " (tokens on)" : " (tokens off)"));
      Request r = makeRequest("GET", "/v2/");
      if (c.auth) r.header.Add("Authorization", *c.auth);
      // Every case must be refused the same way, with 401, the same JSON envelope and the same
      // challenges; only the logged reason differs.
      auto out = run(*srv, &server::Server::requireOwnerAuth, r);
      EXPECT_FALSE(out.reached);
      EXPECT_EQ(out.w.status, 401);
      EXPECT_EQ(out.w.body, envelope("UNAUTHORIZED", "authentication required"));
      EXPECT_EQ(out.w.h.Get("Content-Type"), "application/json");
      EXPECT_EQ(out.w.h.Values("WWW-Authenticate"), challenges);
      EXPECT_NE(out.log.find("auth failed: reason=" + reason + " ip=127.0.0.1:5555 method=GET path=/v2/\n"),
                std::string::npos)
          << out.log;
      // No submitted password may appear in the log, whatever the reason for the refusal.
      EXPECT_EQ(out.log.find("alice-pw"), std::string::npos);
      EXPECT_EQ(out.log.find("wrong-pw"), std::string::npos);
    }
  }
}

TEST_F(GuardTest, BasicSuccessCarriesTheStoredRecord) {
  auto srv = newServer(false);
  // The scheme matches in either case, and the context carries bob's stored record, including the
  // hash and his restricted permissions.
  for (std::string scheme : {"Basic ", "basic "}) {
    Request r = makeRequest("GET", "/v2/", {{"Authorization", scheme + base::Base64StdEncode("bob:bob-pw")}});
    auto out = run(*srv, &server::Server::requireOwnerAuth, r);
    ASSERT_TRUE(out.reached);
    ASSERT_TRUE(out.owner);
    EXPECT_EQ(out.owner->Name, "bob");
    EXPECT_FALSE(out.owner->PasswordHash.empty());
    ASSERT_TRUE(out.owner->Permissions);
    EXPECT_FALSE(out.owner->Permissions->Push);
    EXPECT_FALSE(out.bearer);
    EXPECT_EQ(out.log, "");
  }
}

TEST_F(GuardTest, JWTShapedPasswordIsAnOrdinaryPasswordWithoutFederation) {
  // carol's password has the shape of a JWT. Tokens are on here but no OIDC
  // validator is configured, so it is compared like any password.
  for (bool tokens : {false, true}) {
    auto srv = newServer(tokens);
    auto out = run(*srv, &server::Server::requireOwnerAuth,
                   makeRequest("GET", "/v2/", {{"Authorization", basic("carol", "eyJhbGciOiJub25lIn0.e30.x")}}));
    EXPECT_TRUE(out.reached) << tokens;
    EXPECT_EQ(out.log, "");
  }
}

// Challenges are appended to any existing WWW-Authenticate values. A non-empty scope adds scope
// and error="insufficient_scope" to the Bearer challenge only, and the Basic challenge always
// follows.
TEST_F(GuardTest, ChallengesWithTokensOn) {
  auto srv = newServer(true);
  Recorder w;
  w.h.Add("WWW-Authenticate", "Existing x=1");
  srv->writeChallenges(w, "");
  EXPECT_EQ(w.h.Values("WWW-Authenticate"),
            (std::vector<std::string>{"Existing x=1", kBearerChallenge, "Basic realm=\"registry\""}));

  Recorder w2;
  srv->writeChallenges(w2, "repository:bob/app:pull");
  EXPECT_EQ(w2.h.Values("WWW-Authenticate"),
            (std::vector<std::string>{std::string(kBearerChallenge) +
                                          ",scope=\"repository:bob/app:pull\",error=\"insufficient_scope\"",
                                      "Basic realm=\"registry\""}));

  // The realm is the public URL followed by "/token"; the service its host and port.
  EXPECT_EQ(srv->service(), kService);
  EXPECT_TRUE(srv->tokenAuthEnabled());
  EXPECT_FALSE(newServer(false)->tokenAuthEnabled());
}

TEST_F(GuardTest, BearerRoad) {
  auto srv = newServer(true);
  // good grants pull on alice/app; foreign has another audience; otherKey is signed by a fresh key
  // under the same kid; expired was issued two hours in the past.
  std::string good = mint("alice", "alice", {{"repository", "alice/app", {"pull"}}});
  std::string foreign = mint("alice", "alice", {}, "other.example.test");
  std::string otherKey;
  {
    auto k = token::GenerateSigningKey();
    ASSERT_TRUE(k);
    auto m = token::Mint(*k, "testkid", "lodestow", kService, "alice", "alice", {}, base::Now());
    ASSERT_TRUE(m);
    otherKey = m->token;
  }
  std::string expired;
  {
    auto m = token::Mint(key_, "testkid", "lodestow", kService, "alice", "alice", {},
                         base::Now() - std::chrono::hours(2));
    ASSERT_TRUE(m);
    expired = m->token;
  }
  // Unlike Basic, a lower-case "bearer" scheme is not recognised and counts as no credentials.
  // Each bad token is refused with the verifier's error quoted in the log.
  struct Case {
    std::string auth;
    bool admitted;
    std::string logPart;  // the reason part of the refusal line
  } cases[] = {
      {"Bearer " + good, true, ""},
      {"bearer " + good, false, "reason=no-credentials "},
      {"Bearer", false, "reason=no-credentials "},
      {"Bearer not-a-token", false, "reason=bad-bearer-token err=\"malformed JWT\" "},
      {"Bearer " + foreign, false, "reason=bad-bearer-token err=\"unexpected audience \\\"other.example.test\\\"\" "},
      {"Bearer " + expired, false, "reason=bad-bearer-token err=\"token expired\" "},
      {"Bearer " + otherKey, false, "reason=bad-bearer-token err=\"invalid JWT signature\" "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth.substr(0, 20));
    auto out = run(*srv, &server::Server::requireOwnerAuth,
                   makeRequest("GET", "/v2/", {{"Authorization", c.auth}, {"X-Forwarded-For", "198.51.100.7"}}));
    // An admitted token sets the bearer flag and logs nothing, and every refusal carries the
    // unscoped challenge pair.
    EXPECT_EQ(out.reached, c.admitted);
    if (c.admitted) {
      EXPECT_TRUE(out.bearer);
      EXPECT_EQ(out.log, "");
      continue;
    }
    EXPECT_EQ(out.w.status, 401);
    EXPECT_EQ(out.w.h.Values("WWW-Authenticate"),
              (std::vector<std::string>{kBearerChallenge, "Basic realm=\"registry\""}));
    // No trusted proxy is configured: the header is not read, the peer is logged.
    EXPECT_NE(out.log.find("auth failed: " + c.logPart + "ip=127.0.0.1:5555 method=GET path=/v2/\n"), std::string::npos)
        << out.log;
  }
}

TEST_F(GuardTest, BearerOwnerRecordComesFromTheClaims) {
  auto srv = newServer(true);
  std::vector<token::Access> access = {
      {"repository", "bob/app", {"pull", "pull"}},
      {"registry", "catalog", {"push", "pull"}},
      {"repository", "alice/app", {"Push", "push"}},
      {"repository", "carol/x", {"delete", "pull"}},
  };
  // The name is the owner claim, or the subject when that claim is empty, with no password hash
  // and a zero creation time. PullScopes lists each repository entry's name once for every "pull"
  // action it holds. So bob/app appears twice, while the registry entry and alice/app, whose
  // actions are Push and push, appear not at all.
  auto owner = srv->bearerPrincipal(mint("fed:org/repo", "", access));
  ASSERT_TRUE(owner) << owner.error().message();
  EXPECT_EQ(owner->Name, "fed:org/repo");  // no "owner" claim: the subject
  EXPECT_EQ(owner->PasswordHash, "");
  EXPECT_EQ(owner->CreatedAt, base::Time{});
  ASSERT_TRUE(owner->Permissions);
  EXPECT_TRUE(owner->Permissions->Push);
  EXPECT_EQ(owner->Permissions->PullScopes, (std::vector<std::string>{"bob/app", "bob/app", "carol/x"}));

  auto plain = srv->bearerPrincipal(mint("alice", "alice", {}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Name, "alice");
  ASSERT_TRUE(plain->Permissions);  // always present: a bearer caller never has full access
  EXPECT_FALSE(plain->Permissions->Push);
}

TEST_F(GuardTest, TrustedProxySource) {
  struct Case {
    std::vector<std::string> nets;
    std::string remote;
    std::vector<std::string> xff;
    bool want;
  } cases[] = {
      {{"10.0.0.0/8"}, "10.0.0.2:3000", {"203.0.113.9, 10.1.2.3"}, true},
      {{"10.0.0.0/8"}, "10.0.0.2:3000", {"10.1.2.3, 203.0.113.9"}, false},
      {{"10.0.0.0/8"}, "10.0.0.2:3000", {}, false},
      {{"10.0.0.0/8"}, "10.0.0.2:3000", {""}, false},
      // Several lines are one list, and its last item decides: the line a
      // proxy appends counts, whatever the client sent before it.
      {{"10.0.0.0/8"}, "10.0.0.2:3000", {"10.1.2.3", "203.0.113.9"}, false},
      {{"10.0.0.0/8"}, "10.0.0.2:3000", {"10.1.2.3", "203.0.113.9, 10.1.2.4"}, true},
      {{"10.0.0.0/8"}, "10.0.0.2:3000", {"203.0.113.9", "10.1.2.3"}, true},
      {{"10.0.0.0/8"}, "10.0.0.2:3000", {"", "10.1.2.3"}, true},
      {{"10.0.0.0/8"}, "10.0.0.2:3000", {"10.1.2.3", ""}, false},
      {{"10.0.0.0/8"}, "10.0.0.2:3000", {"10.1.2.3", "10.1.2.4:80"}, false},
      {{"10.0.0.0/8"}, "192.0.2.1:3000", {"10.1.2.3", "10.1.2.4"}, false},
      {{"10.0.0.0/8"}, "192.0.2.1:3000", {"10.1.2.3"}, false},
      {{"10.0.0.0/8"}, "10.0.0.2", {"10.1.2.3"}, true},  // a peer without port is taken whole
      {{"10.0.0.0/8"}, "10.0.0.2:3000", {"10.1.2.3:4000"}, false},
      {{"10.0.0.0/8"}, "10.0.0.2:3000", {"[10.1.2.3]"}, false},
      {{"10.0.0.0/8"}, "10.0.0.2:3000", {"::ffff:10.1.2.3"}, true},
      {{"10.0.0.0/8"}, "10.0.0.2:3000", {" 10.1.2.3 "}, true},
      {{"10.0.0.0/8"}, "[::ffff:10.0.0.2]:3000", {"10.1.2.3"}, true},
      {{"fd00::/8", "10.0.0.0/8"}, "[fd00::1]:3000", {"10.1.2.3"}, true},
      {{"fd00::/8"}, "[fd00::1%eth0]:3000", {"fd00::2"}, false},  // zones do not parse
      {{}, "10.0.0.2:3000", {"10.1.2.3"}, false},
  };
  for (const auto& c : cases) {
    auto srv = newServer(false, c.nets);
    Request r = makeRequest("GET", "/v2/", {}, c.remote);
    for (const auto& v : c.xff) r.header.Add("X-Forwarded-For", v);
    EXPECT_EQ(srv->isTrustedProxySource(r), c.want) << c.remote << " " << testing::PrintToString(c.xff);
  }
}

TEST_F(GuardTest, TrustedReadIgnoresCredentialsAndOnlyServesReads) {
  // From a trusted proxy source, GET and HEAD pass the read guard with no owner record and no
  // bearer flag, whatever Authorization holds, even bad credentials, and nothing is logged.
  auto srv = newServer(true, {"127.0.0.0/8"});
  for (std::string auth : std::vector<std::string>{"", "Bearer garbage", basic("alice", "wrong")}) {
    std::vector<std::pair<std::string, std::string>> hdrs = {{"X-Forwarded-For", "127.0.0.9"}};
    if (!auth.empty()) hdrs.emplace_back("Authorization", auth);
    for (std::string m : {"GET", "HEAD"}) {
      auto out = run(*srv, &server::Server::requireOwnerRead, makeRequest(m, "/v2/carol/app/tags/list", hdrs), "carol",
                     "app");
      EXPECT_TRUE(out.reached) << m << " " << auth;
      EXPECT_FALSE(out.owner);
      EXPECT_FALSE(out.bearer);
      EXPECT_EQ(out.log, "");
    }
  }
  for (std::string m : {"PUT", "POST", "PATCH", "DELETE", "get"}) {
    auto out = run(*srv, &server::Server::requireOwnerWrite,
                   makeRequest(m, "/v2/carol/app/blobs/uploads/", {{"X-Forwarded-For", "127.0.0.9"}}), "carol", "app");
    EXPECT_FALSE(out.reached) << m;
    EXPECT_EQ(out.w.status, 401);
    EXPECT_NE(out.log.find("auth failed: reason=no-credentials ip=127.0.0.9 method=" + m), std::string::npos);
  }
}

TEST_F(GuardTest, TrustedRoadThroughTheGuard) {
  // 10.0.0.0/8 trusted; tokens on so that a bearer value would otherwise be judged.
  auto srv = newServer(true, {"10.0.0.0/8"});
  const std::string via = "203.0.113.9, 10.1.2.3";
  struct Case {
    std::string method, remote;
    std::optional<std::string> xff;
    std::string auth;
    bool admitted;
    std::string ip;  // the "ip" field of the refusal line
  } cases[] = {
      {"GET", "10.0.0.2:3000", via, "", true, ""},
      {"GET", "10.0.0.2:3000", via, basic("alice", "wrong-pw"), true, ""},
      {"GET", "10.0.0.2:3000", via, "Bearer garbage", true, ""},
      {"HEAD", "10.0.0.2:3000", via, "", true, ""},
      {"GET", "10.0.0.2", via, "", true, ""},
      {"GET", "10.0.0.2:3000", "10.1.2.3, 203.0.113.9", "", false, "203.0.113.9"},
      {"GET", "10.0.0.2:3000", std::nullopt, "", false, "10.0.0.2:3000"},
      {"GET", "192.0.2.1:3000", via, "", false, "192.0.2.1:3000"},
      {"PUT", "10.0.0.2:3000", via, "", false, "203.0.113.9"},
      {"POST", "10.0.0.2:3000", via, "", false, "203.0.113.9"},
      {"PATCH", "10.0.0.2:3000", via, "", false, "203.0.113.9"},
      {"DELETE", "10.0.0.2:3000", via, "", false, "203.0.113.9"},
      {"Get", "10.0.0.2:3000", via, "", false, "203.0.113.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.remote + " " + c.xff.value_or("-") + " " + c.auth.substr(0, 12));
    std::vector<std::pair<std::string, std::string>> hdrs;
    if (c.xff) hdrs.emplace_back("X-Forwarded-For", *c.xff);
    if (!c.auth.empty()) hdrs.emplace_back("Authorization", c.auth);
    auto out = run(*srv, &server::Server::requireOwnerAuth, makeRequest(c.method, "/v2/", hdrs, c.remote));
    EXPECT_EQ(out.reached, c.admitted);
    if (c.admitted) {
      EXPECT_FALSE(out.owner);
      EXPECT_FALSE(out.bearer);
      EXPECT_EQ(out.log, "");
      continue;
    }
    EXPECT_EQ(out.w.status, 401);
    EXPECT_NE(out.log.find("auth failed: reason=no-credentials ip=" + c.ip + " method=" + c.method + " path=/v2/\n"),
              std::string::npos)
        << out.log;
  }
}

TEST_F(GuardTest, WriteGuardWithoutOwnerRecord) {
  // A GET that the trusted road admits reaching a write guard: refused
  // without challenge and without log line.
  auto srv = newServer(true, {"127.0.0.0/8"});
  auto out = run(*srv, &server::Server::requireOwnerWrite,
                 makeRequest("GET", "/v2/alice/app/blobs/uploads/", {{"X-Forwarded-For", "127.0.0.9"}}), "alice", "app");
  EXPECT_FALSE(out.reached);
  EXPECT_EQ(out.w.status, 401);
  EXPECT_EQ(out.w.body, envelope("UNAUTHORIZED", "authentication required"));
  EXPECT_FALSE(out.w.h.Has("WWW-Authenticate"));
  EXPECT_EQ(out.log, "");
}

TEST_F(GuardTest, ReadGuard) {
  auto srv = newServer(true);
  // aliceTok may pull bob/app. mixedTok adds push on alice/app, which does not widen reads outside
  // alice's namespace.
  std::string aliceTok = "Bearer " + mint("alice", "alice", {{"repository", "bob/app", {"pull"}}});
  std::string mixedTok =
      "Bearer " + mint("alice", "alice", {{"repository", "bob/app", {"pull"}}, {"repository", "alice/app", {"push"}}});
  struct Case {
    std::string auth;
    std::string owner, name;
    int status;  // 0: admitted
    std::string logLine;
  } cases[] = {
      {basic("alice", "alice-pw"), "carol", "app", 0, ""},  // full access reads everything
      {basic("bob", "bob-pw"), "bob", "anything", 0, ""},   // own namespace
      {basic("bob", "bob-pw"), "alice", "app", 0, ""},      // pull scope alice/*
      {basic("bob", "bob-pw"), "carol", "app", 403, "pull denied: user=\"bob\" repo=carol/app ip=127.0.0.1:5555\n"},
      {basic("bob", "bob-pw"), "Alice", "app", 403, "pull denied: user=\"bob\" repo=Alice/app ip=127.0.0.1:5555\n"},
      {aliceTok, "bob", "app", 0, ""},
      {aliceTok, "alice", "other", 0, ""},  // a token always reads its own namespace
      {aliceTok, "bob", "other", 401, "pull denied: user=\"alice\" repo=bob/other ip=127.0.0.1:5555\n"},
      {mixedTok, "bob", "app", 0, ""},
      {mixedTok, "alice", "app", 0, ""},
      {mixedTok, "alice", "anything", 0, ""},
      {mixedTok, "bob", "other", 401, "pull denied: user=\"alice\" repo=bob/other ip=127.0.0.1:5555\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner + "/" + c.name + " " + c.auth.substr(0, 12));
    std::string path = "/v2/" + c.owner + "/" + c.name + "/tags/list";
    auto out = run(*srv, &server::Server::requireOwnerRead, makeRequest("GET", path, {{"Authorization", c.auth}}),
                   c.owner, c.name);
    if (c.status == 0) {
      EXPECT_TRUE(out.reached);
      EXPECT_EQ(out.log, "");
      continue;
    }
    EXPECT_FALSE(out.reached);
    EXPECT_EQ(out.w.status, c.status);
    // Only the end of the log is checked, through ends_with.
    EXPECT_TRUE(out.log.ends_with(c.logLine)) << out.log;
    if (c.status == 403) {
      EXPECT_EQ(out.w.body, envelope("DENIED", "not authorized to pull this repository"));
      EXPECT_FALSE(out.w.h.Has("WWW-Authenticate"));
    } else {
      EXPECT_EQ(out.w.body, envelope("UNAUTHORIZED", "insufficient scope for this repository"));
      EXPECT_EQ(out.w.h.Values("WWW-Authenticate"),
                (std::vector<std::string>{std::string(kBearerChallenge) + ",scope=\"repository:" + c.owner + "/" +
                                              c.name + ":pull\",error=\"insufficient_scope\"",
                                          "Basic realm=\"registry\""}));
    }
  }
}

TEST_F(GuardTest, WriteGuard) {
  auto srv = newServer(true);
  std::string pushTok = "Bearer " + mint("alice", "alice", {{"repository", "alice/app", {"pull", "push"}}});
  std::string pullTok = "Bearer " + mint("alice", "alice", {{"repository", "alice/app", {"pull"}}});
  std::string fedTok = "Bearer " + mint("fed:org/repo", "", {{"repository", "alice/app", {"pull", "push"}}});
  std::string mixedTok =
      "Bearer " + mint("alice", "alice", {{"repository", "bob/app", {"pull"}}, {"repository", "alice/app", {"push"}}});
  // The same two messages serve Basic refusals (403) and bearer refusals (401); only the status
  // and the challenge differ.
  const std::string ns = "cannot write to another owner's namespace";
  const std::string noPush = "this credential is not permitted to push";
  struct Case {
    std::string auth;
    std::string owner, name;
    int status;  // 0: admitted
    std::string message, logLine;
  } cases[] = {
      {basic("alice", "alice-pw"), "alice", "app", 0, "", ""},
      {basic("alice", "alice-pw"), "bob", "app", 403, ns,
       "write denied: user=\"alice\" reason=namespace-mismatch target=bob ip=127.0.0.1:5555 path=/v2/bob/app/blobs/uploads/\n"},
      {basic("bob", "bob-pw"), "bob", "app", 403, noPush,
       "write denied: user=\"bob\" reason=pull-only-credential ip=127.0.0.1:5555 path=/v2/bob/app/blobs/uploads/\n"},
      // The namespace test comes first.
      {basic("bob", "bob-pw"), "alice", "app", 403, ns,
       "write denied: user=\"bob\" reason=namespace-mismatch target=alice ip=127.0.0.1:5555 path=/v2/alice/app/blobs/uploads/\n"},
      {pushTok, "alice", "other", 0, "", ""},  // push on one repository: every repository of the namespace
      {pushTok, "bob", "app", 401, ns,
       "write denied: user=\"alice\" reason=namespace-mismatch target=bob ip=127.0.0.1:5555 path=/v2/bob/app/blobs/uploads/\n"},
      {pullTok, "alice", "app", 401, noPush,
       "write denied: user=\"alice\" reason=pull-only-credential ip=127.0.0.1:5555 path=/v2/alice/app/blobs/uploads/\n"},
      {fedTok, "alice", "app", 401, ns,
       "write denied: user=\"fed:org/repo\" reason=namespace-mismatch target=alice ip=127.0.0.1:5555 path=/v2/alice/app/blobs/uploads/\n"},
      // Push on one repository of its own namespace: every repository of it, none elsewhere.
      {mixedTok, "alice", "other", 0, "", ""},
      {mixedTok, "bob", "app", 401, ns,
       "write denied: user=\"alice\" reason=namespace-mismatch target=bob ip=127.0.0.1:5555 path=/v2/bob/app/blobs/uploads/\n"},
  };
  // A token's push on any repository of its own namespace allows writes to every repository there.
  // The federated token has no owner claim, so its name "fed:org/repo" matches no namespace, and
  // it is refused even with push on alice/app. Bearer refusals carry a challenge scoped to
  // pull,push on the target repository.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner + "/" + c.name + " " + c.auth.substr(0, 12));
    std::string path = "/v2/" + c.owner + "/" + c.name + "/blobs/uploads/";
    auto out = run(*srv, &server::Server::requireOwnerWrite, makeRequest("POST", path, {{"Authorization", c.auth}}),
                   c.owner, c.name);
    if (c.status == 0) {
      EXPECT_TRUE(out.reached);
      EXPECT_EQ(out.log, "");
      continue;
    }
    EXPECT_FALSE(out.reached);
    EXPECT_EQ(out.w.status, c.status);
    EXPECT_TRUE(out.log.ends_with(c.logLine)) << out.log;
    if (c.status == 403) {
      EXPECT_EQ(out.w.body, envelope("DENIED", c.message));
      EXPECT_FALSE(out.w.h.Has("WWW-Authenticate"));
    } else {
      EXPECT_EQ(out.w.body, envelope("UNAUTHORIZED", c.message));
      EXPECT_EQ(out.w.h.Values("WWW-Authenticate"),
                (std::vector<std::string>{std::string(kBearerChallenge) + ",scope=\"repository:" + c.owner + "/" +
                                              c.name + ":pull,push\",error=\"insufficient_scope\"",
                                          "Basic realm=\"registry\""}));
    }
  }
}

TEST_F(GuardTest, DenyWriteWithoutRepositoryGivesAnUnscopedChallenge) {
  auto srv = newServer(true);
  Request r = makeRequest("DELETE", "/x");
  // With the request marked as bearer-authenticated, the refusal is a 401 with challenges; because
  // no owner or name path values are set, the Bearer challenge carries no scope.
  server::contextWithBearer(r);
  Recorder w;
  srv->denyWrite(w, r, "nope");
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.h.Values("WWW-Authenticate"), (std::vector<std::string>{kBearerChallenge, "Basic realm=\"registry\""}));
  EXPECT_EQ(w.body, envelope("UNAUTHORIZED", "nope"));
}

TEST_F(GuardTest, LoggedPathIsDecoded) {
  auto srv = newServer(false);
  // The logged path is the decoded one: %2F becomes a slash and %20 a space, and that space makes
  // logValue quote the whole value.
  auto out = run(*srv, &server::Server::requireOwnerAuth, makeRequest("GET", "/v2/a%2Fb/c%20d/tags/list"));
  EXPECT_NE(out.log.find("method=GET path=\"/v2/a/b/c d/tags/list\"\n"), std::string::npos) << out.log;
}

}  // namespace
