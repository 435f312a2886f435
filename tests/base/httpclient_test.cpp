#include "base/httpclient.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.hpp"
#include "support/local_http.hpp"

extern char** environ;

namespace {

using testing_support::LocalServer;

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// No proxy variable of the environment the tests run in may steer them.
struct NoProxies {
  ScopedEnv a{"http_proxy", std::nullopt}, b{"HTTP_PROXY", std::nullopt}, c{"https_proxy", std::nullopt},
      d{"HTTPS_PROXY", std::nullopt}, e{"all_proxy", std::nullopt}, f{"ALL_PROXY", std::nullopt},
      g{"no_proxy", std::nullopt}, h{"NO_PROXY", std::nullopt};
};

base::HttpRequest get(const std::string& url) {
  base::HttpRequest r;
  r.url = url;
  return r;
}

const base::HttpClient kClient{std::chrono::seconds(10)};

TEST(HttpClient, ReturnsStatusReasonHeadersAndBody) {
  NoProxies np;
  LocalServer srv([](const LocalServer::Request& r) {
    if (r.target == "/teapot") return LocalServer::Reply(418, "I'm a teapot", "short and stout");
    if (r.target == "/bare") return LocalServer::Reply(404, "", "gone");
    if (r.target == "/custom") return LocalServer::Reply(500, "Something Odd Happened", "");
    return LocalServer::Reply(200, "OK", "hello", "X-Thing: one\r\nX-Thing: two\r\nContent-Type: text/plain\r\n");
  });
  struct Case {
    std::string path;
    int status;
    std::string reason;
    std::string body;
  } cases[] = {
      {"/", 200, "OK", "hello"},
      {"/teapot", 418, "I'm a teapot", "short and stout"},
      {"/bare", 404, "Not Found", "gone"},  // no phrase on the wire: the standard one
      {"/custom", 500, "Something Odd Happened", ""},
  };
  for (const auto& c : cases) {
    auto r = kClient.Do(get(srv.url() + c.path));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->reason, c.reason) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
    EXPECT_FALSE(r->truncated);
  }
  auto r = kClient.Do(get(srv.url() + "/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("x-thing"), "one");
  EXPECT_EQ(r->Header("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(r->Header("X-Missing"), "");
}

TEST(HttpClient, FollowsRedirectsAndKeepsOnlyTheFinalReply) {
  NoProxies np;
  LocalServer srv([](const LocalServer::Request& r) {
    if (r.target == "/a") return LocalServer::Reply(302, "Found", "moved", "Location: /b\r\nX-Hop: a\r\n");
    if (r.target == "/b") return LocalServer::Reply(301, "Moved Permanently", "", "Location: /c\r\nX-Hop: b\r\n");
    return LocalServer::Reply(404, "Not Here Either", "final");
  });
  auto r = kClient.Do(get(srv.url() + "/a"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->reason, "Not Here Either");
  EXPECT_EQ(r->body, "final");
  EXPECT_EQ(r->Header("X-Hop"), "");
  EXPECT_EQ(srv.targets(), (std::vector<std::string>{"/a", "/b", "/c"}));
}

TEST(HttpClient, StopsAfterTenRedirects) {
  NoProxies np;
  LocalServer srv([](const LocalServer::Request&) {
    return LocalServer::Reply(302, "Found", "", "Location: /loop\r\n");
  });
  auto r = kClient.Do(get(srv.url() + "/loop"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Get \"" + srv.url() + "/loop\": ")) << r.error().message();
  EXPECT_NE(r.error().message().find("redirect"), std::string::npos) << r.error().message();
  EXPECT_EQ(srv.requests(), 11);  // the first request and ten redirects
}

TEST(HttpClient, RefusesRedirectsToOtherSchemes) {
  NoProxies np;
  LocalServer srv([](const LocalServer::Request&) {
    return LocalServer::Reply(302, "Found", "", "Location: file:///etc/hostname\r\n");
  });
  auto r = kClient.Do(get(srv.url() + "/"));
  EXPECT_FALSE(r);
}

TEST(HttpClient, CutsTheBodyAtTheLimit) {
  NoProxies np;
  struct Case {
    size_t size;
    size_t limit;
    bool chunked;
    bool truncated;
    size_t kept;
  } cases[] = {
      {100, 100, false, false, 100},
      {101, 100, false, true, 100},
      {0, 0, false, false, 0},
      {1, 0, false, true, 0},
      {100, SIZE_MAX, false, false, 100},
      {1 << 20, 1 << 20, true, false, 1 << 20},
      {(1 << 20) + 1, 1 << 20, true, true, 1 << 20},
      {5 << 20, 1 << 20, false, true, 1 << 20},
  };
  for (const auto& c : cases) {
    LocalServer srv([&](const LocalServer::Request&) {
      std::string body(c.size, 'x');
      if (!c.chunked) return LocalServer::Reply(200, "OK", body);
      std::string r = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
      for (size_t off = 0; off < body.size(); off += 4096) {
        size_t n = std::min<size_t>(4096, body.size() - off);
        char hex[32];
        snprintf(hex, sizeof hex, "%zx\r\n", n);
        r += hex;
        r.append(body, off, n);
        r += "\r\n";
      }
      return r + "0\r\n\r\n";
    });
    auto r = kClient.Do(get(srv.url() + "/"), c.limit);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->truncated, c.truncated) << c.size << " " << c.limit;
    EXPECT_EQ(r->body.size(), c.kept) << c.size << " " << c.limit;
  }
}

TEST(HttpClient, SendsMethodHeadersAndBody) {
  NoProxies np;
  std::mutex mu;
  std::vector<LocalServer::Request> seen;
  LocalServer srv([&](const LocalServer::Request& r) {
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(r);
    return LocalServer::Reply(r.method == "POST" ? 201 : 204, "", "");
  });
  base::HttpRequest post;
  post.method = "POST";
  post.url = srv.url() + "/items";
  post.headers = {{"Authorization", "Bearer t0k"}, {"Content-Type", "application/json"}};
  post.body = std::string("{\"a\":1}\0z", 9);
  auto r = kClient.Do(post);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->reason, "Created");

  base::HttpRequest del;
  del.method = "DELETE";
  del.url = srv.url() + "/items/1";
  ASSERT_TRUE(kClient.Do(del));

  base::HttpRequest put;
  put.method = "PUT";
  put.url = srv.url() + "/items/2";
  ASSERT_TRUE(kClient.Do(put));

  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/items");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer t0k");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, std::string("{\"a\":1}\0z", 9));
  EXPECT_FALSE(seen[0].HasHeader("Expect"));
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[2].method, "PUT");
  EXPECT_EQ(seen[2].Header("Content-Length"), "0");
  EXPECT_FALSE(seen[2].HasHeader("Content-Type"));  // no form type of the library's own
}

