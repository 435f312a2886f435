#include "server/http.hpp"

#include <cctype>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------- headers

namespace {

bool isTokenChar(unsigned char c) {
  static const std::string_view extra = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         extra.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) {
    if (base::EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& kv : items_) {
    if (base::EqualFoldASCII(kv.first, name)) return true;
  }
  return false;
}

void Headers::Add(std::string_view name, std::string_view value) {
  items_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Del(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return base::EqualFoldASCII(kv.first, name); });
}

// ---------------------------------------------------------------- request

bool PercentDecode(std::string_view in, std::string& out, bool plusIsSpace) {
  out.clear();
  out.reserve(in.size());
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = hexval(in[i + 1]), lo = hexval(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues_) {
    if (k == name) return v;
  }
  return "";
}

void Request::SetPathValue(std::string name, std::string value) {
  for (auto& kv : pathValues_) {
    if (kv.first == name) {
      kv.second = std::move(value);
      return;
    }
  }
  pathValues_.emplace_back(std::move(name), std::move(value));
}

const std::vector<std::pair<std::string, std::string>>& Request::query() const {
  if (!query_) {
    query_.emplace();
    std::string_view q = rawQuery;
    while (!q.empty()) {
      size_t amp = q.find('&');
      std::string_view item = q.substr(0, amp);
      q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
      if (item.empty() || item.find(';') != std::string_view::npos) continue;
      size_t eq = item.find('=');
      std::string k, v;
      if (!PercentDecode(item.substr(0, eq), k, true)) continue;
      if (eq != std::string_view::npos && !PercentDecode(item.substr(eq + 1), v, true)) continue;
      query_->emplace_back(std::move(k), std::move(v));
    }
  }
  return *query_;
}

std::string Request::Query(std::string_view name) const {
  for (const auto& [k, v] : query()) {
    if (k == name) return v;
  }
  return "";
}

std::vector<std::string> Request::QueryValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query()) {
    if (k == name) out.push_back(v);
  }
  return out;
}

bool Request::HasQuery(std::string_view name) const {
  for (const auto& kv : query()) {
    if (kv.first == name) return true;
  }
  return false;
}

base::Result<size_t> Request::ReadBody(char* buf, size_t n) {
  if (!body || n == 0) return size_t{0};
  return body->Read(buf, n);
}

