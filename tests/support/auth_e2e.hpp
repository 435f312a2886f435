// What the end-to-end tests of authentication and federated login share:
// the public URL they configure, the error envelope they expect, and calls
// with an Authorization header against a running server.
// Header-only: it decodes tokens with the base library.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "support/harness.hpp"

namespace testing_support {

// The public URL given to the server (never resolved) and its service name.
inline constexpr const char* kPublicURL = "http://registry.invalid:5000";
inline constexpr const char* kService = "registry.invalid:5000";

// The registry's error body for one error.
inline std::string Envelope(const std::string& code, const std::string& msg) {
  return "{\"errors\":[{\"code\":\"" + code + "\",\"message\":\"" + msg + "\"}]}\n";
}

// Whether a guard let the request through: the reply of a handler (real, or
// the placeholder 500 of one not built yet), never a 401 or 403.
inline bool PassedGuard(const HttpReply& r) { return r.status != 0 && r.status != 401 && r.status != 403; }

// How often `needle` stands in `hay` (overlapping matches counted).
inline size_t CountOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

// The claims of a compact token, decoded from its payload segment.
inline boost::json::object TokenClaims(const std::string& tok) {
  size_t a = tok.find('.'), b = tok.find('.', a + 1);
  auto payload = base::Base64URLDecode(tok.substr(a + 1, b - a - 1));
  EXPECT_TRUE(payload);
  if (!payload) return {};
  auto v = base::json::Parse(*payload);
  EXPECT_TRUE(v && v->is_object());
  return v && v->is_object() ? v->as_object() : boost::json::object{};
}

// One request to the server, with `auth` as the Authorization header unless empty.
inline HttpReply CallWithAuth(const ServerProcess& srv, const std::string& method, const std::string& target,
                              const std::string& auth,
                              std::vector<std::pair<std::string, std::string>> extraHeaders = {}) {
  HttpCall c;
  c.method = method;
  c.target = target;
  if (!auth.empty()) c.headers.emplace_back("Authorization", auth);
  for (auto& h : extraHeaders) c.headers.push_back(std::move(h));
  return srv.Call(c);
}

}  // namespace testing_support