TEST(HttpClient, TimesOut) {
  NoProxies np;
  LocalServer srv([](const LocalServer::Request& r) {
    pollfd p{r.fd, POLLIN, 0};
    ::poll(&p, 1, 5000);  // until the client gives up and closes
    return std::string();
  });
  base::HttpClient quick(std::chrono::milliseconds(200));
  auto r = quick.Do(get(srv.url() + "/slow"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Get \"" + srv.url() + "/slow\": ")) << r.error().message();
}

TEST(HttpClient, ReportsConnectionFailures) {
  NoProxies np;
  int port;
  {
    LocalServer gone([](const LocalServer::Request&) { return std::string(); });
    port = gone.port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto r = kClient.Do(get(url));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Get \"" + url + "\": ")) << r.error().message();

  LocalServer hangup([](const LocalServer::Request&) { return std::string(); });
  EXPECT_FALSE(kClient.Do(get(hangup.url() + "/")));

  // A password in the URL never appears in the message.
  auto withPass = kClient.Do(get("http://admin:hunter2@127.0.0.1:" + std::to_string(port) + "/x"));
  ASSERT_FALSE(withPass);
  EXPECT_TRUE(withPass.error().message().starts_with("Get \"http://admin:xxxxx@127.0.0.1:"))
      << withPass.error().message();
  EXPECT_EQ(withPass.error().message().find("hunter2"), std::string::npos);
}

