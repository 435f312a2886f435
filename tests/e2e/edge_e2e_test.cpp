// Limits at the network edge, tried as a hostile client would: chunk framing
// that never ends, descriptors exhausted by idle connections, management
// bodies past their size limit. The real binary over loopback.
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "support/harness.hpp"

namespace ts = testing_support;
using namespace std::chrono_literals;

namespace {

// A value in kB from /proc/<pid>/status ("VmRSS", "VmHWM"); -1 when unreadable.
long statusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

// Descriptors the process holds open.
int openDescriptors(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

struct Outcome {
  std::string reply;    // everything the server sent
  bool closed = false;  // the server ended the connection (rather than our patience)
  size_t sent = 0;      // bytes of the flood that went out
};

// Sends `head`, then `piece` over and over until `total` bytes went out, a
// send fails (the server went away) or stalls for 5 s, or a minute passed;
// then reads what the server sent until it ends the connection (10 s at most).
Outcome flood(int port, const std::string& head, const std::string& piece, size_t total) {
  Outcome out;
  int fd = ts::ConnectLoopback(port);
  if (fd < 0) return out;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  if (ts::SendAll(fd, head)) {
    size_t off = 0;
    while (out.sent < total && std::chrono::steady_clock::now() < deadline) {
      ssize_t n = ::send(fd, piece.data() + off, piece.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      out.sent += static_cast<size_t>(n);
      off = (off + static_cast<size_t>(n)) % piece.size();
    }
  }
  out.reply = ts::ReadUntilClose(fd, 10s, &out.closed);
  ::close(fd);
  return out;
}

size_t statusLines(const std::string& raw) {
  size_t n = 0;
  for (size_t p = raw.find("HTTP/1.1 "); p != std::string::npos; p = raw.find("HTTP/1.1 ", p + 1)) ++n;
  return n;
}

std::string repeat(const std::string& s, size_t times) {
  std::string out;
  out.reserve(s.size() * times);
  for (size_t i = 0; i < times; ++i) out += s;
  return out;
}

// Framings that never end: one chunk-size line that goes on and on, and a
// trailer section that does.
struct Framing {
  const char* name;
  std::string start;  // the body up to where the flood begins
  std::string piece;  // repeated for as long as the server reads
};

const Framing kEndless[] = {
    {"chunk extension", "1;", std::string(65536, 'a')},
    {"trailer", "1\r\nx\r\n0\r\n", repeat("X-Pad: " + std::string(1015, 'a') + "\r\n", 64)},
};

constexpr size_t kFlood = size_t(64) << 20;

TEST(NetworkEdgeTest, EndlessChunkFramingIsCutOffWithoutBeingBuffered) {
  ts::TempDir dir;
  ts::ServerProcess srv(dir / "data");
  ASSERT_EQ(srv.Call({"GET", "/_mgmt/health"}).status, 200);
  long peakBefore = statusKiB(srv.pid(), "VmHWM");
  ASSERT_GT(peakBefore, 0);

  // Routes that need no credentials and read no body: the reply goes out,
  // then the body is read to keep the connection, and that read stops at the limit.
  for (const char* path : {"/v2/", "/_mgmt/health"}) {
    for (const char* connection : {"close", "keep-alive"}) {
      for (const auto& f : kEndless) {
        SCOPED_TRACE(std::string(path) + ", Connection: " + connection + ", " + f.name);
        std::string head = std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: " + connection +
                           "\r\nTransfer-Encoding: chunked\r\n\r\n" + f.start;
        auto o = flood(srv.port(), head, f.piece, kFlood);
        EXPECT_TRUE(o.closed) << "the server must end the connection";
        EXPECT_LT(o.sent, kFlood) << "the server must stop reading";
        EXPECT_EQ(statusLines(o.reply), 1u) << o.reply.substr(0, 200);
      }
    }
  }
  long peakAfter = statusKiB(srv.pid(), "VmHWM");
  long rssAfter = statusKiB(srv.pid(), "VmRSS");
  EXPECT_LT(peakAfter - peakBefore, 16 * 1024) << "peak RSS " << peakBefore << " kB -> " << peakAfter << " kB";
  EXPECT_LT(rssAfter - peakBefore, 16 * 1024) << "RSS now " << rssAfter << " kB";
  EXPECT_TRUE(srv.running());
  EXPECT_EQ(srv.Call({"GET", "/_mgmt/health"}).status, 200);
}

TEST(NetworkEdgeTest, ChunkFramingWithinTheLimitsKeepsTheConnection) {
  ts::TempDir dir;
  ts::ServerProcess srv(dir / "data");
  const std::string next = "GET /_mgmt/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    size_t extension;  // bytes of ";e=vvv…" on the one data chunk
    size_t trailer;    // bytes of trailer fields after the last chunk
    size_t replies;    // 2: the body was read whole and the next request served
  } cases[] = {
      {"plain", 0, 0, 2},
      {"extension under the limit", 4000, 0, 2},
      {"trailer under the limit", 0, 63 * 1024, 2},
      {"extension over the limit, sent whole", 5000, 0, 1},
      {"trailer over the limit, sent whole", 0, 1536 * 1024, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ext = c.extension ? ";e=" + std::string(c.extension - 3, 'v') : "";
    std::string trailer;
    while (trailer.size() < c.trailer) trailer += "X-Pad: " + std::string(1015, 't') + "\r\n";
    std::string first = "GET /_mgmt/health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5" + ext +
                        "\r\nhello\r\n0\r\n" + trailer + "\r\n";
    std::string raw = ts::RawExchange(srv.port(), first + next, 10s);
    EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw.substr(0, 200);
    EXPECT_EQ(statusLines(raw), c.replies) << raw.substr(0, 400);
  }
  EXPECT_TRUE(srv.running());
}

// Sends `pieces` on one connection with a pause after each but the last, so
// that the server most likely receives them apart, then reads what the server
// sends until it ends the connection (10 s at most).
Outcome sendInPieces(int port, const std::vector<std::string>& pieces) {
  Outcome out;
  int fd = ts::ConnectLoopback(port);
  if (fd < 0) return out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (!ts::SendAll(fd, pieces[i])) break;
    out.sent += pieces[i].size();
    if (i + 1 < pieces.size()) std::this_thread::sleep_for(100ms);
  }
  out.reply = ts::ReadUntilClose(fd, 10s, &out.closed);
  ::close(fd);
  return out;
}

// The chunk-size line limit counts the size and its extensions, not the CRLF,
// and the same line is kept or refused however the receives cut it; a bare LF
// does not end the line, so it does not stop the count either.
TEST(NetworkEdgeTest, ChunkLineLimitHoldsHoweverTheLineArrives) {
  ts::TempDir dir;
  ts::ServerProcess srv(dir / "data");
  constexpr size_t kLine = 4096;
  const std::string head = "GET /_mgmt/health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string next = "GET /_mgmt/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto line = [](size_t n) { return "5;e=" + std::string(n - 4, 'v'); };
  struct Case {
    const char* name;
    std::string line;  // the chunk-size line, without its CRLF
    size_t cut;        // bytes of line and CRLF in the first piece; 0: sent whole
    size_t replies;    // 2: the line was taken and the next request served
  } cases[] = {
      {"at the limit, whole", line(kLine), 0, 2},
      {"at the limit, cut before the CRLF", line(kLine), kLine, 2},
      {"at the limit, cut inside the CRLF", line(kLine), kLine + 1, 2},
      {"one over, whole", line(kLine + 1), 0, 1},
      {"one over, cut before the CRLF", line(kLine + 1), kLine + 1, 1},
      {"one over, cut inside the CRLF", line(kLine + 1), kLine + 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = c.line + "\r\nhello\r\n0\r\n\r\n";
    std::vector<std::string> pieces;
    if (c.cut == 0) {
      pieces = {head + body + next};
    } else {
      pieces = {head + body.substr(0, c.cut), body.substr(c.cut) + next};
    }
    auto o = sendInPieces(srv.port(), pieces);
    EXPECT_TRUE(o.closed);
    EXPECT_EQ(o.reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << o.reply.substr(0, 200);
    EXPECT_EQ(statusLines(o.reply), c.replies) << o.reply.substr(0, 400);
  }

  // A line with a bare LF early on that goes on past the limit: refused once
  // the limit is passed, without waiting for more.
  auto o = sendInPieces(srv.port(), {head + "5;e\n" + std::string(2 * kLine, 'v')});
  EXPECT_TRUE(o.closed) << "the server waits for a line already past the limit";
  EXPECT_EQ(statusLines(o.reply), 1u) << o.reply.substr(0, 400);
  EXPECT_TRUE(srv.running());
}

// A request sent with a second one after it on the same connection, and
// what is expected back.
struct RequestCase {
  const char* name;
  std::string request;
  const char* first;  // the first reply's status line
  size_t replies;     // 2: the request was read whole and the next one served
};

// A field costs the server far more than its bytes, so fields are counted: a
// header or a trailer section of more than 1,000 is refused before they are
// stored, and requests of tiny fields kept open cost the server little.
TEST(NetworkEdgeTest, FieldsAreCountedBeforeTheyAreStored) {
  ts::TempDir dir;
  ts::ServerProcess srv(dir / "data");
  auto fields = [](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += "X-F: " + std::to_string(i) + "\r\n";
    return out;
  };
  const std::string get = "GET /_mgmt/health HTTP/1.1\r\nHost: x\r\n";  // Host is one field
  const std::string chunked = get + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n";
  const std::string next = "GET /_mgmt/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const RequestCase cases[] = {
      {"header at the limit", get + fields(999) + "\r\n", "HTTP/1.1 200 OK\r\n", 2},
      {"header one over", get + fields(1000) + "\r\n", "HTTP/1.1 431 ", 1},
      {"trailer at the limit", chunked + fields(1000) + "\r\n", "HTTP/1.1 200 OK\r\n", 2},
      // The reply went out before the body was read; the connection ends.
      {"trailer one over", chunked + fields(1001) + "\r\n", "HTTP/1.1 200 OK\r\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw = ts::RawExchange(srv.port(), c.request + next, 10s);
    EXPECT_EQ(raw.rfind(c.first, 0), 0u) << raw.substr(0, 200);
    EXPECT_EQ(statusLines(raw), c.replies) << raw.substr(0, 400);
  }

  // Headers of 16,000 fields just within the byte limit, on
  // a route without login, each with a body that never comes (the server
  // answers, then waits to read the body).
  long peakBefore = statusKiB(srv.pid(), "VmHWM");
  ASSERT_GT(peakBefore, 0);
  std::string tiny = "GET /v2/ HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n";
  for (int i = 0; i < 16000; ++i) tiny += "a:\r\n";
  tiny += "\r\n";
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    int fd = ts::ConnectLoopback(srv.port());
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    ts::SendAll(fd, tiny);  // fails when the server refuses before it has read all
  }
  for (int fd : held) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10000), 1) << "neither a reply nor a close";
  }
  long peakAfter = statusKiB(srv.pid(), "VmHWM");
  for (int fd : held) ::close(fd);
  EXPECT_LT(peakAfter - peakBefore, 16 * 1024) << "peak RSS " << peakBefore << " kB -> " << peakAfter << " kB";
  EXPECT_TRUE(srv.running());
}

