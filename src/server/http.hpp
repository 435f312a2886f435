// The HTTP/1.1 layer: a blocking server with one thread per connection and
// keep-alive, request bodies streamed from the socket (fixed length or chunked,
// "Expect: 100-continue" answered on the first read), replies streamed with
// Content-Length or chunked coding, and sendfile(2) for file bodies.
//
// Request framing is bounded: the header (64 KiB and 1,000 fields; past
// either, 431), one chunk-size line with its extensions (4 KiB) and the
// trailer section (64 KiB and 1,000 fields); a body past those fails to read,
// the request is refused (400) and its connection ends. A transfer coding
// other than "chunked" alone is refused (501, or 400 when the body's end is
// unknown). A request header must arrive whole within the header time-out,
// counted from the accept or from the end of the previous reply; past it the
// connection ends, after a 408 when part of a header had come. A request
// body that brings no byte for the body time-out (answered 408), and a reply
// that makes no progress for the send time-out (the peer takes none of its
// bytes), end the connection. Bodies that keep moving, either way, have no time-out. A
// request target with a fragment, a request with more than one Host field or
// with a Host that is no host[:port], are refused (400). An HTTP/1.0 request
// with a Transfer-Encoding has its connection closed after the reply.
//
// This header is free of Beast; only http.cpp includes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace store {
struct Owner;
}

namespace server {

// "content-type" -> "Content-Type"; names with characters outside the token
// set are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Header fields in arrival (or insertion) order; names kept in canonical form,
// looked up without regard to case.
class Headers {
 public:
  // First value, "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Add(std::string_view name, std::string_view value);
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Where a request body comes from; implemented by the connection.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to n bytes; 0 at the end of the body. A connection failure or a
  // body cut short is an error.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// Per-request values left by the guards for the handlers.
struct RequestContext {
  std::shared_ptr<const store::Owner> owner;  // the admitted caller, if any
  bool bearer = false;                        // the caller came with a registry bearer token
};

class Request {
 public:
  std::string method;
  std::string target;    // the request target as sent
  std::string rawPath;   // escaped path of the target
  std::string rawQuery;  // text after "?", without it
  Headers header;
  std::string remoteAddr;               // peer "ip:port" ("[v6]:port" for IPv6)
  std::optional<int64_t> contentLength; // declared length; nullopt when none was sent
  bool chunked = false;                 // Transfer-Encoding: chunked
  int versionMinor = 1;                 // HTTP/1.x
  RequestContext ctx;

  // Wildcard value of the matched route ("" when the route has none by that name).
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  // First value of a query parameter ("" when absent) and all of its values, decoded.
  std::string Query(std::string_view name) const;
  std::vector<std::string> QueryValues(std::string_view name) const;
  bool HasQuery(std::string_view name) const;

  // True when the request carries a body: a chunked one, or a declared length above 0.
  bool HasBody() const { return chunked || (contentLength && *contentLength > 0); }

  // Streams the body. Reads after the end return 0.
  base::Result<size_t> ReadBody(char* buf, size_t n);
  // Reads the body up to `limit` bytes; `exceeded` is set when more followed
  // (exactly `limit` bytes are read then, nothing beyond).
  base::Result<std::string> ReadAll(size_t limit, bool* exceeded = nullptr);

  BodySource* body = nullptr;

 private:
  std::vector<std::pair<std::string, std::string>> pathValues_;
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> query_;
  const std::vector<std::pair<std::string, std::string>>& query() const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Sends the status line and headers (once; later calls are ignored).
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, sending the headers with status 200 first when needed.
  // Replies to HEAD carry no body whatever is written.
  virtual base::Error Write(std::string_view data) = 0;
  // Sends `count` bytes of the open file `fd` from `offset` (sendfile(2)).
  virtual base::Error SendFile(int fd, int64_t offset, int64_t count) = 0;
  virtual bool HeaderWritten() const = 0;
  // The status that goes out when the reply is sent with `status` now. The
  // HTTP layer refuses a request whose body failed to arrive (framed
  // wrongly, or stalled past the body time-out) with 400 or 408 in place of
  // whatever the handler answers.
  virtual int FinalStatus(int status) const { return status; }
  // Takes the reply back while none of it has gone out: its status, headers
  // and buffered body are forgotten, so that another reply can be written
  // in its place. False, and nothing changed, once some of it was sent.
  virtual bool Reset() = 0;
  // Gives up a reply that cannot be completed: nothing more of it is sent,
  // and the connection ends once the handler returns, so that the client
  // sees the reply cut short and never takes it for a whole one.
  virtual void Abort() = 0;
};

// A handler that lets an exception out has failed on the server's side:
// the HTTP layer answers 500 in place of its reply while none of that went
// out (the connection goes on, its request body settled as after any
// reply), or cuts the reply short and ends the connection, and logs the
// failure with its request and the exception's message.
using Handler = std::function<void(ResponseWriter&, Request&)>;

// Listens on addr (":5000", "127.0.0.1:0", "[::1]:5000") and serves until the
// listener fails; returns that error. A failed accept that concerns one
// connection or a passing shortage (descriptors, memory) is retried for as
// long as it lasts; only a listening socket that is itself broken ends
// serving. `onListen`, when given, receives the bound address once listening.
inline constexpr std::chrono::milliseconds kHeaderTimeout{60'000};
inline constexpr std::chrono::milliseconds kSendTimeout{60'000};
inline constexpr std::chrono::milliseconds kBodyTimeout{60'000};
struct Timeouts {
  // The wait for each request header, from the accept or the end of the previous reply.
  std::chrono::milliseconds header = kHeaderTimeout;
  // The longest a reply may make no progress (the peer takes none of its bytes).
  std::chrono::milliseconds send = kSendTimeout;
  // The longest a request body read may wait for its next byte.
  std::chrono::milliseconds body = kBodyTimeout;
};
base::Error ListenAndServe(const std::string& addr, Handler handler,
                           std::function<void(const std::string&)> onListen = {}, Timeouts timeouts = {});

// Standard reason phrase of a status ("Not Found"); "" when unknown.
std::string_view StatusText(int status);

// Percent-decoding of one path segment or query component (plus as space
// only when `plusIsSpace`). false when an escape is malformed.
bool PercentDecode(std::string_view in, std::string& out, bool plusIsSpace = false);

}  // namespace server