base::Result<std::string> Request::ReadAll(size_t limit, bool* exceeded) {
  if (exceeded) *exceeded = false;
  std::string out;
  // The declared length sizes the buffer only up to a bound: it is the
  // client's word, and a body without a limit may claim any size.
  constexpr size_t kMaxReserve = size_t(16) << 20;
  if (contentLength && *contentLength > 0) {
    out.reserve(std::min({static_cast<size_t>(*contentLength), limit, kMaxReserve}));
  }
  char buf[65536];
  while (out.size() < limit) {
    size_t want = std::min(sizeof buf, limit - out.size());
    auto n = ReadBody(buf, want);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
  if (exceeded) {
    if (contentLength) {
      *exceeded = *contentLength > static_cast<int64_t>(limit);
    } else {
      // One more byte, or the end: a body that breaks off or breaks its
      // framing here was not whole, however much of it fitted.
      char one;
      auto n = ReadBody(&one, 1);
      if (!n) return base::Fail(n.error());
      *exceeded = *n > 0;
    }
  }
  return out;
}

// ---------------------------------------------------------------- status texts

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

// ---------------------------------------------------------------- connection

namespace {

constexpr size_t kReplyBuffer = 64 * 1024;     // body bytes held before the reply goes chunked
constexpr size_t kReadBuffer = 64 * 1024;      // bytes taken from the socket per receive (headers, chunked bodies)
constexpr size_t kDrainLimit = 256 * 1024;     // unread request body discarded to keep a connection
constexpr size_t kHeaderLimit = 64 * 1024;    // request line and header fields, up to the empty line
constexpr size_t kChunkLineLimit = 4 * 1024;   // one chunk-size line with its extensions
constexpr size_t kTrailerLimit = 64 * 1024;    // the trailer fields, up to the empty line
// Fields of a header, and of a trailer section. The parser and the request
// each spend some hundred bytes on a field whatever its length, so without a
// count a section of tiny fields would cost some 25 times its size.
constexpr size_t kMaxFields = 1000;
// Most a connection ever holds unparsed: the parser waits for a line or a
// header block to end before it consumes anything, so without a bound a
// client could make it buffer without end. The largest such wait is the last
// chunk's line and a trailer section (with the CRLF before them); a header
// must fit too. No more than that, since a connection that holds an
// unfinished header holds this buffer.
constexpr size_t kReadBufferMax = 2 + kChunkLineLimit + 2 + kTrailerLimit;
static_assert(kReadBufferMax >= kHeaderLimit && kReadBufferMax >= kReadBuffer);
// A stalled send looks for progress this many times per send time-out (once
// a second for a minute). A send that moves only a few bytes in a slice
// reports them at the slice's end, so the connection ends between the
// time-out and two slices past it after the last progress.
constexpr int kSendSlices = 60;

// "Date" value, rebuilt at most once a second.
std::string httpDate() {
  thread_local time_t cachedAt = 0;
  thread_local std::string cached;
  time_t now = ::time(nullptr);
  if (now != cachedAt) {
    struct tm tm;
    gmtime_r(&now, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    cachedAt = now;
  }
  return cached;
}

using RequestParser = http::request_parser<http::buffer_body>;

// One connection's socket: the bytes received and not yet parsed, the
// time-outs of a request header and of a body read, and the sends of its
// replies with their time-out.
//
// A header must arrive whole by its deadline. The wait is the socket's
// receive time-out (SO_RCVTIMEO), which recv(2) obeys (the blocking reads of
// Asio would poll again after it). It is set to the full time-out when a
// header begins and to what is left of it after a receive that did not
// complete the header; the time-out stays set between requests, so a
// connection whose headers arrive whole pays nothing for it.
//
// A body read gives up when no byte arrived for the body time-out: the time
// between two receives, not the whole body, so a body that keeps coming,
// however slowly, is never cut, and one that stops (a client gone without a
// word, a 100-continue never followed) does not hold its thread for ever.
// With the body and header time-outs equal (both a minute), the socket's
// time-out is the same for both and is set once.
//
// A reply ends the connection when it makes no progress for the send
// time-out: the time between two moves of its bytes, not the whole reply. A
// send that waits gives up after a slice of the time-out (SO_SNDTIMEO, set
// once), and the slices are counted until one brings progress: a byte taken
// by the socket, or one the peer acknowledged (its reads free its window,
// though maybe not yet enough room here for more bytes to be taken). Only
// what the kernel sees counts: a peer that reads a few bytes at a time
// announces no window until about a segment is free, so a reader slower
// than a segment per time-out is cut however steadily it reads. A send that
// never waits costs nothing more than the send itself.
class Conn {
 public:
  Conn(int fd, const Timeouts& timeouts)
      : buf(kReadBufferMax), fd_(fd), headerTimeout_(timeouts.header), bodyTimeout_(timeouts.body),
        sendTimeout_(timeouts.send) {
    // Room for large reads: the parser reads at most the free capacity of
    // this buffer at a time, and a small buffer would cut a chunked body
    // into receives of a few hundred bytes. All of it at once: growing it
    // later would hold the old and the new copy.
    buf.reserve(kReadBufferMax);
    if (sendTimeout_ > std::chrono::milliseconds::zero()) {
      auto slice = sendSlice_ = std::max(sendTimeout_ / kSendSlices, std::chrono::milliseconds(1));
      timeval tv{static_cast<time_t>(slice.count() / 1000), static_cast<suseconds_t>(slice.count() % 1000 * 1000)};
      sendSliced_ = ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
    }
  }

  int fd() const { return fd_; }

  // Sends all of `a`, then all of `b`. False when the connection failed or
  // the reply stalled for the send time-out.
  bool send(std::string_view a, std::string_view b = {}) {
    iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
    msghdr msg{};
    msg.msg_iov = a.empty() ? iov + 1 : iov;
    msg.msg_iovlen = a.empty() ? 1 : 2;
    size_t left = a.size() + b.size();
    SendClock clock;
    while (left > 0) {
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || (waited(errno) && !stalled(clock))) continue;
        return false;
      }
      clock.moved();
      left -= static_cast<size_t>(n);
      for (auto k = static_cast<size_t>(n); k > 0 && msg.msg_iovlen > 0;) {
        size_t step = std::min(k, msg.msg_iov->iov_len);
        msg.msg_iov->iov_base = static_cast<char*>(msg.msg_iov->iov_base) + step;
        msg.msg_iov->iov_len -= step;
        k -= step;
        if (msg.msg_iov->iov_len == 0) {
          ++msg.msg_iov;
          --msg.msg_iovlen;
        }
      }
    }
    return true;
  }

  // Sends `count` bytes of the open file `file` from `offset` with
  // sendfile(2); `sent` grows by what went out. False when the connection
  // failed, the reply stalled for the send time-out, or the file ended first.
  bool sendFile(int file, int64_t offset, int64_t count, int64_t& sent) {
    off_t off = offset;
    SendClock clock;
    while (count > 0) {
      ssize_t n = ::sendfile(fd_, file, &off, static_cast<size_t>(std::min<int64_t>(count, 1 << 30)));
      if (n < 0) {
        if (errno == EINTR || (waited(errno) && !stalled(clock))) continue;
        return false;
      }
      if (n == 0) return false;  // the file is shorter than announced
      clock.moved();
      count -= n;
      sent += n;
    }
    return true;
  }

  // Begins and ends the wait for a request header.
  void awaitHeader() {
    deadline_ = std::chrono::steady_clock::now() + headerTimeout_;
    firstWait_ = true;
    awaiting_ = true;
  }
  void headerDone() { awaiting_ = false; }

  // Receives up to n bytes into `into`; `got` is 0 on every error. Past a
  // header's deadline, or after a body's wait of the body time-out, the
  // error is asio::error::timed_out; the end of the stream is asio::error::eof.
  beast::error_code receive(void* into, size_t n, size_t& got) {
    got = 0;
    for (;;) {
      std::chrono::milliseconds wait = bodyTimeout_;  // 0: without end
      if (awaiting_) {
        wait = firstWait_ ? headerTimeout_
                          : std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        if (wait <= std::chrono::milliseconds::zero()) return asio::error::timed_out;
      }
      if (wait != rcvTimeout_) {
        timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
          return beast::error_code(errno, boost::system::system_category());
        }
        rcvTimeout_ = wait;
      }
      firstWait_ = false;
      ssize_t k = ::recv(fd_, into, n, 0);
      if (k > 0) {
        got = static_cast<size_t>(k);
        return {};
      }
      if (k == 0) return asio::error::eof;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The receive time-out ran out: a header's deadline decides on the
        // next turn; a body's wait was the whole body time-out.
        if (awaiting_) continue;
        return asio::error::timed_out;
      }
      return beast::error_code(errno, boost::system::system_category());
    }
  }

  // The one read loop of the parsed parts of a request (its header, the
  // framing of a chunked body): hands what the buffer holds to the parser,
  // and receives more while the parser asks for it. The parser keeps an
  // incomplete line or section in the buffer until its end arrives, so what
  // it may keep there is bounded by the callers' checks: `admit` sees the
  // buffered bytes before each put (need_more: receive more before the
  // parser sees them), and `overrun` sees them whenever the parser asks for
  // more; either refuses with any other error. need_buffer (the body buffer
  // is full) and success come back as the parser reports them.
  template <class Admit, class Overrun>
  beast::error_code parse(RequestParser& parser, Admit&& admit, Overrun&& overrun) {
    beast::error_code ec;
    for (;;) {
      ec = buf.size() > 0 ? admit(pending()) : http::error::need_more;
      if (ec && ec != http::error::need_more) return ec;
      if (!ec) {
        size_t used = 0;
        try {
          used = parser.put(buf.data(), ec);
        } catch (const std::length_error&) {
          // A field name or value beyond what the field store can hold.
          return http::error::header_limit;
        }
        buf.consume(used);
        if (ec != http::error::need_more) return ec;
        if ((ec = overrun(pending()))) return ec;
      }
      size_t room = beast::read_size(buf, kReadBuffer);
      if (room == 0) return http::error::buffer_overflow;
      size_t k = 0;
      ec = receive(buf.prepare(room).data(), room, k);
      buf.commit(k);
      if (ec == asio::error::eof) return parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
      if (ec) return ec;
    }
  }

  // Received bytes not yet parsed.
  std::string_view pending() const { return {static_cast<const char*>(buf.data().data()), buf.size()}; }

  beast::flat_buffer buf;

 private:
  // When a send's bytes last moved, and how many the socket held
  // unacknowledged then. Read only once a send waits, so that a send that
  // never waits costs no clock read.
  struct SendClock {
    std::chrono::steady_clock::time_point last{};
    int queued = -1;     // not yet looked at
    bool fresh = true;   // bytes moved (or the send began) since the last look
    void moved() { fresh = true; }
  };

  // Whether a send failed because its slice of the send time-out ran out.
  bool waited(int err) const { return sendSliced_ && (err == EAGAIN || err == EWOULDBLOCK); }

  // After a slice in which the socket took nothing: whether the reply has
  // made no progress for the whole send time-out. Bytes the peer
  // acknowledged meanwhile (the send queue shrank) are progress too.
  bool stalled(SendClock& clock) const {
    int queued = 0;
    if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) return true;
    auto now = std::chrono::steady_clock::now();
    if (clock.fresh) {
      // The slice that just ran out began at the last move (or later).
      clock.last = now - sendSlice_;
      clock.fresh = false;
    } else if (clock.queued >= 0 && queued < clock.queued) {
      clock.last = now;
    }
    clock.queued = queued;
    return now - clock.last >= sendTimeout_;
  }

  int fd_;
  std::chrono::milliseconds headerTimeout_;
  std::chrono::milliseconds bodyTimeout_;
  std::chrono::milliseconds sendTimeout_;
  std::chrono::milliseconds sendSlice_{0};
  bool sendSliced_ = false;  // sends give up after a slice of the send time-out
  std::chrono::steady_clock::time_point deadline_{};
  std::chrono::milliseconds rcvTimeout_{0};  // what the socket has now
  bool awaiting_ = false;                    // a header is awaited
  bool firstWait_ = false;                   // nothing was received yet for it
};