// A data directory with the owner alice (password "pw-alice").
void createAlice(const std::string& data) {
  auto st = store::New(data);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE((*st)->CreateOwner("alice", "pw-alice", std::nullopt));
}

TEST(NetworkEdgeTest, AnUploadWhoseFramingRunsPastTheLimitsIsRefused400) {
  ts::TempDir dir;
  std::string data = dir / "data";
  ASSERT_NO_FATAL_FAILURE(createAlice(data));
  ts::ServerProcess srv(data);
  std::string auth = ts::BasicAuth("alice", "pw-alice");
  for (const auto& f : kEndless) {
    SCOPED_TRACE(f.name);
    auto open = srv.Call({"POST", "/v2/alice/app/blobs/uploads/", {{"Authorization", auth}}});
    ASSERT_EQ(open.status, 202) << open.body;
    std::string head = "PATCH " + open.Header("Location") + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth +
                       "\r\nTransfer-Encoding: chunked\r\n\r\n" + f.start;
    auto o = flood(srv.port(), head, f.piece, kFlood);
    EXPECT_EQ(o.reply.rfind("HTTP/1.1 400 ", 0), 0u) << o.reply.substr(0, 300);
    EXPECT_TRUE(o.closed);
    EXPECT_LT(o.sent, kFlood);
  }
  EXPECT_TRUE(srv.running());
}

