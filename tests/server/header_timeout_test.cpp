// The header time-out of the server's Config, over real loopback sockets:
// the server runs in this process (the real binary has no setting for it),
// with the time-out shortened so that a test need not wait a minute.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/server.hpp"
#include "store/store.hpp"
#include "support/harness.hpp"
#include "support/in_process_server.hpp"

namespace ts = testing_support;
using namespace std::chrono_literals;

namespace {

constexpr auto kTimeout = 300ms;
constexpr auto kLonger = 3 * kTimeout;  // a pause the time-out would not outlast

struct Outcome {
  std::string reply;    // everything the server sent
  bool closed = false;  // the server ended the connection (rather than our patience)
};

// One server for every test here, serving until the process ends (serving
// has no stop); its data directory goes with the last test.
class HeaderTimeoutTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<ts::TempDir>();
    auto st = store::New(dir_->path() + "/data");
    ASSERT_TRUE(st) << st.error().message();
    server::Config cfg;
    cfg.AdminToken = "tok";
    cfg.Store = *st;
    cfg.HeaderTimeout = kTimeout;
    port_ = ts::ServeInProcess(std::move(cfg));
  }

  // Sends `pieces` on a new connection with `pause` after each but the last,
  // then reads until the server ends the connection (10 s at most).
  Outcome exchange(const std::vector<std::string>& pieces, std::chrono::milliseconds pause) {
    Outcome out;
    int fd = ts::ConnectLoopback(port_);
    EXPECT_GE(fd, 0);
    if (fd < 0) return out;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (!ts::SendAll(fd, pieces[i])) break;
      if (i + 1 < pieces.size()) std::this_thread::sleep_for(pause);
    }
    out.reply = ts::ReadUntilClose(fd, 10s, &out.closed);
    ::close(fd);
    return out;
  }

  static void TearDownTestSuite() { dir_.reset(); }

  static inline std::unique_ptr<ts::TempDir> dir_;
  static inline int port_ = 0;
};

const std::string kHealth = "GET /_mgmt/health HTTP/1.1\r\nHost: x\r\n\r\n";

TEST_F(HeaderTimeoutTest, AHeaderNotWholeInTimeIsAnswered408AndClosed) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent with kTimeout / 3 between them, then nothing
  } cases[] = {
      {"request line cut", {"GET /_mgmt/he"}},
      {"fields cut", {"GET /_mgmt/health HTTP/1.1\r\nHost: x\r\n"}},
      // Bytes keep coming, but the header as a whole takes too long.
      {"one byte at a time", std::vector<std::string>(12, "G")},
      // The time-out runs again after a reply: the second header never ends.
      {"second request on a kept connection", {kHealth + "GET /_mgmt/health HTTP/1.1\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = exchange(c.pieces, kTimeout / 3);
    EXPECT_TRUE(o.closed) << "the server still waits: " << o.reply;
    size_t at = o.reply.find("HTTP/1.1 408 Request Timeout\r\n");
    EXPECT_NE(at, std::string::npos) << o.reply;
    EXPECT_EQ(o.reply.find("HTTP/1.1 ", at + 1), std::string::npos) << "one 408, last: " << o.reply;
  }
}

TEST_F(HeaderTimeoutTest, AConnectionThatSendsNothingIsClosedWithoutAReply) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    size_t replies;
  } cases[] = {
      {"nothing ever sent", {""}, 0},
      {"idle after a reply", {kHealth}, 1},
      {"idle after two replies", {kHealth + kHealth}, 2},
      // Answered without its body, which never comes: the reply is out and
      // the body left to drop may not hold the connection either.
      {"body never sent after the reply", {"GET /_mgmt/health HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = exchange(c.pieces, 0ms);
    EXPECT_TRUE(o.closed) << "an idle connection is kept: " << o.reply;
    size_t replies = 0;
    for (size_t p = o.reply.find("HTTP/1.1 "); p != std::string::npos; p = o.reply.find("HTTP/1.1 ", p + 1)) {
      EXPECT_EQ(o.reply.compare(p, 15, "HTTP/1.1 200 OK"), 0) << o.reply;
      ++replies;
    }
    EXPECT_EQ(replies, c.replies) << o.reply;
  }
}

// A body has no time-out: one that trickles in, with pauses longer than the
// header time-out, is read whole and the request succeeds.
TEST_F(HeaderTimeoutTest, ASlowBodyIsNeverCut) {
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "declared length");
    std::string user = chunked ? "slowchunks" : "slowlength";
    std::vector<std::string> parts = {R"({"name":")", user, R"(","password":"pw-slow"})"};
    std::string head =
        "POST /_mgmt/owners HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\nConnection: close\r\n";
    std::vector<std::string> pieces;
    if (chunked) {
      pieces.push_back(head + "Transfer-Encoding: chunked\r\n\r\n");
      for (const auto& p : parts) {
        char line[16];
        std::snprintf(line, sizeof line, "%zx\r\n", p.size());
        pieces.push_back(line + p + "\r\n");
      }
      pieces.back() += "0\r\n\r\n";
    } else {
      size_t total = 0;
      for (const auto& p : parts) total += p.size();
      pieces.push_back(head + "Content-Length: " + std::to_string(total) + "\r\n\r\n" + parts[0]);
      pieces.push_back(parts[1]);
      pieces.push_back(parts[2]);
    }
    auto o = exchange(pieces, kLonger);
    EXPECT_EQ(o.reply.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << o.reply;
    auto got = ts::Http(port_, {"GET", "/_mgmt/owners/" + user, {{"Authorization", "Bearer tok"}}});
    EXPECT_EQ(got.status, 200) << got.body;
  }
}

}  // namespace