class ConnBody : public BodySource {
 public:
  ConnBody(Conn& conn, RequestParser& parser, bool expectContinue)
      : conn_(conn), parser_(parser), expectContinue_(expectContinue) {
    // A body of declared length is read here directly: first what arrived
    // with the header, then straight from the socket into the caller's
    // buffer, as much as one receive brings. Chunked bodies go through the
    // parser, which decodes the framing.
    if (!parser_.is_done() && !parser_.chunked() && parser_.content_length()) {
      fixed_ = true;
      remaining_ = *parser_.content_length();
    }
    // A chunk-size line or trailer section that arrives whole is checked
    // here; one still incomplete is checked as it is received (readChunked).
    if (!parser_.is_done() && parser_.chunked()) parser_.on_chunk_header(onChunkHeader_);
  }

  base::Result<size_t> Read(char* out, size_t n) override {
    if (failed_) return base::Fail(base::Error::New(failure_.empty() ? "unexpected EOF" : failure_));
    if (done()) return size_t{0};
    if (expectContinue_) {
      expectContinue_ = false;
      if (!conn_.send("HTTP/1.1 100 Continue\r\n\r\n")) {
        failed_ = true;
        return base::Fail(base::Error::New("write 100 Continue failed"));
      }
    }
    if (fixed_) return readFixed(out, n);
    for (;;) {
      auto& body = parser_.get().body();
      body.data = out;
      body.size = n;
      beast::error_code ec = readChunked();
      size_t got = n - body.size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        failed_ = true;
        if (failure_.empty()) {
          bool cut = ec == http::error::partial_message || ec == asio::error::eof || ec == http::error::end_of_stream;
          timedOut_ = ec == asio::error::timed_out;
          failure_ = cut ? "unexpected EOF" : timedOut_ ? kStalled : ec.message();
          // The decoder refused the framing: the client sent a malformed body.
          malformed_ = !cut && ec.category() == http::make_error_code(http::error::bad_chunk).category();
        }
        if (got > 0) return got;  // hand over what arrived; the next read reports the failure
        return base::Fail(base::Error::New(failure_));
      }
      if (got > 0 || parser_.is_done()) return got;
    }
  }

  bool done() const { return fixed_ ? remaining_ == 0 : parser_.is_done(); }
  bool failed() const { return failed_; }
  // No byte of the body came for the body time-out.
  bool timedOut() const { return timedOut_; }
  // The body broke its framing or its limits (as opposed to a connection
  // that failed or ended): the request was bad.
  bool malformed() const { return malformed_; }

  // Whether the connection must end after this reply, known before it is
  // sent: the body failed, the client still waits for a "100 Continue" that
  // was never sent (its body never comes, so the next bytes on the wire could
  // be either), or more of the body is left than settle() would read past.
  bool endsConnection(size_t drainLimit) const {
    if (failed_) return true;
    if (done()) return false;
    return expectContinue_ || (fixed_ && remaining_ > drainLimit);
  }

  // Whether the connection can carry another request once the reply is out:
  // the body ended, or what is left of it (about `drainLimit` bytes at most)
  // could be read and dropped.
  bool settle(size_t drainLimit) {
    if (failed_) return false;
    if (done()) return true;
    if (expectContinue_) return false;
    char sink[16384];
    size_t drained = 0;
    while (!done() && drained <= drainLimit) {
      auto n = Read(sink, sizeof sink);
      if (!n) return false;
      if (*n == 0) break;
      drained += *n;
    }
    return done();
  }

 private:
  // One step of the chunked decoder: the connection's read loop, bounding
  // what the parser keeps back while it waits for the rest of a line or of
  // the trailer section.
  beast::error_code readChunked() {
    beast::error_code ec = conn_.parse(
        parser_, [](std::string_view) { return beast::error_code(); },
        [this](std::string_view) -> beast::error_code {
          if (const char* what = framingOverrun()) {
            failure_ = what;
            return http::error::buffer_overflow;
          }
          return {};
        });
    if (ec == http::error::header_limit && failure_.empty()) {
      failure_ = "trailer field too long";  // longer than the field store holds
    } else if (ec == http::error::buffer_overflow && failure_.empty()) {
      failure_ = "request framing exceeds the read buffer";
    }
    if (!failure_.empty()) malformed_ = true;
    return ec;
  }

  // What the parser left unconsumed after asking for more: the end of the
  // previous chunk's CRLF, then an incomplete chunk-size line, or the last
  // chunk's line and an incomplete trailer section. Names the limit that
  // this exceeds, if any.
  const char* framingOverrun() const {
    if (chunkLineLength() > kChunkLineLimit) return "chunk-size line too long";
    if (trailerSection().size() > kTrailerLimit) return "trailer section too long";
    return nullptr;
  }

  // Length of the chunk-size line (size and extensions, without its CRLF)
  // at the start of what the parser has not consumed, after the CRLF that
  // ends the previous chunk's data; while the line is incomplete, what has
  // arrived of it. Only CRLF ends the line (the parser reads a bare LF as
  // part of it), and one measure serves a line that arrives whole and one
  // that arrives in pieces, so where a receive happens to cut the line never
  // decides whether it is refused.
  size_t chunkLineLength() const {
    std::string_view pending = conn_.pending();
    if (pending.starts_with("\r\n")) pending.remove_prefix(2);
    size_t eol = pending.find("\r\n");
    if (eol != std::string_view::npos) return eol;
    return pending.ends_with('\r') ? pending.size() - 1 : pending.size();  // a CR may start the CRLF
  }

  // The trailer section (its fields and the empty line that ends it) after
  // a whole chunk-size line at the start of what the parser has not
  // consumed; while it is incomplete, what has arrived of it. Meaningful
  // when that line is the last chunk's, which is when the parser waits with
  // a whole line, or reports the last chunk.
  std::string_view trailerSection() const {
    std::string_view pending = conn_.pending();
    if (pending.starts_with("\r\n")) pending.remove_prefix(2);
    size_t eol = pending.find("\r\n");
    if (eol == std::string_view::npos) return {};
    std::string_view rest = pending.substr(eol + 2);
    if (rest.starts_with("\r\n")) return rest.substr(0, 2);
    size_t end = rest.find("\r\n\r\n");
    return end == std::string_view::npos ? rest : rest.substr(0, end + 4);
  }

  // Called by the parser with the line whole, while it parses the connection's buffer; for the
  // last chunk, with the trailer section whole, before it stores the fields.
  void chunkHeader(uint64_t size, std::string_view, beast::error_code& ec) {
    const char* what = nullptr;
    if (chunkLineLength() > kChunkLineLimit) {
      what = "chunk-size line too long";
    } else if (size == 0) {
      std::string_view trailer = trailerSection();
      if (trailer.size() > kTrailerLimit) {
        what = "trailer section too long";
      } else if (static_cast<size_t>(std::count(trailer.begin(), trailer.end(), '\n')) > kMaxFields + 1) {
        what = "too many trailer fields";
      }
    }
    if (what) {
      failure_ = what;
      malformed_ = true;
      ec = http::error::bad_chunk_extension;
    }
  }

  base::Result<size_t> readFixed(char* out, size_t n) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, remaining_));
    if (want == 0) return size_t{0};
    if (conn_.buf.size() > 0) {
      size_t k = std::min(want, conn_.buf.size());
      std::memcpy(out, conn_.buf.data().data(), k);
      conn_.buf.consume(k);
      remaining_ -= k;
      return k;
    }
    size_t k = 0;
    if (beast::error_code ec = conn_.receive(out, want, k)) {
      failed_ = true;
      timedOut_ = ec == asio::error::timed_out;
      if (ec == asio::error::eof) return base::Fail(base::Error::New("unexpected EOF"));
      return base::Fail(base::Error::New(timedOut_ ? kStalled : ec.message()));
    }
    remaining_ -= k;
    return k;
  }

  Conn& conn_;
  RequestParser& parser_;
  bool expectContinue_;
  static constexpr const char* kStalled = "request body stalled: nothing received within the body time-out";

  bool failed_ = false;
  bool malformed_ = false;
  bool timedOut_ = false;
  bool fixed_ = false;
  uint64_t remaining_ = 0;
  std::string failure_;  // why the body failed, reported by every later read
  std::function<void(uint64_t, beast::string_view, beast::error_code&)> onChunkHeader_ =
      [this](uint64_t size, beast::string_view ext, beast::error_code& ec) {
        chunkHeader(size, std::string_view(ext.data(), ext.size()), ec);
      };
};