// A request line with header fields of padding: `size` bytes in all, from
// the request line to the empty line that ends the header.
std::string headerOfSize(const std::string& requestLine, size_t size) {
  std::string head = requestLine + "Host: x\r\n";
  const std::string end = "\r\n";
  while (head.size() + end.size() < size) {
    size_t room = size - head.size() - end.size();
    // One field of at most 8 KiB, never leaving less than a field's minimum.
    size_t take = std::min<size_t>(room, 8192);
    if (room - take > 0 && room - take < 8) take -= 8;
    head += "X-P: " + std::string(take - 7, 'p') + "\r\n";
  }
  return head + end;
}

// The header, from the request line to the empty line, is taken up to 64 KiB
// and refused (431) beyond, however it arrives; the same for the trailer
// section (the fields and the empty line after the last chunk's line).
TEST(NetworkEdgeTest, HeaderAndTrailerAreTakenUpTo64KiB) {
  constexpr size_t kLimit = 65536;
  const std::string line = "GET /_mgmt/health HTTP/1.1\r\n";
  const std::string next = line + "Host: x\r\nConnection: close\r\n\r\n";
  ts::TempDir dir;
  ts::ServerProcess srv(dir / "data");
  const std::string chunkedHead = line + "Host: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n";
  auto trailer = [](size_t size) {
    std::string t = headerOfSize("", size + 9);  // without "Host: x\r\n"
    return t.substr(9);
  };
  ASSERT_EQ(headerOfSize(line, kLimit).size(), kLimit);
  ASSERT_EQ(trailer(kLimit).size(), kLimit);
  const RequestCase cases[] = {
      {"header at the limit", headerOfSize(line, kLimit), "HTTP/1.1 200 OK\r\n", 2},
      {"header one over", headerOfSize(line, kLimit + 1), "HTTP/1.1 431 ", 1},
      {"header far over", headerOfSize(line, 1000 * 1000), "HTTP/1.1 431 ", 1},
      {"trailer at the limit", chunkedHead + trailer(kLimit), "HTTP/1.1 200 OK\r\n", 2},
      // The reply went out before the body was read; the connection ends.
      {"trailer one over", chunkedHead + trailer(kLimit + 1), "HTTP/1.1 200 OK\r\n", 1},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t(0), size_t(1000), size_t(16384)}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      std::vector<std::string> pieces;
      std::string all = c.request + next;
      if (piece == 0) {
        pieces = {all};
      } else {
        for (size_t off = 0; off < all.size(); off += piece) pieces.push_back(all.substr(off, piece));
      }
      int fd = ts::ConnectLoopback(srv.port());
      ASSERT_GE(fd, 0);
      for (const auto& p : pieces) {
        if (!ts::SendAll(fd, p)) break;  // the server refused before all was sent
      }
      bool closed = false;
      std::string raw = ts::ReadUntilClose(fd, 10s, &closed);
      ::close(fd);
      EXPECT_TRUE(closed);
      EXPECT_EQ(raw.rfind(c.first, 0), 0u) << raw.substr(0, 200);
      EXPECT_EQ(statusLines(raw), c.replies) << raw.substr(0, 400);
    }
  }
  EXPECT_TRUE(srv.running());
}

