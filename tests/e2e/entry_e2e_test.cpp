// The process entry and the HTTP layer, exercised through the real binary.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "support/harness.hpp"

namespace ts = testing_support;

namespace {

TEST(EntryTest, VersionWordsPrintTheVersionLine) {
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

TEST(EntryTest, RemoteWithoutTokenRefusesEveryCommandBeforeTouchingData) {
  ts::TempDir dir;
  std::string data = dir / "data";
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
  auto r = ts::RunLodestow({}, {{"USER_DATA_DIR", dir.path()}, {"REGISTRY_ADDR", "127.0.0.1:99999"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("lodestow listening on 127.0.0.1:99999"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("server error: "), std::string::npos) << r.err;
}

TEST(EntryTest, ServeWithExtraWordsLogsTheStartUpLineAndCreatesTheLayout) {
  ts::TempDir dir;
  std::string data = dir / "d";
  ts::ServerProcess srv(data, {{"REGISTRY_TRUSTED_PROXY_CIDRS", " 10.0.0.0/8 ,, ::1/128 "},
                               {"REGISTRY_REMOTE", "http://127.0.0.1:1"}});
  std::string log = srv.log();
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
  ts::TempDir dir;
  ts::ServerProcess srv{dir / "data"};
};

TEST_F(HttpLayerTest, HealthAnswersGetAndHead) {
  auto r = srv.Call({"GET", "/_mgmt/health"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Docker-Distribution-Api-Version"), "registry/2.0");

  std::string raw = ts::RawExchange(srv.port(), "HEAD /_mgmt/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw;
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
  EXPECT_NE(raw.find("Location: /v2/b?x=1\r\n"), std::string::npos) << raw;
}

TEST_F(HttpLayerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::string req = "GET /_mgmt/health HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string raw = ts::RawExchange(srv.port(), req + req + "GET /_mgmt/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t count = 0;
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
  };
  for (const auto& in : inputs) {
    std::string raw = ts::RawExchange(srv.port(), in);
    EXPECT_EQ(raw.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << in << "\n-> " << raw;
    EXPECT_EQ(raw.find("Docker-Distribution-Api-Version"), std::string::npos);
  }
  // Header fields beyond the limits: the whole header, and one value.
  for (size_t n : {size_t(2) << 20, size_t(70000), size_t(300000)}) {
    std::string huge = "GET /_mgmt/health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(n, 'a') + "\r\n\r\n";
    std::string raw = ts::RawExchange(srv.port(), huge);
    EXPECT_EQ(raw.rfind("HTTP/1.1 431", 0), 0u) << n << ": " << raw.substr(0, 80);
  }
  // A body that stops short, and a client that goes away mid-request.
  ts::RawExchange(srv.port(), "POST /_mgmt/owners HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc",
                  std::chrono::milliseconds(200));
  ts::RawExchange(srv.port(), "GET /_mgmt/hea", std::chrono::milliseconds(100));
  EXPECT_TRUE(srv.running());
  EXPECT_EQ(srv.Call({"GET", "/_mgmt/health"}).status, 200);
}

TEST_F(HttpLayerTest, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  // The client waits for "100 Continue" before it sends the body.
  std::string raw = ts::RawExchange(srv.port(),
                                    "POST /_mgmt/owners HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
                                    "Expect: 100-continue\r\nConnection: close\r\n\r\n",
                                    std::chrono::milliseconds(500));
  // With no admin token the guard answers before reading: no 100 needed, and
  // the connection does not wait for a body that never comes.
  EXPECT_NE(raw.find("HTTP/1.1 503"), std::string::npos) << raw;
}

TEST_F(HttpLayerTest, ManyConcurrentConnectionsAreServed) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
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