// Holds TCP_CORK on a socket for its lifetime.
class Cork {
 public:
  Cork(int fd, bool on) : fd_(on ? fd : -1) { set(1); }
  ~Cork() { set(0); }
  Cork(const Cork&) = delete;
  Cork& operator=(const Cork&) = delete;

 private:
  void set(int v) {
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
  }
  int fd_;
};

// A plain-text reply of the HTTP layer itself ("400 Bad Request"), after
// which the connection ends.
void plainReply(Conn& conn, int status);

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Conn& conn, ConnBody& body, bool head, bool http10, bool closeRequested)
      : conn_(conn), body_(body), head_(head), http10_(http10), close_(closeRequested) {}

  Headers& Header() override { return hdr_; }

  void WriteHeader(int status) override {
    if (status_ != 0 || status < 100 || status > 999) return;
    status_ = status;
  }

  bool HeaderWritten() const override { return status_ != 0; }

  int FinalStatus(int status) const override {
    if (body_.malformed()) return 400;
    if (body_.timedOut()) return 408;
    return status;
  }

  bool Reset() override {
    if (sent_ || failed_) return false;
    hdr_ = Headers();
    status_ = 0;
    pending_.clear();
    discarded_ = 0;
    return true;
  }

  void Abort() override { failed_ = true; }

  base::Error Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (failed_) return base::Error::New("connection closed");
    if (data.empty()) return {};
    if (head_ || !bodyAllowed()) {
      discarded_ += data.size();
      return {};
    }
    if (!sent_) {
      if (declaredLength() >= 0) {
        if (!sendHeader()) return fail();
        return writeRaw(data);
      }
      pending_.append(data);
      if (pending_.size() <= kReplyBuffer) return {};
      // Too large to measure: stream the rest chunked (or until close for HTTP/1.0).
      if (http10_) {
        close_ = true;
        if (!sendHeader()) return fail();
      } else {
        chunked_ = true;
        if (!sendHeader()) return fail();
      }
      std::string p = std::move(pending_);
      pending_.clear();
      return writeBody(p);
    }
    return writeBody(data);
  }

  base::Error SendFile(int fd, int64_t offset, int64_t count) override {
    if (status_ == 0) status_ = 200;
    if (failed_) return base::Error::New("connection closed");
    if (head_ || !bodyAllowed()) return {};
    // Corked while the header and the file go out: the kernel then sends
    // full segments instead of pushing every piece at once (TCP_NODELAY is
    // on for the small replies); uncorking at the end flushes the tail.
    Cork cork(conn_.fd(), !chunked_);
    if (!sent_) {
      if (declaredLength() < 0) {
        if (pending_.empty()) {
          hdr_.Set("Content-Length", std::to_string(count));
        } else {
          hdr_.Set("Content-Length", std::to_string(static_cast<int64_t>(pending_.size()) + count));
        }
      }
      std::string p = std::move(pending_);
      pending_.clear();
      if (!sendHeader()) return fail();
      if (!p.empty()) {
        if (auto err = writeRaw(p)) return err;
      }
    } else if (chunked_) {
      // Rare: a file after a chunked stream; read it through a buffer.
      std::string buf(static_cast<size_t>(std::min<int64_t>(count, 1 << 20)), '\0');
      while (count > 0) {
        ssize_t n = ::pread(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(count, buf.size())), offset);
        if (n <= 0) return fail();
        if (auto err = writeBody(std::string_view(buf.data(), static_cast<size_t>(n)))) return err;
        offset += n;
        count -= n;
      }
      return {};
    }
    if (!conn_.sendFile(fd, offset, count, written_)) return fail();
    return {};
  }

  // Completes the reply after the handler returned. False when the connection must close.
  bool finish() {
    if (failed_) return false;
    if (status_ == 0) status_ = 200;
    if (!sent_) {
      // A reply after which the connection is known to end says so.
      if (!close_ && body_.endsConnection(kDrainLimit)) close_ = true;
      if (declaredLength() < 0 && bodyAllowed() && status_ >= 200) {
        size_t n = head_ ? discarded_ : pending_.size();
        if (!head_ || n > 0) hdr_.Set("Content-Length", std::to_string(n));
      }
      std::string p = std::move(pending_);
      if (!sendHeader()) return false;
      if (!p.empty() && !head_) {
        if (writeRaw(p)) return false;
      }
    } else if (chunked_) {
      if (!conn_.send("0\r\n\r\n")) return false;
    }
    if (!chunked_ && !head_ && bodyAllowed()) {
      int64_t dl = declaredLength();
      if (dl >= 0 && written_ != dl) return false;  // short body: the client cannot find the next reply
      if (dl < 0 && http10_) return false;
    }
    return !close_;
  }

  void setClose() { close_ = true; }
  int status() const { return status_; }
  bool failed() const { return failed_; }
  bool closing() const { return close_; }
  bool headerSent() const { return sent_; }

 private:
  bool bodyAllowed() const { return !((status_ >= 100 && status_ < 200) || status_ == 204 || status_ == 304); }

  int64_t declaredLength() const {
    std::string v = hdr_.Get("Content-Length");
    if (v.empty()) return -1;
    int64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
      if (n > (int64_t(1) << 60)) return -1;
    }
    return n;
  }

  bool sendHeader() {
    sent_ = true;
    // A body the client framed wrongly (or past its limits), or one that
    // stopped coming, fails while the handler reads it; whatever the handler
    // then answers, the request is refused here, in place of that reply
    // (400, or 408 as for a header that did not come in time), and the
    // connection ends.
    if (body_.malformed() || body_.timedOut()) {
      plainReply(conn_, FinalStatus(status_));
      failed_ = true;
      return false;
    }
    std::string out;
    out.reserve(512);
    out += http10_ ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(status_);
    out += ' ';
    std::string_view reason = StatusText(status_);
    out += reason.empty() ? "status code " + std::to_string(status_) : std::string(reason);
    out += "\r\n";
    if (chunked_) hdr_.Set("Transfer-Encoding", "chunked");
    if (close_) {
      hdr_.Set("Connection", "close");
    } else if (http10_) {
      hdr_.Set("Connection", "keep-alive");  // an HTTP/1.0 client assumes a close otherwise
    }
    if (!hdr_.Has("Date")) hdr_.Set("Date", httpDate());
    // Header names in ascending order, each value on its own line, in the order added.
    std::vector<const std::pair<std::string, std::string>*> items;
    items.reserve(hdr_.items().size());
    for (const auto& kv : hdr_.items()) items.push_back(&kv);
    std::stable_sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* kv : items) {
      out += kv->first;
      out += ": ";
      // Never let a value break the header framing.
      for (char c : kv->second) out += (c == '\r' || c == '\n') ? ' ' : c;
      out += "\r\n";
    }
    out += "\r\n";
    if (!conn_.send(out)) {
      failed_ = true;
      return false;
    }
    return true;
  }

  base::Error writeRaw(std::string_view data) {
    if (!conn_.send(data)) return fail();
    written_ += static_cast<int64_t>(data.size());
    return {};
  }

  base::Error writeBody(std::string_view data) {
    if (!chunked_) return writeRaw(data);
    char head[32];
    int n = snprintf(head, sizeof head, "%zx\r\n", data.size());
    std::string framed;
    framed.reserve(data.size() + 40);
    framed.append(head, static_cast<size_t>(n)).append(data).append("\r\n");
    if (!conn_.send(framed)) return fail();
    return {};
  }

  base::Error fail() {
    failed_ = true;
    return base::Error::New("connection closed");
  }

  Conn& conn_;
  ConnBody& body_;
  Headers hdr_;
  int status_ = 0;
  bool head_;
  bool http10_;
  bool close_;
  bool sent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  std::string pending_;
  size_t discarded_ = 0;
  int64_t written_ = 0;
};

