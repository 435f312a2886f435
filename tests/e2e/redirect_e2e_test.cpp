// Redirects of unclean paths through the real binary: the Location of a
// 301 always names a path on this host, however the request's path was
// written.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/harness.hpp"

namespace ts = testing_support;
using namespace std::chrono_literals;

namespace {

// The Location field of a raw reply, "" when it has none.
std::string locationOf(const std::string& raw) {
  const std::string key = "\r\nLocation: ";
  size_t at = raw.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return raw.substr(at, raw.find("\r\n", at) - at);
}

TEST(RedirectE2ETest, LocationNeverNamesAnotherHost) {
  ts::TempDir dir;
  ts::ServerProcess srv(dir / "data");
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/./\\evil.example/x", "/%5Cevil.example/x"},
      {"/.//\\/evil.example/x", "/%5C/evil.example/x"},
      {"/a/../\\\\evil.example", "/%5C%5Cevil.example"},
      {"/./%5Cevil.example", "/%5Cevil.example"},
      {"/v2/./alice/app/tags/list", "/v2/alice/app/tags/list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string raw =
        ts::RawExchange(srv.port(), "GET " + c.target + " HTTP/1.1\r\nHost: registry\r\nConnection: close\r\n\r\n", 10s);
    ASSERT_EQ(raw.substr(0, 13), "HTTP/1.1 301 ") << raw;
    EXPECT_EQ(locationOf(raw), c.location) << raw;
    // The redirected path is served here: a plain 404 for these names, the
    // route for a real one.
    auto next = srv.Call({"GET", c.location});
    EXPECT_TRUE(next.status == 404 || next.status == 401) << next.status;
  }
}

}  // namespace
