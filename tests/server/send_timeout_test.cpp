// The send time-out of the server's Config, over real loopback sockets: a
// reply that nobody reads ends its connection once it has made no progress
// for the time-out, and a reader that keeps reading fast enough for the
// kernel to see it is never cut. The server runs in this process with the
// time-out shortened (the binary's is a minute); its header time-out stays
// long, so only the send time-out can end a connection here.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server/server.hpp"
#include "store/blobs.hpp"
#include "store/store.hpp"
#include "support/files.hpp"
#include "support/harness.hpp"
#include "support/in_process_server.hpp"

namespace ts = testing_support;
using namespace std::chrono_literals;

namespace {

constexpr auto kTimeout = 400ms;
constexpr size_t kBlobSize = size_t(8) << 20;  // far more than the socket buffers of both ends hold
constexpr int kReceiveBuffer = 64 * 1024;      // the client's, kept small so that a reply backs up soon

class SendTimeoutTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<ts::TempDir>();
    auto st = ts::StoreWithAlice(dir_->path() + "/data");
    ASSERT_TRUE(st);
    std::string blob(kBlobSize, '\0');
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7 + i / 4096);
    auto id = st->StartUpload();
    ASSERT_TRUE(id);
    store::StringReader r(blob);
    ASSERT_TRUE(st->AppendUpload(*id, r));
    digest_ = ts::Sha256Of(blob);
    ASSERT_FALSE(st->FinalizeUpload(*id, digest_));
    server::Config cfg;
    cfg.Store = st;
    cfg.SendTimeout = kTimeout;
    port_ = ts::ServeInProcess(std::move(cfg));
  }
  static void TearDownTestSuite() { dir_.reset(); }

  // A connection whose receive buffer is small; -1 on failure.
  static int connectSmall() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  static std::string blobRequest() {
    return "GET /v2/alice/app/blobs/" + digest_ + " HTTP/1.1\r\nHost: x\r\nAuthorization: " +
           ts::BasicAuth("alice", "pw-alice") + "\r\n\r\n";
  }

  static inline std::unique_ptr<ts::TempDir> dir_;
  static inline std::string digest_;
  static inline int port_ = 0;
};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Sends `request` over and over without waiting, until the server stops
// taking them for 500 ms (it no longer reads: it is stuck in a reply) or
// 64 MiB went out; the number of whole requests sent.
size_t pipelineUntilRefused(int fd, const std::string& request) {
  std::string burst;
  for (int i = 0; i < 64; ++i) burst += request;
  size_t sent = 0, off = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  while (sent < (size_t(64) << 20) && std::chrono::steady_clock::now() - lastProgress < 500ms) {
    ssize_t n = ::send(fd, burst.data() + off, burst.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      off = (off + static_cast<size_t>(n)) % burst.size();
      lastProgress = std::chrono::steady_clock::now();
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 50);
    } else {
      break;
    }
  }
  return sent / request.size();
}

// A client that never reads its replies: once the server's sends stop moving,
// the connection ends within about the time-out, however the reply is
// written (sendfile(2) for a blob, buffered writes for small replies) and
// however many requests wait behind it. Read afterwards, less than was asked
// for arrives, and the connection is closed.
TEST_F(SendTimeoutTest, AReplyNobodyReadsEndsTheConnection) {
  const std::string health = "GET /_mgmt/health HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    bool pipelined;  // requests sent until the server stops reading; else one blob GET
  } cases[] = {
      {"one blob download", false},
      {"pipelined small replies", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connectSmall();
    ASSERT_GE(fd, 0);
    size_t asked = 1;
    if (c.pipelined) {
      asked = pipelineUntilRefused(fd, health);
    } else {
      ASSERT_TRUE(ts::SendAll(fd, blobRequest()));
    }
    // Nothing is read for many times the time-out.
    std::this_thread::sleep_for(6 * kTimeout);
    bool closed = false;
    std::string got = ts::ReadUntilClose(fd, 10s, &closed);
    ::close(fd);
    EXPECT_TRUE(closed) << "the connection was kept";
    if (c.pipelined) {
      EXPECT_LT(count(got, "HTTP/1.1 200 OK\r\n"), asked) << "every reply was sent";
    } else {
      EXPECT_LT(got.size(), kBlobSize) << "the whole blob was sent";
    }
  }
  EXPECT_EQ(ts::Http(port_, {"GET", "/_mgmt/health"}).status, 200);
}

// A reader that keeps reading, slowly but a window at a time, is never cut:
// a blob read in steps with pauses of an eighth of the time-out, over many
// times the time-out, arrives whole, and the connection serves the next
// request.
TEST_F(SendTimeoutTest, AReaderThatKeepsReadingIsNeverCut) {
  int fd = connectSmall();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(ts::SendAll(fd, blobRequest()));
  std::string got;
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + 60s;
  std::string buf(kReceiveBuffer, '\0');
  size_t want = 0;  // the whole reply, once its header is in
  while ((want == 0 || got.size() < want) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kTimeout / 8);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) continue;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    got.append(buf.data(), static_cast<size_t>(n));
    size_t end = got.find("\r\n\r\n");
    if (want == 0 && end != std::string::npos) want = end + 4 + kBlobSize;
  }
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, 200);
  EXPECT_EQ(got.size(), want) << "the download was cut after " << got.size() << " bytes";
  EXPECT_GT(took, 5 * kTimeout) << "the download was not slow enough to tell";
  ASSERT_TRUE(ts::SendAll(fd, "GET /_mgmt/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string next = ts::ReadUntilClose(fd, 10s);
  ::close(fd);
  EXPECT_EQ(next.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << next.substr(0, 200);
}

// Progress is what the kernel sees: bytes the socket takes, or bytes the
// peer acknowledges. A reader that takes a few bytes at a time frees no
// window the server can see until a whole segment is free (64 KiB on
// loopback), so a reader slower than a segment per time-out is cut, however
// steadily it reads, and one twice as fast is kept. (The client keeps the
// kernel's default buffers, as real clients do.)
TEST_F(SendTimeoutTest, AReaderIsCutOnlyBelowASegmentPerTimeout) {
  constexpr size_t kSegment = 65483;  // loopback's: its MTU of 65536 less the headers
  constexpr auto kInterval = 25ms;
  constexpr size_t kStepsPerTimeout = kTimeout / kInterval;
  struct Case {
    const char* name;
    size_t step;  // bytes read every kInterval
    bool kept;
  } cases[] = {
      {"two segments per time-out", 2 * kSegment / kStepsPerTimeout, true},
      {"a quarter of a segment per time-out", kSegment / 4 / kStepsPerTimeout, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ts::ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    std::string request = blobRequest();
    request.insert(request.size() - 2, "Connection: close\r\n");
    ASSERT_TRUE(ts::SendAll(fd, request));
    // Steady reads for many times the time-out.
    std::string buf(c.step, '\0');
    size_t got = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 1; std::chrono::steady_clock::now() - start < 10 * kTimeout; ++i) {
      std::this_thread::sleep_until(start + i * kInterval);
      ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) got += static_cast<size_t>(n);
    }
    // Then everything left, at full speed: the whole blob when the reader was kept.
    bool closed = false;
    got += ts::ReadUntilClose(fd, 10s, &closed).size();
    ::close(fd);
    if (c.kept) {
      EXPECT_GT(got, kBlobSize) << "cut after " << got << " bytes";
    } else {
      EXPECT_TRUE(closed);
      EXPECT_LT(got, kBlobSize) << "the whole blob was sent";
    }
  }
}

}  // namespace