// Whether the bytes that begin a request can still be the start of a method
// (a token up to the first space). Bytes of another protocol (a TLS client
// hello, say) are refused as soon as they arrive rather than at the header
// time-out, so a client that tries TLS first learns at once that this is
// plain HTTP.
bool methodCanStart(std::string_view begun) {
  static constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
  for (char c : begun) {
    if (c == ' ') return true;
    auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && kTokenMarks.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// How much of a request's start methodCanStart looks at: more than any
// method in use, and a fixed cost per received piece.
constexpr size_t kMethodMax = 32;

// Reads a request header into `parser` through the connection's read loop,
// within the header time-out. The parser sees the header only once it is
// whole (up to the empty line), so an unfinished one costs its bytes and no
// stored fields; a header longer than kHeaderLimit or of more than
// kMaxFields fields is refused (header_limit) before the parser stores them.
beast::error_code readHeader(Conn& conn, RequestParser& parser) {
  size_t scanned = 0;  // leading bytes whose line ends are counted
  size_t lines = 0;    // line ends among them, the request line's and the empty line's included
  auto admit = [&](std::string_view pending) -> beast::error_code {
    size_t end = pending.find("\r\n\r\n", scanned < 3 ? 0 : scanned - 3);
    // What follows the header (a body, the next request) is not counted.
    size_t upto = end == std::string_view::npos ? pending.size() : end + 4;
    for (size_t lf = pending.find('\n', scanned); lf < upto; lf = pending.find('\n', lf + 1)) {
      // Only CRLF ends a line here: a bare LF is refused as it arrives, not
      // when the header time-out runs out waiting for an empty CRLF line.
      if (lf == 0 || pending[lf - 1] != '\r') return http::error::bad_line_ending;
      ++lines;
    }
    scanned = upto;
    if (lines > kMaxFields + 2) return http::error::header_limit;
    if (!methodCanStart(pending.substr(0, std::min<size_t>(pending.size(), kMethodMax)))) return http::error::bad_method;
    if (end == std::string_view::npos) return scanned >= kHeaderLimit ? http::error::header_limit : http::error::need_more;
    return scanned > kHeaderLimit ? http::error::header_limit : beast::error_code();
  };
  beast::error_code ec = conn.parse(parser, admit, [](std::string_view) { return beast::error_code(); });
  conn.headerDone();
  return ec;
}

// The status that refuses a request's transfer codings (every
// Transfer-Encoding line, as one list), or 0 when its body can be read:
// none at all, or "chunked" alone, which is the only coding decoded here
// (`chunked`: the parser takes the body as chunked). Other codings before a
// final "chunked" are not understood (501); a list that does not end in one
// "chunked" leaves the body's end unknown, and reading on would take body
// bytes for the next request (400).
int transferCodingRefusal(const std::vector<std::string>& lines, bool chunked) {
  if (lines.empty()) return 0;
  std::vector<std::string_view> codings;
  for (std::string_view line : lines) {
    while (!line.empty()) {
      size_t comma = line.find(',');
      std::string_view item = line.substr(0, comma);
      line = comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
      item = item.substr(0, item.find(';'));  // a coding's parameters
      size_t first = item.find_first_not_of(" \t");
      if (first == std::string_view::npos) continue;
      codings.push_back(item.substr(first, item.find_last_not_of(" \t") + 1 - first));
    }
  }
  auto isChunked = [](std::string_view c) { return base::EqualFoldASCII(c, "chunked"); };
  if (codings.empty() || !isChunked(codings.back()) || !chunked) return 400;
  if (std::count_if(codings.begin(), codings.end(), isChunked) > 1) return 400;
  return codings.size() > 1 ? 501 : 0;
}

void plainReply(Conn& conn, int status) {
  std::string reason(StatusText(status));
  std::string body = std::to_string(status) + " " + reason;
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                    "X-Content-Type-Options: nosniff\r\n\r\n" + body;
  conn.send(out);
}

std::string peerAddress(const tcp::socket& sock) {
  beast::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return "";
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// Whether `scheme` is one by the URI syntax: a letter, then letters,
// digits, "+", "-" and ".".
bool validScheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Splits the request target into the request's path and query; false when
// it is no target. The origin form "/p?q" as it is; the absolute form
// "http://h/p?q" after its authority, which ends at the first "/" or "?"
// (the path is "/" when none follows); "*" as it is. A fragment ("#") has
// no place in any of them.
bool splitTarget(std::string_view t, Request& req) {
  if (t.empty() || t.find('#') != std::string_view::npos) return false;
  if (t.front() != '/' && t != "*") {
    size_t scheme = t.find("://");
    if (scheme == std::string_view::npos || !validScheme(t.substr(0, scheme))) return false;
    t = t.substr(std::min(t.find_first_of("/?", scheme + 3), t.size()));
  }
  size_t qm = t.find('?');
  req.rawPath = qm == 0 || t.empty() ? "/" : std::string(t.substr(0, qm));
  if (qm != std::string_view::npos) req.rawQuery = std::string(t.substr(qm + 1));
  return true;
}

// Whether `host` is a Host field value: uri-host [ ":" port ], where
// uri-host is an IP literal in brackets (an IPv6 address or a "v" future
// form), or a reg-name of unreserved characters, percent escapes and
// sub-delimiters (an IPv4 address is one too), possibly empty; the port is
// digits, possibly none. Anything else ("a b", "x/y", "a@b") leaves the
// request's authority unknown.
bool validHost(std::string_view host) {
  static constexpr std::string_view kRegNameMarks = "-._~!$&'()*+,;=";
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  auto regChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kRegNameMarks.find(c) != std::string_view::npos;
  };
  std::string_view port;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view literal = host.substr(1, close - 1);
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return false;
    port = after.empty() ? after : after.substr(1);
    if (literal.starts_with('v') || literal.starts_with('V')) {
      // IPvFuture: "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
      size_t dot = literal.find('.');
      if (dot == std::string_view::npos || dot < 2 || dot + 1 == literal.size()) return false;
      if (!std::all_of(literal.begin() + 1, literal.begin() + dot, hex)) return false;
      if (!std::all_of(literal.begin() + dot + 1, literal.end(), [&](char c) { return c == ':' || regChar(c); })) {
        return false;
      }
    } else {
      std::string text(literal);
      in6_addr a;
      if (::inet_pton(AF_INET6, text.c_str(), &a) != 1) return false;
    }
  } else {
    size_t colon = host.find(':');
    std::string_view name = host.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view() : host.substr(colon + 1);
    for (size_t i = 0; i < name.size(); ++i) {
      if (name[i] == '%') {
        if (i + 2 >= name.size() || !hex(name[i + 1]) || !hex(name[i + 2])) return false;
        i += 2;
      } else if (!regChar(name[i])) {
        return false;
      }
    }
  }
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The status that refuses a request header that could not be read, or 0
// when the connection just ends: the client went away, or a wait that saw
// nothing of a header (an idle keep-alive) ran out. A header begun and not
// finished in time is answered.
int headerRefusal(beast::error_code ec, const RequestParser& parser, const Conn& conn) {
  if (ec == asio::error::timed_out) return parser.got_some() || conn.buf.size() > 0 ? 408 : 0;
  if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == http::error::partial_message) {
    return 0;
  }
  return ec == http::error::header_limit || ec == http::error::buffer_overflow ? 431 : 400;
}

// Fills `req` from a header read whole; the status that refuses the
// request, or 0.
int readRequest(const RequestParser& parser, const std::string& peer, Request& req) {
  const auto& msg = parser.get();
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.versionMinor = msg.version() % 10;
  req.remoteAddr = peer;
  for (const auto& f : msg) req.header.Add(std::string_view(f.name_string()), std::string_view(f.value()));
  if (!splitTarget(req.target, req)) return 400;
  if (auto cl = parser.content_length()) {
    if (*cl > static_cast<uint64_t>(INT64_MAX)) return 400;
    req.contentLength = static_cast<int64_t>(*cl);
  }
  req.chunked = parser.chunked();
  if (int refusal = transferCodingRefusal(req.header.Values("Transfer-Encoding"), req.chunked)) return refusal;
  // HTTP/1.1 names its host exactly once; HTTP/1.0 may leave it out.
  size_t hosts = msg.count(http::field::host);
  if (hosts > 1 || (req.versionMinor == 1 && hosts == 0)) return 400;
  if (hosts == 1) {
    auto host = msg[http::field::host];
    if (!validHost(std::string_view(host.data(), host.size()))) return 400;
  }
  return 0;
}

// Runs the handler; the message of an exception that escaped it, if one did.
std::optional<std::string> callHandler(const Handler& handler, ResponseWriter& w, Request& req) {
  try {
    handler(w, req);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown exception");
  }
}

// Serves one request whose header was read; false when the connection ends
// after it.
bool serveRequest(Conn& conn, RequestParser& parser, Request& req, const Handler& handler) {
  bool expectContinue = req.versionMinor >= 1 && base::EqualFoldASCII(req.header.Get("Expect"), "100-continue") &&
                        !parser.is_done();
  ConnBody body(conn, parser, expectContinue);
  req.body = &body;
  // An HTTP/1.0 client knows no transfer coding: one sent anyway leaves
  // where its body ends in doubt (an intermediary may have framed it
  // otherwise), so nothing after it on the connection is trusted.
  bool close = !parser.get().keep_alive() || (req.versionMinor == 0 && req.header.Has("Transfer-Encoding"));
  ConnWriter w(conn, body, req.method == "HEAD", req.versionMinor == 0, close);

  if (auto failure = callHandler(handler, w, req)) {
    // The handler failed on the server's side. While none of its reply went
    // out, the request is answered 500 in its place (400 or 408 for a body
    // that failed to arrive); otherwise the reply is cut short and the
    // connection ends. Either way the failure is logged.
    bool replaced = w.Reset();
    int status = replaced ? w.FinalStatus(500) : w.status();
    base::Logf("request failed: status={} method={} path={} ip={} err={}", status, base::Quote(req.method),
               base::Quote(req.rawPath), req.remoteAddr,
               base::Quote(replaced ? *failure : *failure + " (the reply was cut short)"));
    if (!replaced) return false;
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(500);
    w.Write("500 Internal Server Error");
  }

  bool reuse = w.finish();
  // The next header is due within the time-out from here. The rest of this
  // request's body, dropped first, counts against that time-out: the reply
  // is out, so a body that never comes may not hold the connection.
  conn.awaitHeader();
  // Drop what the handler left of the body, after the reply (a client that
  // reads while it sends has it at once) and also before a close (a client
  // still sending into a closed socket gets a reset, which can cost it the reply).
  bool settled = !w.failed() && body.settle(kDrainLimit);
  return reuse && settled;
}

// TCP keep-alive on an accepted connection: a peer that vanished (its host
// gone, a link cut, no reset ever sent) is found after kKeepIdle of silence
// and kKeepCount unanswered probes kKeepInterval apart, and its connection
// ends, whatever it was waiting for.
constexpr int kKeepIdle = 60;     // seconds
constexpr int kKeepInterval = 10; // seconds
constexpr int kKeepCount = 6;

void keepAlive(int fd) {
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdle, sizeof kKeepIdle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepInterval, sizeof kKeepInterval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
}

void serveConnection(tcp::socket sock, const Handler& handler, const Timeouts& timeouts) {
  beast::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  keepAlive(sock.native_handle());
  std::string peer = peerAddress(sock);
  Conn conn(sock.native_handle(), timeouts);
  conn.awaitHeader();
  for (;;) {
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    if ((ec = readHeader(conn, parser))) {
      if (int status = headerRefusal(ec, parser, conn)) plainReply(conn, status);
      return;
    }
    Request req;
    if (int status = readRequest(parser, peer, req)) {
      // A refusal of the server's own (a transfer coding it does not
      // implement) is logged as every 5xx reply is.
      if (status >= 500) {
        base::Logf("request failed: status={} method={} path={} ip={} err={}", status, base::Quote(req.method),
                   base::Quote(req.rawPath), peer, base::Quote("transfer coding not implemented"));
      }
      plainReply(conn, status);
      return;
    }
    if (!serveRequest(conn, parser, req, handler)) return;
  }
}

// Connections no thread could be started for (threads or memory exhausted).
// Each is answered 503 with a fixed reply, as far as the socket takes it at
// once (the accept loop never waits on a client), and closed; a log line
// says so at most once a second, with the number refused since the last.
class Refusals {
 public:
  void refuse(tcp::socket& sock, const std::string& addr, int err) {
    static constexpr std::string_view kReply =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 23\r\nConnection: close\r\nRetry-After: 1\r\n"
        "X-Content-Type-Options: nosniff\r\n\r\n503 Service Unavailable";
    int fd = sock.native_handle();
    ::send(fd, kReply.data(), kReply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // What the client already sent is dropped first: closing on unread bytes
    // would send a reset, which can cost the client the reply.
    char sink[4096];
    for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
    ::shutdown(fd, SHUT_WR);
    beast::error_code ec;
    sock.close(ec);
    ++count_;
    auto now = std::chrono::steady_clock::now();
    if (logged_ && now - last_ < std::chrono::seconds(1)) return;
    base::Logf("accept tcp {}: no thread for a new connection: {}; answered 503 ({} since the last report)", addr,
               base::ErrnoText(err), count_);
    logged_ = true;
    last_ = now;
    count_ = 0;
  }

 private:
  uint64_t count_ = 0;  // refused and not yet reported
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_{};
};

constexpr std::chrono::milliseconds kAcceptBackoffMin{5};
constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};

// accept(2) failures that mean the listening socket itself is unusable;
// every other failure concerns one connection or a passing shortage.
bool listenerBroken(int err) {
  return err == EBADF || err == EINVAL || err == ENOTSOCK || err == EFAULT;
}

}  // namespace

