#include "base/pattern.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

enum Want { kNo, kYes, kBad };

struct Case {
  const char* pattern;
  std::string name;
  Want want;
};

void check(const Case& c) {
  SCOPED_TRACE(std::string("pattern=") + c.pattern + " name=" + c.name);
  auto got = base::PatternMatch(c.pattern, c.name);
  if (c.want == kBad) {
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), base::ErrBadPattern));
    EXPECT_EQ(got.error().message(), "syntax error in pattern");
    return;
  }
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, c.want == kYes);
}

TEST(PatternMatch, RepositoryScopes) {
  const Case cases[] = {
      {"tarnwick/*", "tarnwick/x", kYes},
      {"tarnwick/*", "tarnwick/base-image", kYes},
      {"tarnwick/*", "tarnwicks/x", kNo},
      {"tarnwick/*", "tarnwick/x/y", kNo},
      {"tarnwick/*", "tarnwick/", kYes},  // "*" may be empty
      {"tarn*", "tarnwick/x", kNo},       // "*" never crosses "/"
      {"tarn*", "tarnwick", kYes},
      {"*/base", "a/base", kYes},
      {"*/base", "b/base", kYes},
      {"*/base", "a/b/base", kNo},
      {"*/base", "a/base2", kNo},
      {"*", "a/b", kNo},
      {"*", "", kYes},
      {"*/*", "a/b", kYes},
      {"a/b", "a/b", kYes},
      {"a/b", "a/bc", kNo},  // the whole name must match
      {"a/b", "xa/b", kNo},
      {"", "", kYes},
      {"", "a", kNo},
      {"a*b*c", "axxbyyc", kYes},
      {"a*b*c", "abc", kYes},
      {"a*b*c", "axxbyy", kNo},
      {"a*b*c", "ax/bc", kNo},
      {"**", "ab", kYes},
      {"*x", "a/x", kNo},
  };
  for (const auto& c : cases) check(c);
}

TEST(PatternMatch, SingleCharacterAndClasses) {
  const Case cases[] = {
      {"?", "a", kYes},
      {"?", "/", kNo},
      {"?", "", kNo},
      {"?", "ab", kNo},
      {"?", "é", kYes},        // one character, two bytes
      {"?", "\U0001F600", kYes},
      {"?", "\xff", kYes},     // an invalid byte is one character
      {"a?c", "a/c", kNo},
      {"[a-c]x", "bx", kYes},
      {"[a-c]x", "dx", kNo},
      {"[abc]", "c", kYes},
      {"[abc]", "ab", kNo},
      {"[^a-c]x", "dx", kYes},
      {"[^a-c]x", "bx", kNo},
      {"[^a-c]x", "/x", kYes},  // a class may match "/"
      {"a[/]b", "a/b", kYes},
      {"[\\]]", "]", kYes},
      {"[\\-]", "-", kYes},
      {"[\\\\]", "\\", kYes},
      {"[a\\-z]", "-", kYes},   // escaped "-" is a character, not a range
      {"[a\\-z]", "z", kYes},
      {"[a\\-z]", "b", kNo},
      {"[é-ë]", "ê", kYes},
      {"[é-ë]", "e", kNo},
      {"[^é]", "é", kNo},
      {"[z-a]", "m", kNo},      // reversed range: well formed, matches nothing
      {"[[]", "[", kYes},
      {"[a^]", "^", kYes},
      {"[^^]", "^", kNo},
      {"x[0-9][0-9]", "x42", kYes},
      {"x[0-9][0-9]", "x4a", kNo},
  };
  for (const auto& c : cases) check(c);
}

TEST(PatternMatch, EscapesAndLiterals) {
  const Case cases[] = {
      {"\\*", "*", kYes},
      {"\\*", "a", kNo},
      {"\\?", "?", kYes},
      {"\\?", "x", kNo},
      {"\\[a]", "[a]", kYes},
      {"\\a", "a", kYes},
      {"\\é", "é", kYes},
      {"a]b", "a]b", kYes},
      {"a-b", "a-b", kYes},
      {"^x", "^x", kYes},
      {"a\\\\b", "a\\b", kYes},
  };
  for (const auto& c : cases) check(c);
}

TEST(PatternMatch, MalformedPatterns) {
  const Case cases[] = {
      {"[", "a", kBad},
      {"[", "", kBad},
      {"[]", "a", kBad},
      {"[^]", "a", kBad},
      {"[a", "a", kBad},
      {"[a-", "a", kBad},
      {"[a-]", "a", kBad},
      {"[-a]", "a", kBad},
      {"[]a]", "a", kBad},
      {"[a-\\", "a", kBad},
      {"[\\", "a", kBad},
      {"a\\", "a", kBad},
      {"\\", "", kBad},
      {"[a]]", "a]", kYes},  // a "]" after the class is a literal
      // The fault lies after a part that already fails to match: still malformed.
      {"x[", "y", kBad},
      {"nomatch[a-", "other", kBad},
      {"a/b\\", "c/d", kBad},
      {"*[", "abc", kBad},
      {"tarnwick/*[", "tarnwick/x", kBad},
  };
  for (const auto& c : cases) check(c);
}

// Many stars against a long near-miss: the matcher must not backtrack
// exponentially. The loop bound is fixed, and the test only checks the result.
TEST(PatternMatch, NoExponentialBlowUp) {
  const std::string name(200, 'a');
  check({"*a*a*a*a*a*a*a*a*a*a*a*a*b", name, kNo});
  check({"*a*a*a*a*a*a*a*a*a*a*a*a*a", name, kYes});
  check({"?*?*?*?*?*?*?*?*?*/", name, kNo});
}

}  // namespace