// Bytes that cannot begin a request, and lines that CRLF does not end, are
// refused as they arrive, not when the header time-out runs out: a client that tries TLS first (its hello has no
// line end at all) must learn at once that this port speaks plain HTTP.
TEST(NetworkEdgeTest, BytesOfAnotherProtocolAreRefusedAtOnce) {
  ts::TempDir dir;
  ts::ServerProcess srv(dir / "data");
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"TLS client hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
      {"control byte in the method", std::string("GE\x01T / HTTP/1.1", 16)},
      {"line end before any method", "\r\n\r"},
      {"bare LF line ends", "GET /_mgmt/health HTTP/1.1\nHost: x\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ts::ConnectLoopback(srv.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(ts::SendAll(fd, c.bytes));
    // The connection stays open on this side: only the server can end it,
    // and it must do so well within its one-minute header time-out.
    bool closed = false;
    std::string raw = ts::ReadUntilClose(fd, 10s, &closed);
    ::close(fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ(raw.rfind("HTTP/1.1 400 ", 0), 0u) << raw.substr(0, 200);
  }
  EXPECT_TRUE(srv.running());
}

// Only "chunked" alone is a transfer coding the server decodes: other codings
// before a final "chunked" are not understood (501), and a list that does not
// end in one "chunked" leaves the body's end unknown (400). Either way
// nothing reaches the upload.
TEST(NetworkEdgeTest, TransferCodingsOtherThanChunkedAreRefused) {
  ts::TempDir dir;
  std::string data = dir / "data";
  ASSERT_NO_FATAL_FAILURE(createAlice(data));
  ts::ServerProcess srv(data);
  std::string auth = ts::BasicAuth("alice", "pw-alice");
  auto open = srv.Call({"POST", "/v2/alice/app/blobs/uploads/", {{"Authorization", auth}}});
  ASSERT_EQ(open.status, 202) << open.body;
  const std::string location = open.Header("Location");
  struct Case {
    const char* name;
    std::vector<std::string> codings;  // one Transfer-Encoding line each
    const char* status;
  } cases[] = {
      {"gzip, chunked", {"gzip, chunked"}, "HTTP/1.1 501 "},
      {"identity, chunked", {"identity, chunked"}, "HTTP/1.1 501 "},
      {"gzip and chunked on two lines", {"gzip", "chunked"}, "HTTP/1.1 501 "},
      {"GZIP , Chunked", {"GZIP , Chunked"}, "HTTP/1.1 501 "},
      {"gzip alone", {"gzip"}, "HTTP/1.1 400 "},
      {"chunked, gzip", {"chunked, gzip"}, "HTTP/1.1 400 "},
      {"chunked twice", {"chunked, chunked"}, "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string req = "PATCH " + location + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth + "\r\n";
    for (const auto& v : c.codings) req += "Transfer-Encoding: " + v + "\r\n";
    req += "\r\n5\r\nhello\r\n0\r\n\r\n";
    std::string raw = ts::RawExchange(srv.port(), req, 10s);
    EXPECT_EQ(raw.rfind(c.status, 0), 0u) << raw.substr(0, 300);
    EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos) << raw.substr(0, 300);
  }
  // A 501 is a reply of the server's own, logged as every 5xx is.
  EXPECT_NE(srv.log().find("request failed: status=501 method=\"PATCH\" path=\"/v2/alice/app/blobs/uploads/"),
            std::string::npos)
      << srv.log();
  // Nothing was appended: the first bytes that are taken start at 0.
  auto patch = srv.Call({"PATCH", location, {{"Authorization", auth}}, "hello", true});
  EXPECT_EQ(patch.status, 202) << patch.body;
  EXPECT_EQ(patch.Header("Range"), "0-4");
  EXPECT_TRUE(srv.running());
}

// The request target is read as HTTP reads it: in the absolute form the
// authority ends at the first "/" or "?", so a "?" before any "/" starts the
// query of the path "/"; a fragment has no place in a target at all. A
// request names its host once.
TEST(NetworkEdgeTest, TargetsAndHostAreReadAsHttpReadsThem) {
  ts::TempDir dir;
  ts::ServerProcess srv(dir / "data");
  struct Case {
    const char* name;
    std::string request;  // up to the empty line
    const char* status;   // the reply's status line
  } cases[] = {
      {"origin form", "GET /_mgmt/health HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 200 "},
      {"absolute form", "GET http://x/_mgmt/health?a=1 HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 200 "},
      {"absolute form, query before the path", "GET http://x?/_mgmt/health HTTP/1.1\r\nHost: x\r\n",
       "HTTP/1.1 404 "},
      {"absolute form without a path", "GET http://x HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 404 "},
      {"no scheme before \"://\"", "GET ://x/_mgmt/health HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 400 "},
      {"fragment in the origin form", "GET /_mgmt/health#top HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 400 "},
      {"fragment in the authority", "GET http://x#/_mgmt/health HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 400 "},
      {"two Host fields", "GET /_mgmt/health HTTP/1.1\r\nHost: x\r\nHost: y\r\n", "HTTP/1.1 400 "},
      {"two Host fields, one in lower case", "GET /_mgmt/health HTTP/1.1\r\nHost: x\r\nhost: x\r\n",
       "HTTP/1.1 400 "},
      {"two Host fields in HTTP/1.0", "GET /_mgmt/health HTTP/1.0\r\nHost: x\r\nHost: y\r\n", "HTTP/1.1 400 "},
      {"no Host in HTTP/1.1", "GET /_mgmt/health HTTP/1.1\r\n", "HTTP/1.1 400 "},
      {"no Host in HTTP/1.0", "GET /_mgmt/health HTTP/1.0\r\n", "HTTP/1.0 200 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw = ts::RawExchange(srv.port(), c.request + "Connection: close\r\n\r\n", 10s);
    EXPECT_EQ(raw.rfind(c.status, 0), 0u) << raw.substr(0, 300);
  }
  EXPECT_TRUE(srv.running());
}

// A Host value is uri-host [":" port]: an IP literal in brackets, or a
// reg-name (letters, digits, "-._~", percent escapes, sub-delimiters, IPv4
// addresses among them, possibly empty), then digits for the port. Any other
// value leaves the request's authority unknown and is refused.
TEST(NetworkEdgeTest, HostMustBeAHostAndPort) {
  ts::TempDir dir;
  ts::ServerProcess srv(dir / "data");
  struct Case {
    std::string host;
    bool valid;
  } cases[] = {
      {"", true},
      {"localhost", true},
      {"localhost:5000", true},
      {"127.0.0.1:5000", true},
      {"[::1]:5000", true},
      {"[::1]", true},
      {"[v1.fe:80]", true},
      {"example.com:", true},
      {"a%20b", true},
      {"a,b;c=d!$&'()*+", true},
      {"Under_score~x", true},
      {"a b/c", false},
      {"a, b", false},
      {"x/y", false},
      {"h:p0rt", false},
      {"h:80:80", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[zz::1]", false},
      {"[v.x]", false},
      {"a@b", false},
      {"a%2", false},
      {"a%zzb", false},
      {"a\"b", false},
      {"a?b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Host: \"" + c.host + "\"");
    std::string raw = ts::RawExchange(
        srv.port(), "GET /_mgmt/health HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n", 10s);
    EXPECT_EQ(raw.rfind(c.valid ? "HTTP/1.1 200 " : "HTTP/1.1 400 ", 0), 0u) << raw.substr(0, 300);
  }
  EXPECT_TRUE(srv.running());
}

// An HTTP/1.0 request knows no transfer coding: one that comes with
// "Transfer-Encoding" is answered and its connection closed, even when it
// asked to keep it, so that whatever follows on it (bytes of a body framed
// otherwise, by its sender's reading) is never taken for a request.
TEST(NetworkEdgeTest, AnHttp10RequestWithTransferEncodingClosesItsConnection) {
  ts::TempDir dir;
  ts::ServerProcess srv(dir / "data");
  const std::string next = "GET /_mgmt/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int replies;  // how many replies come back for it and `next`
  } cases[] = {
      {"HTTP/1.0 chunked with keep-alive",
       "GET /_mgmt/health HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 1},
      {"HTTP/1.0 with keep-alive and no body", "GET /_mgmt/health HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n\r\n",
       2},
      {"HTTP/1.1 chunked", "GET /_mgmt/health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw = ts::RawExchange(srv.port(), c.request + next, 10s);
    size_t replies = 0;
    for (size_t at = raw.find("HTTP/1."); at != std::string::npos; at = raw.find("HTTP/1.", at + 1)) ++replies;
    EXPECT_EQ(replies, static_cast<size_t>(c.replies)) << raw;
    EXPECT_NE(raw.find(" 200 OK\r\n"), std::string::npos) << raw;
    if (c.replies == 1) {
      EXPECT_NE(raw.find("\r\nConnection: close\r\n"), std::string::npos) << raw;
    }
  }
}

// Accepted connections have TCP keep-alive on, so that one whose peer
// vanished without a word is found and ended: the kernel shows its
// keep-alive timer (idle 60 s before the first probe).
TEST(NetworkEdgeTest, AcceptedConnectionsKeepAlive) {
  if (ts::RunProgram({"ss", "-V"}, {}).exitCode != 0) GTEST_SKIP() << "ss (iproute2) is not installed";
  ts::TempDir dir;
  ts::ServerProcess srv(dir / "data");
  int fd = ts::ConnectLoopback(srv.port());
  ASSERT_GE(fd, 0);
  // A served request: the connection is surely the server's by now.
  ASSERT_TRUE(ts::SendAll(fd, "GET /_mgmt/health HTTP/1.1\r\nHost: x\r\n\r\n"));
  char buf[512];
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  std::string port = std::to_string(srv.port());
  auto r = ts::RunProgram({"ss", "-tnoH", "state", "established", "( sport = :" + port + " )"}, {});
  ::close(fd);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_NE(r.out.find(":" + port), std::string::npos) << "the server's end is not listed: " << r.out;
  EXPECT_NE(r.out.find("timer:(keepalive,"), std::string::npos) << r.out;
}

// When no thread can be started for a new connection (here: the server's
// address space is capped just above what it uses, so no new thread stack
// fits), the connection is answered 503 and closed at once, and the log
// says so, once a second at most with a count; once threads can be had
// again, connections are served as before.
TEST(NetworkEdgeTest, AConnectionWithNoThreadIsAnswered503) {
  ts::TempDir dir;
  ts::ServerProcess srv(dir / "data");
  long size = statusKiB(srv.pid(), "VmSize");
  ASSERT_GT(size, 0);
  // Room for small allocations, none for an 8 MiB thread stack.
  rlimit capped{static_cast<rlim_t>(size + 2048) * 1024, RLIM_INFINITY};
  if (::prlimit(srv.pid(), RLIMIT_AS, &capped, nullptr) != 0) {
    GTEST_SKIP() << "cannot cap the server's address space: " << std::strerror(errno);
  }
  // Idle connections take the threads (and cached thread stacks) there
  // are; the others are refused. Five refusals, 64 tries at most.
  std::vector<int> idle;
  std::vector<std::string> refused;
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 64 && refused.size() < 5; ++i) {
    int fd = ts::ConnectLoopback(srv.port());
    ASSERT_GE(fd, 0);
    // Half of the clients send their request before any reply can come.
    if (i % 2 == 1) {
      ASSERT_TRUE(ts::SendAll(fd, "GET /_mgmt/health HTTP/1.1\r\nHost: x\r\n"));
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 300) == 1) {
      refused.push_back(ts::ReadUntilClose(fd, 5s));
      ::close(fd);
    } else {
      idle.push_back(fd);
    }
  }
  auto took = std::chrono::steady_clock::now() - begin;
  rlimit open{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(srv.pid(), RLIMIT_AS, &open, nullptr), 0);
  for (int fd : idle) ::close(fd);

  ASSERT_EQ(refused.size(), 5u) << "refused none of " << idle.size() << " connections";
  for (const auto& r : refused) {
    EXPECT_EQ(r.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << "\"" << r << "\"";
    EXPECT_TRUE(r.ends_with("\r\n\r\n503 Service Unavailable")) << r;
  }
  EXPECT_EQ(srv.Call({"GET", "/_mgmt/health"}).status, 200);
  EXPECT_TRUE(srv.running());
  std::string log = srv.log();
  size_t lines = 0;
  for (size_t at = log.find("no thread for a new connection"); at != std::string::npos;
       at = log.find("no thread for a new connection", at + 1)) {
    ++lines;
  }
  // One line a second at most (the first at once).
  EXPECT_GE(lines, 1u) << log;
  EXPECT_LE(lines, 1 + static_cast<size_t>(std::chrono::ceil<std::chrono::seconds>(took).count())) << log;
  EXPECT_NE(log.find("; answered 503 (1 since the last report)"), std::string::npos) << log;
}

TEST(NetworkEdgeTest, ServerRaisesItsSoftOpenFileLimitToTheHardLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 1024) GTEST_SKIP() << "hard open-file limit " << own.rlim_max << " leaves no room to test";
  // The server inherits a soft limit far below the hard one.
  rlimit low = own;
  low.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::unique_ptr<ts::ServerProcess> srv;
  ts::TempDir dir;
  try {
    srv = std::make_unique<ts::ServerProcess>(dir / "data");
  } catch (...) {
    ::setrlimit(RLIMIT_NOFILE, &own);
    throw;
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  rlimit got{};
  ASSERT_EQ(::prlimit(srv->pid(), RLIMIT_NOFILE, nullptr, &got), 0);
  EXPECT_EQ(got.rlim_cur, own.rlim_max);
  EXPECT_EQ(got.rlim_max, own.rlim_max);

  // More idle connections than the inherited soft limit, and the server still answers.
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    int fd = ts::ConnectLoopback(srv->port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  auto r = srv->Call({"GET", "/_mgmt/health"});
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(srv->running());
}

TEST(NetworkEdgeTest, ServerOutlastsExhaustedDescriptorsAndAnswersAgain) {
  ts::TempDir dir;
  ts::ServerProcess srv(dir / "data");
  constexpr int kLimit = 64;
  rlimit lim{kLimit, kLimit};
  if (::prlimit(srv.pid(), RLIMIT_NOFILE, &lim, nullptr) != 0) {
    GTEST_SKIP() << "cannot set the server's open-file limit: " << std::strerror(errno);
  }
  // Idle connections past the limit: the server holds all it may, and the
  // rest wait in the listen queue.
  std::vector<int> idle;
  for (int i = 0; i < kLimit + 16; ++i) {
    int fd = ts::ConnectLoopback(srv.port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (openDescriptors(srv.pid()) < kLimit && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // (A server may hold more when it started with more than the limit open.)
  ASSERT_GE(openDescriptors(srv.pid()), kLimit);

  // Meanwhile a health request is not answered.
  int probe = ts::ConnectLoopback(srv.port());
  ASSERT_GE(probe, 0);
  ASSERT_TRUE(ts::SendAll(probe, "GET /_mgmt/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  pollfd p{probe, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 1500), 0) << "the server answered although it had no descriptor left";
  EXPECT_TRUE(srv.running());

  // Once the idle connections go, the waiting request and new ones are served.
  for (int fd : idle) ::close(fd);
  bool closed = false;
  std::string raw = ts::ReadUntilClose(probe, 20s, &closed);
  ::close(probe);
  EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw;
  EXPECT_EQ(srv.Call({"GET", "/_mgmt/health"}).status, 200);
  EXPECT_TRUE(srv.running());
  std::string log = srv.log();
  EXPECT_NE(log.find(": too many open files; retrying\n"), std::string::npos) << log;
  EXPECT_NE(log.find("accepting again after"), std::string::npos) << log;
  EXPECT_EQ(log.find("server error"), std::string::npos) << log;
}

// ---------------------------------------------------------------- management bodies

constexpr size_t kMgmtLimit = 1048576;

class MgmtBodyLimitTest : public ::testing::Test {
 protected:
  ts::TempDir dir;
  ts::ServerProcess srv{dir / "data", {{"REGISTRY_ADMIN_TOKEN", "tok"}}};

  // One request with `body` (JSON padded with blanks to `size` bytes), sent
  // with a declared length or chunked; the status and body of the reply.
  std::pair<int, std::string> send(const std::string& method, const std::string& path, const std::string& json,
                                   size_t size, bool chunked) {
    std::string body = json + std::string(size - json.size(), ' ');
    std::string req = method + " " + path +
                      " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\nContent-Type: application/json\r\n"
                      "Connection: close\r\n";
    if (chunked) {
      req += "Transfer-Encoding: chunked\r\n\r\n";
      for (size_t off = 0; off < body.size(); off += 65536) {
        std::string piece = body.substr(off, 65536);
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", piece.size());
        req += line + piece + "\r\n";
      }
      req += "0\r\n\r\n";
    } else {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    std::string raw = ts::RawExchange(srv.port(), req, 20s);
    if (raw.rfind("HTTP/1.1 ", 0) != 0) return {0, raw};
    size_t end = raw.find("\r\n\r\n");
    return {std::atoi(raw.c_str() + 9), end == std::string::npos ? "" : raw.substr(end + 4)};
  }

  std::string get(const std::string& path) {
    return srv.Call({"GET", path, {{"Authorization", "Bearer tok"}}}).body;
  }
};

TEST_F(MgmtBodyLimitTest, BodiesOverOneMebibyteAre413AndStoreNothing) {
  ASSERT_EQ(send("POST", "/_mgmt/owners", R"({"name":"alice","password":"pw-alice"})", 40, false).first, 201);
  struct Case {
    std::string method, path;
    std::string over, fits;  // JSON of the refused and of the accepted request
    int fitsStatus;
    std::function<bool()> overStored;  // whether the refused request left a trace
  };
  std::vector<Case> cases = {
      {"POST", "/_mgmt/owners", R"({"name":"over","password":"pw"})", R"({"name":"fits","password":"pw"})", 201,
       [&] { return srv.Call({"GET", "/_mgmt/owners/over", {{"Authorization", "Bearer tok"}}}).status != 404; }},
      {"PUT", "/_mgmt/owners/alice/password", R"({"password":"pw-over"})", R"({"password":"pw-fits"})", 204,
       [&] {
         return srv.Call({"GET", "/v2/", {{"Authorization", ts::BasicAuth("alice", "pw-over")}}}).status == 200;
       }},
      {"PUT", "/_mgmt/owners/alice/permissions", R"({"push":true,"pullScopes":["over/*"]})",
       R"({"push":true,"pullScopes":["fits/*"]})", 204,
       [&] { return get("/_mgmt/owners/alice").find("over/*") != std::string::npos; }},
      {"POST", "/_mgmt/federation", R"({"repository":"org/over"})", R"({"repository":"org/fits"})", 201,
       [&] { return get("/_mgmt/federation").find("org/over") != std::string::npos; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    for (bool chunked : {false, true}) {
      auto [status, body] = send(c.method, c.path, c.over, kMgmtLimit + 1, chunked);
      EXPECT_EQ(status, 413) << (chunked ? "chunked: " : "declared length: ") << body;
      EXPECT_EQ(body, R"({"errors":[{"code":"SIZE_INVALID","message":"request body exceeds 1048576 bytes"}]})" "\n");
    }
    EXPECT_FALSE(c.overStored()) << "a refused body changed the store";
    auto [status, body] = send(c.method, c.path, c.fits, kMgmtLimit, true);
    EXPECT_EQ(status, c.fitsStatus) << "a body of exactly the limit is read: " << body;
  }
  EXPECT_EQ(srv.Call({"GET", "/v2/", {{"Authorization", ts::BasicAuth("alice", "pw-fits")}}}).status, 200);
  EXPECT_NE(get("/_mgmt/owners/alice").find("fits/*"), std::string::npos);
  EXPECT_NE(get("/_mgmt/federation").find("org/fits"), std::string::npos);
  EXPECT_TRUE(srv.running());
}

// A chunked body that fills the limit exactly and then breaks off or breaks
// its framing was never whole: refused, nothing stored.
TEST_F(MgmtBodyLimitTest, ABodyOfExactlyTheLimitThatDoesNotEndWellIsRefused) {
  const std::string json = R"({"name":"cut","password":"pw"})";
  const std::string body = json + std::string(kMgmtLimit - json.size(), ' ');
  std::string head =
      "POST /_mgmt/owners HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\nConnection: close\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  for (size_t off = 0; off < body.size(); off += 65536) {
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", std::min<size_t>(65536, body.size() - off));
    head += line + body.substr(off, 65536) + "\r\n";
  }
  struct Case {
    const char* name;
    std::string end;  // what follows the last data chunk
  } cases[] = {
      {"a malformed chunk-size line", "zz\r\n\r\n"},
      {"the connection ends", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ts::ConnectLoopback(srv.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(ts::SendAll(fd, head + c.end));
    ::shutdown(fd, SHUT_WR);
    bool closed = false;
    std::string raw = ts::ReadUntilClose(fd, 20s, &closed);
    ::close(fd);
    EXPECT_EQ(raw.rfind("HTTP/1.1 400 ", 0), 0u) << raw.substr(0, 300);
    EXPECT_EQ(srv.Call({"GET", "/_mgmt/owners/cut", {{"Authorization", "Bearer tok"}}}).status, 404);
  }
  // The same body ended properly is taken.
  EXPECT_EQ(ts::RawExchange(srv.port(), head + "0\r\n\r\n", 20s).rfind("HTTP/1.1 201 ", 0), 0u);
  EXPECT_EQ(srv.Call({"GET", "/_mgmt/owners/cut", {{"Authorization", "Bearer tok"}}}).status, 200);
}

// A trailer field longer than the server stores one field (though within
// the trailer limit) fails the body like any framing past its limits: the
// handler reading it answers 400, and nothing is stored.
TEST_F(MgmtBodyLimitTest, ATrailerFieldTooLongToStoreIsRefused400) {
  const std::string json = R"({"name":"trailed","password":"pw"})";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", json.size());
  std::string req =
      "POST /_mgmt/owners HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\nConnection: close\r\n"
      "Transfer-Encoding: chunked\r\n\r\n" +
      std::string(size) + "\r\n" + json + "\r\n0\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n";
  std::string raw = ts::RawExchange(srv.port(), req, 20s);
  EXPECT_EQ(raw.rfind("HTTP/1.1 400 ", 0), 0u) << raw.substr(0, 300);
  EXPECT_EQ(srv.Call({"GET", "/_mgmt/owners/trailed", {{"Authorization", "Bearer tok"}}}).status, 404);
  EXPECT_TRUE(srv.running());
}

TEST_F(MgmtBodyLimitTest, AHugeBodyIsRefusedAfterTheLimitWithoutBeingHeld) {
  ASSERT_EQ(srv.Call({"GET", "/_mgmt/health"}).status, 200);
  long peakBefore = statusKiB(srv.pid(), "VmHWM");
  ASSERT_GT(peakBefore, 0);
  constexpr size_t kHuge = size_t(256) << 20;
  const std::string start = R"({"name":"huge","password":")";
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "declared length");
    std::string head = "POST /_mgmt/owners HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n";
    std::string piece(65536, 'a');
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n\r\n10000000\r\n" + start;  // one chunk of 256 MiB
    } else {
      head += "Content-Length: " + std::to_string(kHuge + start.size()) + "\r\n\r\n" + start;
    }
    auto o = flood(srv.port(), head, piece, kHuge);
    EXPECT_EQ(o.reply.rfind("HTTP/1.1 413 ", 0), 0u) << o.reply.substr(0, 300);
    EXPECT_TRUE(o.closed);
    EXPECT_LT(o.sent, kHuge) << "the server must stop reading";
  }
  long peakAfter = statusKiB(srv.pid(), "VmHWM");
  EXPECT_LT(peakAfter - peakBefore, 16 * 1024) << "peak RSS " << peakBefore << " kB -> " << peakAfter << " kB";
  EXPECT_EQ(srv.Call({"GET", "/_mgmt/owners/huge", {{"Authorization", "Bearer tok"}}}).status, 404);
}

}  // namespace
