// A handler that lets an exception out (memory exhausted while it builds a
// reply, say), over real loopback sockets. While none of its reply went out
// the client gets a 500 in its place, free of the headers the handler had
// set; once part of it went out, the reply is cut short, never completed.
// Either way the failure is logged with its request and the exception's
// message, and the server goes on serving; a cut reply ends its connection,
// even one the client would keep. Both
// catchers are tried: the HTTP layer's own, under any handler, and the
// watched reply's, under every handler of the registry.
#include <chrono>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/router.hpp"
#include "support/harness.hpp"
#include "support/in_process_server.hpp"
#include "support/stderr_capture.hpp"

namespace ts = testing_support;
using namespace std::chrono_literals;

namespace {

// What the handler does before it throws, by path.
void misbehave(server::ResponseWriter& w, server::Request& r) {
  const std::string& p = r.rawPath;
  if (p == "/fine") {
    w.Write("fine");
    return;
  }
  if (p == "/not-std") throw 42;
  w.Header().Set("Location", "/elsewhere");
  if (p == "/status-written") {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(201);
  } else if (p == "/body-buffered") {
    w.Write("part of a reply");
  } else if (p == "/body-streamed") {
    w.WriteHeader(200);
    w.Write(std::string(256 * 1024, 'x'));  // past what is measured: chunked
    throw std::runtime_error("disk gone");
  } else if (p == "/length-declared") {
    w.Header().Set("Content-Length", "100000");
    w.Write(std::string(1000, 'x'));
    throw std::runtime_error("disk gone");
  }
  throw std::bad_alloc();
}

struct Case {
  std::string path;
  int status;         // what the client gets, and the log line names
  std::string cause;  // the log line's err=
  bool cutShort;      // the reply's start went out before the failure
} const kCases[] = {
    {"/nothing-written", 500, "std::bad_alloc", false},
    {"/status-written", 500, "std::bad_alloc", false},
    {"/body-buffered", 500, "std::bad_alloc", false},
    {"/not-std", 500, "unknown exception", false},
    {"/body-streamed", 200, "disk gone (the reply was cut short)", true},
    {"/length-declared", 200, "disk gone (the reply was cut short)", true},
};

// Sends a GET of `c.path` and reads until the server closes (10 s at most).
// A request whose reply is cut short asks to keep its connection.
std::string exchange(int port, const Case& c) {
  int fd = ts::ConnectLoopback(port);
  std::string request = "GET " + c.path + " HTTP/1.1\r\nHost: x\r\n" + (c.cutShort ? "" : "Connection: close\r\n");
  if (fd < 0 || !ts::SendAll(fd, request + "\r\n")) {
    ADD_FAILURE() << "no connection";
    return "";
  }
  bool closed = false;
  std::string got = ts::ReadUntilClose(fd, 10s, &closed);
  ::close(fd);
  EXPECT_TRUE(closed) << "the connection outlived the failure: " << got.substr(0, 300);
  return got;
}

// Checks what the client got for `c`.
void checkReply(const Case& c, const std::string& got) {
  std::string head = got.substr(0, got.find("\r\n\r\n"));
  std::string body = got.substr(std::min(got.size(), head.size() + 4));
  if (!c.cutShort) {
    EXPECT_EQ(got.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << got;
    EXPECT_EQ(head.find("Location:"), std::string::npos) << "a header of the failed reply went out: " << head;
    EXPECT_NE(head.find("\r\nContent-Type: text/plain; charset=utf-8"), std::string::npos) << head;
    EXPECT_EQ(body.find("part of"), std::string::npos) << body;
    return;
  }
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, 300);
  if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
    EXPECT_FALSE(got.ends_with("\r\n0\r\n\r\n")) << "a cut reply was completed";
  } else {
    EXPECT_LT(body.size(), 100000u) << "a cut reply was completed";
  }
}

class HandlerExceptionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rawPort_ = ts::ServeHandlerInProcess(misbehave);
    watchedPort_ = ts::ServeHandlerInProcess([](server::ResponseWriter& w, server::Request& r) {
      server::WatchedReply watched(w, [](int status, const std::string& cause) {
        std::lock_guard lock(mu_);
        failures_.push_back({status, cause});
      });
      server::Headers base;
      base.Set("X-Every-Reply", "yes");
      watched.Serve(misbehave, r, base);
    });
  }

  static inline int rawPort_ = 0, watchedPort_ = 0;
  static inline std::mutex mu_;
  static inline std::vector<std::pair<int, std::string>> failures_;
};

// The HTTP layer under a handler of its own: the failure's log line names
// the status sent, the request and the exception's message.
TEST_F(HandlerExceptionTest, TheHttpLayerAnswersOrCutsShortAndLogs) {
  ts::StderrCapture log;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    checkReply(c, exchange(rawPort_, c));
    EXPECT_NE(log.text().find("request failed: status=" + std::to_string(c.status) + " method=\"GET\" path=\"" +
                              c.path + "\" ip=127.0.0.1:"),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find(" err=\"" + c.cause + "\"\n"), std::string::npos) << log.text();
    EXPECT_EQ(ts::Http(rawPort_, {"GET", "/fine"}).body, "fine");
  }
}

// The watched reply that wraps every registry handler: the failure reaches
// its log callback once, with the status sent and the message; the reply
// that replaces an unsent one carries the headers every reply starts with;
// the HTTP layer under it logs nothing more.
TEST_F(HandlerExceptionTest, AWatchedReplyAnswersOrCutsShortAndReports) {
  ts::StderrCapture log;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    {
      std::lock_guard lock(mu_);
      failures_.clear();
    }
    std::string got = exchange(watchedPort_, c);
    checkReply(c, got);
    if (!c.cutShort) {
      EXPECT_NE(got.find("\r\nX-Every-Reply: yes\r\n"), std::string::npos) << got;
      EXPECT_NE(got.find("\r\n\r\ninternal server error\n"), std::string::npos) << got;
    }
    {
      std::lock_guard lock(mu_);
      EXPECT_EQ(failures_, (std::vector<std::pair<int, std::string>>{{c.status, c.cause}}));
    }
    EXPECT_EQ(ts::Http(watchedPort_, {"GET", "/fine"}).body, "fine");
  }
  EXPECT_EQ(log.text().find("request failed"), std::string::npos) << log.text();
}

}  // namespace
