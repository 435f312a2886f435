// Method-and-pattern request routing.
//
// A pattern is "METHOD /path", whose segments are literals or one-segment
// wildcards ("{name}"); "{$}" at the end matches only the path ending there
// with its "/", and a pattern ending in "/" also matches every path below it.
// Segments are percent-decoded before they are compared and before they
// become wildcard values. A GET route also serves HEAD when no HEAD route
// matches. Unclean paths are redirected (301) to their cleaned form, a path
// that only lacks a final "/" to the path with it, in a Location that every
// reader takes for a path on this host; a known path with another method
// gets 405 with "Allow"; anything else 404 "404 page not found".
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http.hpp"

namespace server {

// The plain-text failure reply: drops "Content-Length", sets a text/plain
// "Content-Type" and "X-Content-Type-Options: nosniff", writes the status and
// the message with one newline. The message is the cause of a 5xx reply
// unless one was given before (noteFailureCause).
void httpError(ResponseWriter& w, std::string_view message, int status);

// A reply as a handler writes it, watched for the server's own failures:
// when its status is 5xx, `onServerError` receives the status that really
// goes out (the HTTP layer may put 400 or 408 in its place, see
// ResponseWriter::FinalStatus) and the cause given for it
// (noteFailureCause), before the status line goes out. Everything else is
// passed to the writer it wraps unchanged.
class WatchedReply final : public ResponseWriter {
 public:
  using OnServerError = std::function<void(int status, const std::string& cause)>;
  WatchedReply(ResponseWriter& inner, OnServerError onServerError)
      : inner_(inner), onServerError_(std::move(onServerError)) {}
  Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    if (!inner_.HeaderWritten()) {
      status_ = status;
      if (status >= 500 && onServerError_) onServerError_(inner_.FinalStatus(status), cause_);
    }
    inner_.WriteHeader(status);
  }
  base::Error Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    return inner_.Write(data);
  }
  base::Error SendFile(int fd, int64_t offset, int64_t count) override {
    if (status_ == 0) status_ = 200;
    return inner_.SendFile(fd, offset, count);
  }
  bool HeaderWritten() const override { return inner_.HeaderWritten(); }
  int FinalStatus(int status) const override { return inner_.FinalStatus(status); }
  bool Reset() override {
    if (!inner_.Reset()) return false;
    status_ = 0;
    cause_.clear();
    return true;
  }
  void Abort() override { inner_.Abort(); }

  // Keeps the first cause given.
  void noteCause(std::string_view cause) {
    if (cause_.empty()) cause_ = cause;
  }

  // Serves `r` with `handler` on this reply, whose headers start as `base`.
  // An exception that escapes the handler is a failure of the server's own,
  // with the exception's message for its cause: while none of the reply
  // went out, it is taken back and the request answered 500 in plain text
  // (with the headers `base`); once some of it went out, it is given up
  // (Abort) and `onServerError` receives the status sent.
  void Serve(const Handler& handler, Request& r, const Headers& base);

 private:
  ResponseWriter& inner_;
  OnServerError onServerError_;
  std::string cause_;
  int status_ = 0;  // as written: the first status, 200 when the body came first
};

// Gives the cause of the failure reply about to be written on `w`, for the
// log line of a 5xx: the error behind it, which may say more than the reply
// does. Nothing happens when `w` keeps no causes.
void noteFailureCause(ResponseWriter& w, std::string_view cause);

// The cleaned form of an escaped request path ("/a/./b//c/../" -> "/a/b/").
std::string cleanPath(std::string_view p);

class Router {
 public:
  // Registers "METHOD /pattern". Throws std::invalid_argument for a malformed
  // pattern (a programming error, found at start-up).
  void Handle(std::string_view pattern, Handler handler);

  void ServeHTTP(ResponseWriter& w, Request& r) const;

 private:
  struct Segment {
    std::string text;  // literal text, or the wildcard's name
    bool wildcard = false;
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    bool exactEnd = false;  // "{$}": the path ends with "/" right here
    bool subtree = false;   // trailing "/": this path and everything below
    Handler handler;
  };
  // Matches decoded path segments; fills wildcard values.
  static bool matchRoute(const Route& rt, const std::vector<std::string>& segs,
                         std::vector<std::pair<std::string, std::string>>* values, bool* exact);
  const Route* find(std::string_view method, const std::vector<std::string>& segs,
                    std::vector<std::pair<std::string, std::string>>* values, bool* exact) const;

  std::vector<Route> routes_;
};

}  // namespace server
