// The process entry and the HTTP layer, exercised through the real binary.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <thread>

#include "store/store.hpp"
#include "support/harness.hpp"

namespace ts = testing_support;

namespace {

TEST(EntryTest, VersionWordsPrintTheVersionLine) {
  // Each spelling, including "--version" followed by extra words, must print exactly the version
  // line with exit 0 and an empty standard error, even though the data directory given cannot be
  // created.
  ts::TempDir dir;
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-v"}, {"version"}, {"--version", "extra", "words"}}) {
    // An unusable data directory proves nothing is opened for a version request.
    auto r = ts::RunLodestow(args, {{"USER_DATA_DIR", "/proc/nonexistent/x"}});
    EXPECT_EQ(r.exitCode, 0) << args[0];
    EXPECT_EQ(r.out, "lodestow 1.4.0\n");
    EXPECT_EQ(r.err, "");
  }
}

// Matching of the first word is case-sensitive, so "Version" and "-V" are unknown subcommands and
// exit 2, while "help serve" is an ordinary command-line call that succeeds.
TEST(EntryTest, OtherFirstWordsGoToTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string err;  // start of standard error
  } cases[] = {
      {{"Version"}, 2, "unknown subcommand: Version\n"},
      {{"-V"}, 2, "unknown subcommand: -V\n"},
      {{"help", "serve"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ts::TempDir dir;
    std::string data = dir / "data";
    auto r = ts::RunLodestow(c.args, {{"USER_DATA_DIR", data}});
    EXPECT_EQ(r.exitCode, c.exitCode);
    // rfind with position 0 tests for a prefix; an empty expected text always matches at 0, so the
    // "help" case accepts any standard error.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(r.out.find("lodestow 1.4.0"), std::string::npos);
    // The local command line opens the store first, which lays out the data directory.
    for (const char* sub : {"blobs", "uploads", "repos", "owners", "federation"}) {
      // Every case, including the two that exit 2, must leave all five subdirectories behind,
      // because the store is opened before the subcommand is looked up.
      EXPECT_TRUE(ts::Exists(data + "/" + sub)) << sub;
    }
  }
}

TEST(EntryTest, ServeIgnoresLaterWords) {
  ts::TempDir dir;
  // Port 99999 is outside the 16-bit range, so listening must fail after the start-up line. An
  // empty standard output shows that "owner list" never ran as a command.
  auto r = ts::RunLodestow({"serve", "owner", "list"},
                           {{"USER_DATA_DIR", dir.path()}, {"REGISTRY_ADDR", "127.0.0.1:99999"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("lodestow listening on 127.0.0.1:99999"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(EntryTest, UnreadableSigningKeyStopsStartUpWithAPublicURL) {
  ts::TempDir dir;
  // A regular file named "token" blocks creation of the signing key under token/, and a configured
  // public URL makes that key required.
  ts::WriteFile(dir / "token", "not a directory");
  auto r = ts::RunLodestow({"serve"}, {{"USER_DATA_DIR", dir.path()},
                                       {"REGISTRY_ADDR", "127.0.0.1:" + std::to_string(ts::FreePort())},
                                       {"REGISTRY_PUBLIC_URL", "https://registry.example"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("token signing key: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("listening"), std::string::npos);
}

// The resolved public URL shows in the token realm of the Bearer challenge and
// its host part in the service name.
TEST(EntryTest, PublicURLResolution) {
  // Each case gives the environment, the expected realm, and the service name, which is the
  // realm's host part.
  struct Case {
    ts::Env env;
    std::string realm, service;
  } cases[] = {
      // A blank first item skips the whole variable.
      {{{"REGISTRY_PUBLIC_URL", " \t, https://ignored.example"}, {"COOLIFY_URL", "next.example"}},
       "https://next.example/token", "next.example"},
      {{{"COOLIFY_FQDN", " reg.example:8443 , other.example"}}, "https://reg.example:8443/token", "reg.example:8443"},
      {{{"REGISTRY_PUBLIC_URL", "http://plain.example:5000///"}}, "http://plain.example:5000/token",
       "plain.example:5000"},
      {{{"REGISTRY_PUBLIC_URL", "oci://h.example/"}}, "oci://h.example/token", "h.example"},
      // "://" anywhere prevents the prefix; without a host the audience is the whole URL.
      {{{"REGISTRY_PUBLIC_URL", "odd/x://y"}}, "odd/x://y/token", "odd/x://y"},
      // No-break and wide spaces are white space too.
      {{{"REGISTRY_PUBLIC_URL", "\xc2\xa0wide.example\xe2\x80\x83"}}, "https://wide.example/token", "wide.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.realm);
    ts::TempDir dir;
    // Each case gets a copy of its environment so the extra variable can be added without changing
    // the table.
    ts::Env env = c.env;
    env.emplace_back("REGISTRY_GH_OIDC_ISSUER", "http://127.0.0.1:9");
    ts::ServerProcess srv(dir.path(), env);
    auto r = srv.Call({"GET", "/v2/"});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.Header("WWW-Authenticate"), "Bearer realm=\"" + c.realm + "\",service=\"" + c.service + "\"");
    // The closing parenthesis ties the match to the end of the start-up line's settings list.
    EXPECT_NE(srv.log().find("token-auth=true)"), std::string::npos) << srv.log();
    // Once a public URL resolves, the server creates the signing key under the data directory's
    // token/ path.
    EXPECT_TRUE(ts::Exists(dir / "token/signing.key"));
  }
}

TEST(EntryTest, RemoteWithoutTokenRefusesEveryCommandBeforeTouchingData) {
  ts::TempDir dir;
  std::string data = dir / "data";
  // Setting REGISTRY_REMOTE without an admin token is a usage error (exit 2). It is raised before
  // the store opens, so the data directory is never created.
  auto r = ts::RunLodestow({"help"}, {{"REGISTRY_REMOTE", "http://127.0.0.1:1"}, {"USER_DATA_DIR", data}});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err,
            "REGISTRY_REMOTE is set but REGISTRY_ADMIN_TOKEN is not \xe2\x80\x94 the management API requires a "
            "bearer token\n");
  EXPECT_FALSE(ts::Exists(data));
}

TEST(EntryTest, UnusableDataDirectoryIsFatalForLocalCommands) {
  ts::TempDir dir;
  ts::WriteFile(dir / "file", "x");
  // The path runs through a regular file, so creating the directory fails with "not a directory".
  // That is a fatal error with exit 1, not a usage error with exit 2.
  auto r = ts::RunLodestow({"help"}, {{"USER_DATA_DIR", dir / "file/data"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("store.New: mkdir " + (dir / "file") + ": not a directory\n"), std::string::npos) << r.err;
  // The log prefix: "YYYY/MM/DD HH:MM:SS ".
  ASSERT_GE(r.err.size(), 20u);
  EXPECT_EQ(r.err[4], '/');
  EXPECT_EQ(r.err[7], '/');
  EXPECT_EQ(r.err[13], ':');
  EXPECT_EQ(r.err[19], ' ');
}

TEST(EntryTest, BadTrustedProxyCIDRStopsStartUp) {
  ts::TempDir dir;
  auto r = ts::RunLodestow({"serve"}, {{"USER_DATA_DIR", dir.path()},
                                       {"REGISTRY_ADDR", "127.0.0.1:" + std::to_string(ts::FreePort())},
                                       {"REGISTRY_TRUSTED_PROXY_CIDRS", "10.0.0.0/8, 192.168.1.7 ,"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("REGISTRY_TRUSTED_PROXY_CIDRS: invalid CIDR \"192.168.1.7\": "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("listening"), std::string::npos);
}

TEST(EntryTest, ListenFailureIsFatalAfterTheStartUpLine) {
  ts::TempDir dir;
  // With no arguments the binary serves: the start-up line appears and then the listen error.
  auto r = ts::RunLodestow({}, {{"USER_DATA_DIR", dir.path()}, {"REGISTRY_ADDR", "127.0.0.1:99999"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("lodestow listening on 127.0.0.1:99999"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("server error: "), std::string::npos) << r.err;
}

TEST(EntryTest, ServeWithExtraWordsLogsTheStartUpLineAndCreatesTheLayout) {
  ts::TempDir dir;
  std::string data = dir / "d";
  // After blank items are dropped and no-break and wide spaces are trimmed, two CIDRs remain,
  // which is the count the log line must show. REGISTRY_REMOTE does not stop serving, unlike the
  // "help" run above.
  ts::ServerProcess srv(data, {{"REGISTRY_TRUSTED_PROXY_CIDRS", " 10.0.0.0/8 ,, \xc2\xa0::1/128\xe2\x80\x83 "},
                               {"REGISTRY_REMOTE", "http://127.0.0.1:1"}});
  std::string log = srv.log();
  // admin-api is false because no admin token is set, and token-auth is false because no public
  // URL resolves.
  EXPECT_NE(log.find("lodestow listening on 127.0.0.1:" + std::to_string(srv.port()) + " (data=" + data +
                     ", admin-api=false, trusted-proxy-cidrs=2, token-auth=false)\n"),
            std::string::npos)
      << log;
  for (const char* sub : {"blobs", "uploads", "repos", "owners", "federation"}) {
    EXPECT_TRUE(ts::Exists(data + "/" + sub)) << sub;
  }
  EXPECT_FALSE(ts::Exists(data + "/token")) << "no key without a public URL";
}

class HttpLayerTest : public ::testing::Test {
 protected:
  // Members are constructed in declaration order, so the temporary directory exists before the
  // server starts and is destroyed after it stops.
  ts::TempDir dir;
  ts::ServerProcess srv{dir / "data"};
};

TEST_F(HttpLayerTest, HealthAnswersGetAndHead) {
  auto r = srv.Call({"GET", "/_mgmt/health"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Docker-Distribution-Api-Version"), "registry/2.0");

  // A raw exchange shows the bytes on the wire, which is needed to prove that a HEAD reply has a
  // status line and an empty body.
  std::string raw = ts::RawExchange(srv.port(), "HEAD /_mgmt/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw;
  // Everything after the first blank line must be empty.
  EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "") << "HEAD carries no body";
}

TEST_F(HttpLayerTest, RouterRepliesCarryTheApiVersionHeader) {
  struct Case {
    std::string method, target;
    int status;
  } cases[] = {{"GET", "/v2", 301}, {"GET", "/nope", 404}, {"POST", "/_mgmt/health", 405}, {"GET", "/v2/x", 404}};
  for (const auto& c : cases) {
    auto r = srv.Call({c.method, c.target});
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.Header("Docker-Distribution-Api-Version"), "registry/2.0") << c.target;
  }
  auto r = srv.Call({"GET", "/v2/x"});
  EXPECT_EQ(r.body, "404 page not found\n");
  // A dot segment that a client did not clean itself is redirected with its query.
  std::string raw = ts::RawExchange(srv.port(), "GET /v2/a/../b?x=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The redirect target keeps the "?x=1" query after "a/.." is removed from the path.
  EXPECT_NE(raw.find("Location: /v2/b?x=1\r\n"), std::string::npos) << raw;
}

TEST_F(HttpLayerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::string req = "GET /_mgmt/health HTTP/1.1\r\nHost: x\r\n\r\n";
  // Two requests without a Connection header, then one that closes, all go over one socket. Three
  // health bodies prove the connection stayed open after each of the first two.
  std::string raw = ts::RawExchange(srv.port(), req + req + "GET /_mgmt/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t count = 0;
  // Searching resumes one byte past each hit, so every body is counted once.
  for (size_t p = raw.find("{\"status\":\"ok\"}"); p != std::string::npos; p = raw.find("{\"status\":\"ok\"}", p + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 3u) << raw;
}

TEST_F(HttpLayerTest, UnparsableRequestsGet400WithoutTheApiHeaderAndTheServerStaysUp) {
  std::string inputs[] = {
      "NOT A REQUEST\r\n\r\n",
      "GET /_mgmt/health HTTP/9.9\r\nHost: x\r\n\r\n",
      "GET /_mgmt/health HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
      "GET /_mgmt/health HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n",
      // A declared length beyond what a signed 64-bit count holds.
      "POST /_mgmt/owners HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808\r\n\r\n{}",
      // A coding that does not end in "chunked" leaves the body's end unknown:
      // what follows must not be taken for the next request.
      "POST /_mgmt/gc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n"
      "GET /_mgmt/health HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /_mgmt/gc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"
      "GET /_mgmt/health HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  for (const auto& in : inputs) {
    std::string raw = ts::RawExchange(srv.port(), in);
    // Each input is rejected by the parser with 400 before it reaches the router, which is why the
    // API version header checked below is absent.
    EXPECT_EQ(raw.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << in << "\n-> " << raw;
    // Searching from offset 1 skips the first status line, so any second "HTTP/1.1" would mean a
    // second reply was sent.
    EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << "one reply, then the connection ends: " << raw;
    EXPECT_EQ(raw.find("Docker-Distribution-Api-Version"), std::string::npos);
  }
  // Header fields beyond the limits: the whole header, and one value.
  for (size_t n : {size_t(2) << 20, size_t(70000), size_t(300000)}) {
    // The sizes are 2 MiB, 70000 and 300000 bytes. Each one must exceed a header limit and get
    // 431.
    std::string huge = "GET /_mgmt/health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(n, 'a') + "\r\n\r\n";
    std::string raw = ts::RawExchange(srv.port(), huge);
    EXPECT_EQ(raw.rfind("HTTP/1.1 431", 0), 0u) << n << ": " << raw.substr(0, 80);
  }
  // A body that stops short, and a client that goes away mid-request.
  ts::RawExchange(srv.port(), "POST /_mgmt/owners HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc",
                  std::chrono::milliseconds(200));
  // A partial request line followed by a short wait leaves the server holding an unfinished
  // request when the client closes.
  ts::RawExchange(srv.port(), "GET /_mgmt/hea", std::chrono::milliseconds(100));
  // After all the malformed exchanges, the process is still alive and still answers a normal
  // request.
  EXPECT_TRUE(srv.running());
  EXPECT_EQ(srv.Call({"GET", "/_mgmt/health"}).status, 200);
}

TEST_F(HttpLayerTest, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  // The client waits for "100 Continue" before it sends the body. With no
  // admin token the guard answers before reading: no 100 is sent, the reply
  // says the connection ends (the body never comes, so nothing after it could
  // be told from it), and the connection does end.
  std::string raw = ts::RawExchange(srv.port(),
                                    "POST /_mgmt/owners HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
                                    "Expect: 100-continue\r\n\r\n",
                                    std::chrono::seconds(10));
  // Without an admin token the management guard answers 503 straight away, and no interim 100
  // reply comes before it.
  EXPECT_EQ(raw.rfind("HTTP/1.1 503", 0), 0u) << raw;
  EXPECT_NE(raw.find("\r\nConnection: close\r\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("100 Continue"), std::string::npos) << raw;
}

// Sends `bytes`, then ends the sending side (a client that goes away
// mid-request); everything the server sent until it closed.
std::string sendAndHalfClose(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The ten-second receive timeout makes recv fail rather than block if the server never closes.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  // MSG_NOSIGNAL turns a write to an already closed peer into a failed send instead of a SIGPIPE
  // that would kill the test.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    // Reading stops when the server closes (0) or on an error or timeout (-1).
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST_F(HttpLayerTest, AnUnreadBodyTooLargeToSkipEndsTheConnection) {
  // The guard answers without reading; a megabyte is more than is worth
  // skipping, so the reply says the connection ends.
  std::string raw = sendAndHalfClose(srv.port(), "POST /_mgmt/owners HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" +
                                                     std::string(100, 'x'));
  EXPECT_EQ(raw.rfind("HTTP/1.1 503", 0), 0u) << raw;
  EXPECT_NE(raw.find("\r\nConnection: close\r\n"), std::string::npos) << raw;
}

// Counts the status lines in a raw exchange.
size_t replies(const std::string& raw) {
  size_t n = 0;
  // Every "HTTP/1." is counted, so this relies on no reply body containing that text, which holds
  // for the health body.
  for (size_t p = raw.find("HTTP/1."); p != std::string::npos; p = raw.find("HTTP/1.", p + 1)) ++n;
  return n;
}

TEST_F(HttpLayerTest, PipelinedRequestsAndConnectionHeaders) {
  const std::string health10 = "GET /_mgmt/health HTTP/1.0\r\n\r\n";
  const std::string health11close = "GET /_mgmt/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string name, bytes;
    size_t replies;
    std::vector<std::string> expect;  // texts the exchange holds, in order
  } cases[] = {
      {"HTTP/1.0 without keep-alive ends after one reply", health10 + health10, 1,
       {"HTTP/1.0 200 OK\r\nConnection: close\r\n"}},
      {"HTTP/1.0 with keep-alive says so and stays open",
       "GET /_mgmt/health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + health10, 2,
       {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n", "HTTP/1.0 200 OK\r\nConnection: close\r\n"}},
      {"unread bodies, fixed and chunked, are skipped",
       "POST /_mgmt/gc HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
       "POST /_mgmt/gc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n"
       "HEAD /_mgmt/health HTTP/1.1\r\nHost: x\r\n\r\n" + health11close,
       4, {"HTTP/1.1 503", "HTTP/1.1 503", "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n", "{\"status\":\"ok\"}\n"}},
      {"a broken chunk ends the connection",
       "POST /_mgmt/gc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + health11close, 1,
       {"HTTP/1.1 503"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw = ts::RawExchange(srv.port(), c.bytes, std::chrono::seconds(10));
    EXPECT_EQ(replies(raw), c.replies) << raw;
    size_t at = 0;
    for (const auto& e : c.expect) {
      // Each expected text is searched from where the previous one ended, which enforces their
      // order. A miss leaves the position unchanged so the later checks still run.
      size_t p = raw.find(e, at);
      EXPECT_NE(p, std::string::npos) << e << " in " << raw;
      if (p != std::string::npos) at = p + e.size();
    }
  }
}

TEST_F(HttpLayerTest, FileRepliesKeepTheConnection) {
  // The test opens the store on the same data directory as the running server to create an owner
  // the server can authenticate.
  auto st = store::New(dir / "data");
  ASSERT_TRUE(st);
  ASSERT_TRUE((*st)->CreateOwner("alice", "pw", std::nullopt));
  const std::string blob = "hello blob";
  const std::string digest = "sha256:e997afd18e5f6be004fc193aed2c90291e68ab2c7599a62538c935b7fca6ab0f";
  // With the digest in the query, a single POST carries the whole blob, and the test expects 201.
  ts::HttpCall push{"POST", "/v2/alice/app/blobs/uploads/?digest=" + digest, {{"Authorization", ts::BasicAuth("alice", "pw")}}};
  push.body = blob;
  ASSERT_EQ(srv.Call(push).status, 201);

  std::string get = "GET /v2/alice/app/blobs/" + digest + " HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                    ts::BasicAuth("alice", "pw") + "\r\n\r\n";
  std::string raw = ts::RawExchange(
      srv.port(), get + get + "GET /_mgmt/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      std::chrono::seconds(10));
  EXPECT_EQ(replies(raw), 3u) << raw;
  size_t first = raw.find("\r\n\r\n" + blob);
  ASSERT_NE(first, std::string::npos) << raw;
  // The first body is followed immediately by the second status line, which shows the reply's
  // length matched the file exactly and the connection was reused.
  EXPECT_NE(raw.find("\r\n\r\n" + blob + "HTTP/1.1 200", first + 1), std::string::npos) << raw;
  // find and rfind agree only when the text occurs once or not at all, so no earlier reply may
  // carry "Connection: close".
  EXPECT_EQ(raw.find("Connection: close"), raw.rfind("Connection: close")) << "only the last reply ends it";
}

// The management API with a token, for bodies that are read.
class HttpLayerBodyTest : public ::testing::Test {
 protected:
  ts::TempDir dir;
  // With an admin token set, management requests pass the guard and their bodies are actually
  // read.
  ts::ServerProcess srv{dir / "data", {{"REGISTRY_ADMIN_TOKEN", "tok"}}};

};

TEST_F(HttpLayerBodyTest, ExpectContinueThenTheBodyKeepsTheConnection) {
  std::string body = "{\"name\":\"exp\",\"password\":\"pw\"}";
  std::string raw = ts::RawExchange(
      srv.port(),
      "POST /_mgmt/owners HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\nExpect: 100-continue\r\n"
      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
          "GET /_mgmt/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      std::chrono::seconds(10));
  // The 100 reply comes first with no headers, then 201 for the owner creation. The later health
  // body shows the connection survived the Expect exchange.
  EXPECT_EQ(raw.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\n", 0), 0u) << raw;
  EXPECT_NE(raw.find("{\"status\":\"ok\"}\n"), std::string::npos) << raw;
}

TEST_F(HttpLayerBodyTest, ABodyCutShortIsRefusedWhateverItsDeclaredLength) {
  // The client goes away mid-body; a huge declared length reserves nothing up front.
  for (std::string length : {"100", "10000000000", "9223372036854775807"}) {
    std::string raw = sendAndHalfClose(srv.port(), "POST /_mgmt/owners HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n"
                                       "Content-Length: " + length + "\r\n\r\n{\"name\":");
    EXPECT_EQ(raw.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << length << ": " << raw;
    EXPECT_NE(raw.find("\r\n\r\nunexpected EOF\n"), std::string::npos) << raw;
  }
  EXPECT_TRUE(srv.running());
  EXPECT_EQ(srv.Call({"GET", "/_mgmt/health"}).status, 200);
}

TEST_F(HttpLayerTest, ManyConcurrentConnectionsAreServed) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // 64 threads each make 5 health calls, so all 320 must return 200. The atomic counter keeps
  // their increments from racing.
  for (int i = 0; i < 64; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        if (srv.Call({"GET", "/_mgmt/health"}).status == 200) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 64 * 5);
}

}  // namespace
