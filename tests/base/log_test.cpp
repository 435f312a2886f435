#include "base/log.hpp"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/harness.hpp"

namespace {

// Sends standard error to a file in a fresh temporary directory for the
// length of a test, and gives back what was written.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    saved_ = ::dup(STDERR_FILENO);
    ASSERT_GE(saved_, 0);
    ASSERT_EQ(::dup2(fd, STDERR_FILENO), STDERR_FILENO);
    ::close(fd);
  }
  void TearDown() override { restore(); }
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }
  std::string captured() { return testing_support::ReadFileOr(path_); }

  testing_support::TempDir dir_;
  const std::string path_ = dir_ / "stderr";
  int saved_ = -1;
};

std::string localStamp(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

const std::regex kPrefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

TEST_F(LogCapture, OneLinePerMessage) {
  struct Case {
    std::string msg;
    std::string wantBody;  // what follows the prefix
  };
  const std::vector<Case> cases = {
      {"hello", "hello\n"},
      {"hello\n", "hello\n"},  // no second newline
      {"", "\n"},
      // A line break inside a message stays inside its one line.
      {"a\nb", "a\\nb\n"},
      {"path=/v2/x\r\n2026/01/01 00:00:00 forged", "path=/v2/x\\r\\n2026/01/01 00:00:00 forged\n"},
      {"auth failed: reason=no-credentials ip=1.2.3.4", "auth failed: reason=no-credentials ip=1.2.3.4\n"},
      // A terminal escape in a decoded path is written as text.
      {"path=/v2/alice/\x1b[31mRED/tags/list", "path=/v2/alice/\\x1b[31mRED/tags/list\n"},
      // So is a control that would show the line's fields reordered.
      {"path=/v2/alice/\u202e=resu/tags/list ip=1.2.3.4", "path=/v2/alice/\\u202e=resu/tags/list ip=1.2.3.4\n"},
  };
  for (const auto& c : cases) base::LogLine(c.msg);
  restore();
  std::string out = captured();
  size_t pos = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    ASSERT_LE(pos + 20, out.size());
    std::string prefix = out.substr(pos, 20);
    EXPECT_TRUE(std::regex_match(prefix, kPrefix)) << prefix;
    EXPECT_EQ(out.substr(pos + 20, c.wantBody.size()), c.wantBody);
    pos += 20 + c.wantBody.size();
  }
  EXPECT_EQ(pos, out.size());
}

TEST(AppendEscaped, EveryControlCharacterIsEscaped) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"GET /v2/alice/app path=\"q\\x\" ~", "GET /v2/alice/app path=\"q\\x\" ~"},  // printable ASCII as it is
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"\x1b[31mRED\x1b[0m", "\\x1b[31mRED\\x1b[0m"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x01\x07\x08\x0b\x0c\x1f", "\\x01\\x07\\x08\\x0b\\x0c\\x1f"},
      {"del\x7f", "del\\x7f"},
      // C1 controls, UTF-8 encoded: CSI, NEL and the ends of the range.
      {"\xc2\x9b" "31m", "\\u009b31m"},
      {"\xc2\x85\xc2\x80\xc2\x9f", "\\u0085\\u0080\\u009f"},
      // Bidirectional-text controls, each, and in a run; 4 lower-case hex digits.
      {"\u061c", "\\u061c"},
      {"\u200e\u200f", "\\u200e\\u200f"},
      {"a\u202ab\u202bc\u202cd\u202de\u202ef", "a\\u202ab\\u202bc\\u202cd\\u202de\\u202ef"},
      {"\u2066x\u2067y\u2068z\u2069", "\\u2066x\\u2067y\\u2068z\\u2069"},
      // Line and paragraph separators, at which some viewers break a line.
      {"a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      // Their neighbours are no such controls and stay: ZWJ in an emoji
      // sequence, hyphen, per mille, superscript zero.
      {"\U0001F469\u200d\U0001F4BB \u2010\u2030\u2070", "\U0001F469\u200d\U0001F4BB \u2010\u2030\u2070"},
      // Printable text beyond ASCII is kept, from U+00A0 on.
      {"\xc2\xa0" "caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x90\xb3", "\xc2\xa0" "caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x90\xb3"},
      // Bytes of no valid sequence: a lone CSI byte, 0xff, a cut sequence,
      // an overlong NUL, a surrogate.
      {"\x9b" "2J", "\\x9b2J"},
      {"\xff", "\\xff"},
      {"\xe6\x97", "\\xe6\\x97"},
      {"\xc0\x80", "\\xc0\\x80"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      // What base::Quote already escaped stays as it is.
      {"user=\"a\\x1bb\"", "user=\"a\\x1bb\""},
      {"user=\"a\\u202eb\"", "user=\"a\\u202eb\""},
  };
  for (const auto& c : cases) {
    std::string out = "prefix ";
    base::appendEscaped(out, c.in);
    EXPECT_EQ(out, "prefix " + c.want) << testing::PrintToString(c.in);
  }
}

TEST_F(LogCapture, Logf) {
  base::Logf("lodestow listening on {} (data={}, admin-api={}, trusted-proxy-cidrs={}, token-auth={})", ":5000",
             "/data", true, 2, false);
  restore();
  std::string out = captured();
  ASSERT_GT(out.size(), 20u);
  EXPECT_EQ(out.substr(20),
            "lodestow listening on :5000 (data=/data, admin-api=true, trusted-proxy-cidrs=2, token-auth=false)\n");
}

// The prefix is local time, not UTC: with a zone fourteen hours east of UTC
// the stamp must be the local reading of a second between before and after.
TEST_F(LogCapture, PrefixIsLocalTime) {
  const char* old = std::getenv("TZ");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TZ", "<+14>-14", 1);
  ::tzset();

  time_t before = ::time(nullptr);
  base::LogLine("tick");
  time_t after = ::time(nullptr);
  restore();

  std::set<std::string> allowed;
  for (time_t t = before; t <= after; ++t) allowed.insert(localStamp(t));
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();

  std::string out = captured();
  ASSERT_EQ(out.size(), 20u + 5u);
  EXPECT_TRUE(allowed.count(out.substr(0, 20))) << out;
  EXPECT_EQ(out.substr(20), "tick\n");
}

// Lines of concurrent writers never interleave.
TEST_F(LogCapture, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8, kLines = 200;
  const std::string pad(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &pad] {
      for (int i = 0; i < kLines; ++i) base::Logf("event t={} i={} {}", t, i, pad);
    });
  }
  for (auto& th : threads) th.join();
  restore();

  std::istringstream in(captured());
  std::string line;
  std::set<std::pair<int, int>> seen;
  const std::regex re(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} event t=(\d+) i=(\d+) x{300}$)");
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, re)) << line.substr(0, 80);
    seen.emplace(std::stoi(m[1]), std::stoi(m[2]));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