base::Error ListenAndServe(const std::string& addr, Handler handler,
                           std::function<void(const std::string&)> onListen, Timeouts timeouts) {
  // A client that goes away while its reply is written (a dropped download)
  // must cost only its own connection: writes and sendfile(2) then fail with
  // EPIPE instead of the signal ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  std::string host, port;
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return base::Errorf("listen tcp {}: address {}: missing port in address", addr, addr);
  }
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  unsigned long p = 0;
  bool numeric = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  if (numeric) p = std::stoul(port);
  if (!numeric || p > 65535) return base::Errorf("listen tcp {}: address {}: invalid port", addr, port);

  asio::io_context io;
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(p));
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(p));
      acceptor.close(ec);
      acceptor.open(ep.protocol(), ec);
    }
  } else {
    tcp::resolver resolver(io);
    auto results = resolver.resolve(host, port, ec);
    if (ec || results.empty()) return base::Errorf("listen tcp {}: lookup {}: {}", addr, host, ec.message());
    ep = results.begin()->endpoint();
    acceptor.open(ep.protocol(), ec);
  }
  if (ec) return base::Errorf("listen tcp {}: socket: {}", addr, ec.message());
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return base::Errorf("listen tcp {}: bind: {}", addr, base::ErrnoText(ec.value()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Errorf("listen tcp {}: listen: {}", addr, base::ErrnoText(ec.value()));
  if (onListen) {
    auto local = acceptor.local_endpoint(ec);
    std::string a = local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string();
    onListen(a + ":" + std::to_string(local.port()));
  }

  auto shared = std::make_shared<Handler>(std::move(handler));
  Refusals refusals;
  auto backoff = kAcceptBackoffMin;
  uint64_t failures = 0;  // consecutive failed accepts
  for (;;) {
    tcp::socket sock(io);
    acceptor.accept(sock, ec);
    if (ec) {
      // Only a listener that is itself broken ends serving. Every other
      // failure belongs to the moment (descriptors or memory exhausted, a
      // connection that failed before it was taken, a firewall's refusal):
      // wait and try again, for as long as it lasts, waiting longer each
      // time so that a lasting shortage does not spin.
      bool sys = ec.category() == boost::system::system_category();
      std::string cause = sys ? base::ErrnoText(ec.value()) : ec.message();
      if (sys && listenerBroken(ec.value())) return base::Errorf("accept tcp {}: {}", addr, cause);
      // One line when a stretch of failures begins and one when it ends.
      if (failures++ == 0) base::Logf("accept tcp {}: {}; retrying", addr, cause);
      std::this_thread::sleep_for(backoff);
      backoff = std::min(backoff * 2, kAcceptBackoffMax);
      continue;
    }
    if (failures > 0) {
      base::Logf("accept tcp {}: accepting again after {} failed attempts", addr, failures);
      failures = 0;
    }
    backoff = kAcceptBackoffMin;
    // The socket moves into the thread only once it runs; a start that
    // failed leaves it here to be refused.
    auto owned = std::make_shared<tcp::socket>(std::move(sock));
    try {
      std::thread([owned, shared, timeouts] {
        try {
          serveConnection(std::move(*owned), *shared, timeouts);
        } catch (...) {
          // A failure on one connection ends only that connection.
        }
      }).detach();
    } catch (const std::system_error& e) {
      refusals.refuse(*owned, addr, e.code().value());
    }
  }
}

}  // namespace server
