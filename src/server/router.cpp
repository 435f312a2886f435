/*
 * Dispatches each request to the first registered route whose method and decoded path segments
 * match. ServeHTTP cleans the raw path, splits and decodes it, and looks it up through find, which
 * falls back from HEAD to GET. It then redirects, dispatches, or answers 405 or 404 through
 * httpError. Handle parses each pattern once into literal and wildcard segments plus exactEnd and
 * subtree flags, which matchRoute checks. WatchedReply::Serve turns an escaping exception into a
 * plain-text 500 or an aborted reply, carrying its cause.
 */
#include "server/router.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <stdexcept>

#include "base/fs.hpp"

namespace server {

void noteFailureCause(ResponseWriter& w, std::string_view cause) {
  // Only a WatchedReply records a cause; on any other writer the dynamic_cast yields null and the
  // call does nothing.
  if (auto* watched = dynamic_cast<WatchedReply*>(&w)) watched->noteCause(cause);
}

void WatchedReply::Serve(const Handler& handler, Request& r, const Headers& base) {
  inner_.Header() = base;
  std::string failure;
  try {
    handler(*this, r);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // Reset succeeds only while nothing has gone out, so the failed handler's partial reply can
  // still be replaced by a clean 500.
  if (Reset()) {
    // The handler may have changed headers through Header(), which is the inner writer's, so they
    // are put back to base before the 500.
    inner_.Header() = base;
    noteCause(failure);
    httpError(*this, "internal server error", 500);
    return;
  }
  // status_ is what the handler wrote: its first status, or 200 if the body came first.
  if (onServerError_) onServerError_(status_, failure + " (the reply was cut short)");
  Abort();
}

void httpError(ResponseWriter& w, std::string_view message, int status) {
  if (status >= 500) noteFailureCause(w, message);
  Headers& h = w.Header();
  // A length set earlier for another body would not match this message.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.Write(body);
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // A path without its leading "/" gets one, so "a/b" is cleaned as "/a/b".
  std::string in = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string out = base::CleanPath(in);
  // A final "/" of the input survives cleaning, except that the root is not doubled to "//". This
  // keeps "/v2/" apart from "/v2" for subtree and {$} routes.
  if (in.back() == '/' && out != "/") out += '/';
  return out;
}

namespace {

// Splits an escaped path below its leading "/" and decodes each segment.
// false when a segment holds a malformed escape.
bool splitPath(std::string_view path, std::vector<std::string>& segs) {
  segs.clear();
  // "/" yields one empty segment {""}, and "/a/b/" yields {"a","b",""}. That trailing empty
  // segment is what exactEnd and subtree routes look for.
  if (path.empty() || path.front() != '/') return false;
  size_t i = 1;
  for (;;) {
    size_t j = path.find('/', i);
    std::string_view raw = path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    std::string dec;
    if (!PercentDecode(raw, dec)) return false;
    segs.push_back(std::move(dec));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return true;
}

// The Location of a redirect to `target` (a cleaned path, maybe with its
// query) that every reader takes for a path on this host. Browsers read "\"
// as "/" and drop tabs and line breaks anywhere in a URL, so "/\evil.example"
// or "/<TAB>/evil.example" would send the reader to another host; those
// bytes, with every other control, space and non-ASCII byte, are written as
// %-escapes, which decode to the same segments here and to no host anywhere.
// "%" stays as it is: the path is already escaped.
std::string locationOf(std::string_view target) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  for (char ch : target) {
    auto c = static_cast<unsigned char>(ch);
    // Each escaped byte becomes "%" and its two hex digits: "\" (0x5C) gives c>>4 = 5 and c&15 =
    // 12, so "%5C".
    if (c == '\\' || c <= 0x20 || c >= 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

void redirect(ResponseWriter& w, const Request& r, const std::string& target) {
  std::string url = locationOf(target);
  Headers& h = w.Header();
  h.Set("Location", url);
  bool getOrHead = r.method == "GET" || r.method == "HEAD";
  // Only GET gets an HTML body. HEAD gets the same Content-Type without one, and other methods get
  // neither.
  if (getOrHead) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  if (r.method == "GET") {
    std::string esc;
    for (char c : url) {
      switch (c) {
        case '&': esc += "&amp;"; break;
        case '<': esc += "&lt;"; break;
        case '>': esc += "&gt;"; break;
        case '"': esc += "&#34;"; break;
        case '\'': esc += "&#39;"; break;
        default: esc += c;
      }
    }
    w.Write("<a href=\"" + esc + "\">Moved Permanently</a>.\n\n");
  }
}

std::string withQuery(std::string path, const Request& r) {
  if (!r.rawQuery.empty()) path += "?" + r.rawQuery;
  return path;
}

}  // namespace

void Router::Handle(std::string_view pattern, Handler handler) {
  size_t sp = pattern.find(' ');
  if (sp == std::string_view::npos) throw std::invalid_argument("route pattern without method");
  Route rt;
  rt.method = std::string(pattern.substr(0, sp));
  std::string_view path = pattern.substr(sp + 1);
  if (path.empty() || path.front() != '/') throw std::invalid_argument("route path must begin with /");
  std::string_view rest = path.substr(1);
  if (!rest.empty() && rest.back() == '/') {
    rt.subtree = true;
    rest.remove_suffix(1);
  }
  size_t i = 0;
  // Splits the rest on "/" until the last segment. An empty rest, as in "GET /", leaves no
  // segments.
  while (i <= rest.size() && !rest.empty()) {
    size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view seg = rest.substr(i, j - i);
    if (seg == "{$}") {
      if (j != rest.size()) throw std::invalid_argument("{$} must end a pattern");
      rt.exactEnd = true;
    } else if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      rt.segments.push_back({std::string(seg.substr(1, seg.size() - 2)), true});
    } else {
      rt.segments.push_back({std::string(seg), false});
    }
    i = j + 1;
    // Without this break, i would pass rest.size() and the loop would read past the last segment.
    if (j == rest.size()) break;
  }
  rt.handler = std::move(handler);
  routes_.push_back(std::move(rt));
}

bool Router::matchRoute(const Route& rt, const std::vector<std::string>& segs,
                        std::vector<std::pair<std::string, std::string>>* values, bool* exact) {
  const size_t n = rt.segments.size();
  if (rt.exactEnd) {
    // Literal segments followed by one empty segment: the path ends in "/" here.
    if (segs.size() != n + 1 || !segs.back().empty()) return false;
  } else if (rt.subtree) {
    if (segs.size() < n + 1) return false;
  } else if (segs.size() != n) {
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    const Segment& p = rt.segments[i];
    if (p.wildcard) {
      if (segs[i].empty()) return false;
    } else if (p.text != segs[i]) {
      return false;
    }
  }
  if (values) {
    values->clear();
    for (size_t i = 0; i < n; ++i) {
      if (rt.segments[i].wildcard) values->emplace_back(rt.segments[i].text, segs[i]);
    }
  }
  // A subtree route is exact only for its own path with the final "/". "GET /files/" is exact for
  // {"files",""} but not for {"files","a"}.
  if (exact) *exact = !rt.subtree || (segs.size() == n + 1 && segs.back().empty());
  return true;
}

const Router::Route* Router::find(std::string_view method, const std::vector<std::string>& segs,
                                  std::vector<std::pair<std::string, std::string>>* values, bool* exact) const {
  // Routes are tried in registration order; the first match wins, and only a successful match
  // fills values.
  for (const auto& rt : routes_) {
    if (rt.method == method && matchRoute(rt, segs, values, exact)) return &rt;
  }
  // GET routes stand in for HEAD only after no HEAD route matched at all.
  if (method == "HEAD") {
    for (const auto& rt : routes_) {
      if (rt.method == "GET" && matchRoute(rt, segs, values, exact)) return &rt;
    }
  }
  return nullptr;
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  std::string path = cleanPath(r.rawPath);
  std::vector<std::string> segs;
  // A malformed %-escape in any segment makes the path unknown, so it gets 404.
  if (!splitPath(path, segs)) {
    httpError(w, "404 page not found", 404);
    return;
  }
  std::vector<std::pair<std::string, std::string>> values;
  bool exact = false;
  const Route* rt = find(r.method, segs, &values, &exact);

  // A path that only lacks its final "/" goes to the path with it.
  if ((!rt || !exact) && (path.empty() || path.back() != '/')) {
    std::vector<std::string> slashed = segs;
    slashed.emplace_back();
    bool exact2 = false;
    if (find(r.method, slashed, nullptr, &exact2) && exact2) {
      redirect(w, r, withQuery(path + "/", r));
      return;
    }
  }
  // Runs after the slash check, so an unclean path that also lacks its "/" is sent straight to the
  // final form in one redirect.
  if (path != r.rawPath) {
    redirect(w, r, withQuery(path, r));
    return;
  }
  if (rt) {
    // Wildcard values reach the request only for the route that is served.
    for (auto& [k, v] : values) r.SetPathValue(k, v);
    rt->handler(w, r);
    return;
  }

  // Methods come from routes matching the path or its slashed form, with GET implying HEAD. The
  // set keeps "Allow" sorted and free of duplicates, e.g. "DELETE, GET, HEAD".
  std::set<std::string> allowed;
  auto collect = [&](const std::vector<std::string>& s) {
    for (const auto& route : routes_) {
      if (matchRoute(route, s, nullptr, nullptr)) {
        allowed.insert(route.method);
        if (route.method == "GET") allowed.insert("HEAD");
      }
    }
  };
  collect(segs);
  if (path.back() != '/') {
    std::vector<std::string> slashed = segs;
    slashed.emplace_back();
    collect(slashed);
  }
  if (!allowed.empty()) {
    std::string allow;
    for (const auto& m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    w.Header().Set("Allow", allow);
    httpError(w, "Method Not Allowed", 405);
    return;
  }
  httpError(w, "404 page not found", 404);
}

}  // namespace server