// A proxy stand-in: an HTTP server that answers requests in absolute form.
TEST(HttpClient, HonoursProxyVariables) {
  NoProxies np;
  LocalServer direct([](const LocalServer::Request&) { return LocalServer::Reply(200, "OK", "direct"); });
  LocalServer upper([](const LocalServer::Request&) { return LocalServer::Reply(200, "OK", "upper"); });
  LocalServer lower([](const LocalServer::Request&) { return LocalServer::Reply(200, "OK", "lower"); });

  {
    // Upper-case HTTP_PROXY alone is used for plain HTTP.
    ScopedEnv p("HTTP_PROXY", upper.url());
    auto r = kClient.Do(get("http://registry.invalid/v2/"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "upper");
    EXPECT_EQ(upper.targets().back(), "http://registry.invalid/v2/");
  }
  {
    // The lower-case form wins when both are set.
    ScopedEnv p("HTTP_PROXY", upper.url());
    ScopedEnv q("http_proxy", lower.url());
    auto r = kClient.Do(get("http://registry.invalid/a"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "lower");
  }
  for (const char* noProxyVar : {"NO_PROXY", "no_proxy"}) {
    // A host named in NO_PROXY is reached directly, also with HTTP_PROXY.
    ScopedEnv p("HTTP_PROXY", upper.url());
    ScopedEnv n(noProxyVar, "localhost,127.0.0.1");
    int before = upper.requests();
    auto r = kClient.Do(get(direct.url() + "/"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "direct") << noProxyVar;
    EXPECT_EQ(upper.requests(), before);
  }
  {
    // Without any proxy variable the request goes straight to the server.
    auto r = kClient.Do(get(direct.url() + "/"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "direct");
  }
}

// TLS peers are verified (a self-signed certificate is refused) and only TLS
// 1.2 and 1.3 are spoken: a server that offers nothing newer than TLS 1.1 is
// refused for its protocol version, before its certificate is looked at.
TEST(HttpClient, VerifiesTLSPeersAndVersions) {
  NoProxies np;
  testing_support::TempDir dir;
  std::string key = dir / "key.pem", cert = dir / "cert.pem";
  // RSA, so that the TLS 1.1 server can use RSA key exchange, which needs no
  // handshake signature of the kind OpenSSL's default security level refuses.
  std::string gen = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                    "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(gen.c_str()), 0);

  struct Case {
    std::string name;
    std::vector<std::string> serverArgs;
    std::string wantInError;
  } cases[] = {
      {"self-signed certificate", {}, "certificate"},
      {"TLS 1.1 only", {"-tls1_1", "-cipher", "AES128-SHA:@SECLEVEL=0"}, "protocol version"},
  };
  for (const auto& c : cases) {
    // Find a free port, then let openssl s_server take it.
    int port = testing_support::FreePort();
    std::string accept = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args = {"openssl", "s_server", "-quiet", "-www", "-accept", accept,
                                     "-cert", cert, "-key", key};
    args.insert(args.end(), c.serverArgs.begin(), c.serverArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ), 0) << c.name;
    posix_spawn_file_actions_destroy(&fa);

    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(s);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (up) {
      auto r = kClient.Do(get("https://127.0.0.1:" + std::to_string(port) + "/"));
      EXPECT_FALSE(r) << c.name << ": the connection was accepted";
      if (!r) {
        EXPECT_NE(r.error().message().find(c.wantInError), std::string::npos) << c.name << ": " << r.error().message();
      }
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(up) << c.name << ": openssl s_server did not start";
  }
}

TEST(HttpClient, StatusTextKnowsTheCommonCodes) {
  EXPECT_EQ(base::StatusText(200), "OK");
  EXPECT_EQ(base::StatusText(404), "Not Found");
  EXPECT_EQ(base::StatusText(503), "Service Unavailable");
  EXPECT_EQ(base::StatusText(299), "");
}

}  // namespace
