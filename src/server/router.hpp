// Method-and-pattern request routing.
//
// A pattern is "METHOD /path", whose segments are literals or one-segment
// wildcards ("{name}"); "{$}" at the end matches only the path ending there
// with its "/", and a pattern ending in "/" also matches every path below it.
// Segments are percent-decoded before they are compared and before they
// become wildcard values. A GET route also serves HEAD when no HEAD route
// matches. Unclean paths are redirected (301) to their cleaned form, a path
// that only lacks a final "/" to the path with it; a known path with another
// method gets 405 with "Allow"; anything else 404 "404 page not found".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/http.hpp"

namespace server {

// The plain-text failure reply: drops "Content-Length", sets a text/plain
// "Content-Type" and "X-Content-Type-Options: nosniff", writes the status and
// the message with one newline.
void httpError(ResponseWriter& w, std::string_view message, int status);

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
