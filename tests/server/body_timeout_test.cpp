// The body time-out of the server's Config, over real loopback sockets: a
// request body that stops coming ends its connection once no byte came for
// the time-out, and its thread and descriptor go with it; a body that keeps
// coming, however slowly, is read whole. The server runs in this process
// with the time-out shortened (the binary's is a minute); its header and
// send time-outs stay long, so only the body time-out can end a connection.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/server.hpp"
#include "store/store.hpp"
#include "support/files.hpp"
#include "support/harness.hpp"
#include "support/in_process_server.hpp"
#include "support/stderr_capture.hpp"

namespace ts = testing_support;
using namespace std::chrono_literals;

namespace {

constexpr auto kTimeout = 500ms;

// Entries of a /proc/self directory (threads in "task", descriptors in "fd").
int countEntries(const char* path) {
  DIR* d = ::opendir(path);
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// Waits (5 s at most) until `path` holds at most `most` entries; how many it holds then.
int settleAtMost(const char* path, int most) {
  int n = countEntries(path);
  for (int i = 0; i < 100 && n > most; ++i) {
    std::this_thread::sleep_for(50ms);
    n = countEntries(path);
  }
  return n;
}

class BodyTimeoutTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<ts::TempDir>();
    auto st = ts::StoreWithAlice(dir_->path() + "/data");
    ASSERT_TRUE(st);
    server::Config cfg;
    cfg.Store = st;
    cfg.BodyTimeout = kTimeout;
    port_ = ts::ServeInProcess(std::move(cfg));
  }
  static void TearDownTestSuite() { dir_.reset(); }

  // A new upload's path, "" on failure.
  static std::string startUpload() {
    auto r = ts::Http(port_, {"POST", "/v2/alice/app/blobs/uploads/", {{"Authorization", auth()}}, ""});
    EXPECT_EQ(r.status, 202) << r.body;
    return r.Header("Location");
  }

  static std::string auth() { return ts::BasicAuth("alice", "pw-alice"); }

  static std::string patchHead(const std::string& path, const std::string& fields) {
    return "PATCH " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth() + "\r\n" + fields + "\r\n";
  }

  static inline std::unique_ptr<ts::TempDir> dir_;
  static inline int port_ = 0;
};

// Bodies that stop coming: the client waits for a "100 Continue" and then
// sends nothing, sends half of its declared length, or stops inside a
// chunk. All three are held at once; each is answered 408 and closed once
// the time-out ran out, and the threads and descriptors that served them
// are gone. The upload's failure is logged with the status the client got
// (408, not the 500 its handler wrote) and the cause.
TEST_F(BodyTimeoutTest, ABodyThatStopsComingEndsItsConnection) {
  ts::StderrCapture log;
  struct Shape {
    const char* name;
    std::string fields, body;
  } shapes[] = {
      {"expect 100-continue, no body", "Content-Length: 1000\r\nExpect: 100-continue\r\n", ""},
      {"half of the declared length", "Content-Length: 1000\r\n", std::string(500, 'a')},
      {"chunked, cut inside a chunk", "Transfer-Encoding: chunked\r\n", "3e8\r\n" + std::string(500, 'a')},
  };
  int threads = countEntries("/proc/self/task");
  int fds = countEntries("/proc/self/fd");
  std::vector<int> conns;
  std::vector<std::string> paths;
  for (const auto& s : shapes) {
    std::string path = startUpload();
    ASSERT_FALSE(path.empty());
    paths.push_back(path);
    int fd = ts::ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(ts::SendAll(fd, patchHead(path, s.fields) + s.body));
    conns.push_back(fd);
  }
  auto sent = std::chrono::steady_clock::now();
  for (size_t i = 0; i < conns.size(); ++i) {
    SCOPED_TRACE(shapes[i].name);
    bool closed = false;
    std::string got = ts::ReadUntilClose(conns[i], 10 * kTimeout, &closed);
    EXPECT_TRUE(closed) << "still open " << std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count()
                        << " s after the last byte; got: " << got.substr(0, 200);
    // (After the "100 Continue" the first shape asked for.)
    EXPECT_NE(got.find("HTTP/1.1 408 Request Timeout\r\n"), std::string::npos) << got.substr(0, 300);
    EXPECT_EQ(got.find("HTTP/1.1 2"), std::string::npos) << "a cut body was acknowledged: " << got.substr(0, 300);
    // The handler logs before its reply goes out, so the line is there.
    std::string text = log.text();
    size_t at = text.find("request failed: status=408 method=PATCH path=" + paths[i] + " ip=127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << text;
    std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(line.find(" err=\"request body stalled: nothing received within the body time-out"), std::string::npos)
        << line;
  }
  EXPECT_EQ(log.text().find("status=500"), std::string::npos) << log.text();
  EXPECT_GE(std::chrono::steady_clock::now() - sent, kTimeout) << "closed before the time-out ran out";
  for (int fd : conns) ::close(fd);
  // Our three sockets are closed too, so both counts are back where they were.
  EXPECT_LE(settleAtMost("/proc/self/task", threads), threads) << "a thread outlived its connection";
  EXPECT_LE(settleAtMost("/proc/self/fd", fds), fds) << "a descriptor outlived its connection";
  EXPECT_EQ(ts::Http(port_, {"GET", "/_mgmt/health"}).status, 200);
}

// A body that keeps coming, each gap shorter than the time-out and the whole
// far longer than it, is read whole, and the upload holds every byte.
TEST_F(BodyTimeoutTest, ABodyThatKeepsComingSlowlyIsReadWhole) {
  struct Shape {
    const char* name;
    bool chunked;
  } shapes[] = {{"declared length", false}, {"chunked", true}};
  constexpr int kPieces = 16;
  const std::string piece(100, 'b');
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.name);
    std::string path = startUpload();
    ASSERT_FALSE(path.empty());
    int fd = ts::ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    std::string fields = s.chunked ? "Transfer-Encoding: chunked\r\n"
                                   : "Content-Length: " + std::to_string(kPieces * piece.size()) + "\r\n";
    ASSERT_TRUE(ts::SendAll(fd, patchHead(path, fields + "Connection: close\r\n")));
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPieces; ++i) {
      std::this_thread::sleep_for(kTimeout / 2);
      ASSERT_TRUE(ts::SendAll(fd, s.chunked ? "64\r\n" + piece + "\r\n" : piece)) << "cut at piece " << i;
    }
    if (s.chunked) {
      ASSERT_TRUE(ts::SendAll(fd, "0\r\n\r\n"));
    }
    EXPECT_GT(std::chrono::steady_clock::now() - start, 5 * kTimeout);
    std::string got = ts::ReadUntilClose(fd, 10s);
    ::close(fd);
    EXPECT_EQ(got.rfind("HTTP/1.1 202 ", 0), 0u) << got.substr(0, 300);
    EXPECT_NE(got.find("\r\nRange: 0-" + std::to_string(kPieces * piece.size() - 1) + "\r\n"), std::string::npos)
        << got.substr(0, 300);
  }
}

}  // namespace
