#include "base/space.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

TEST(DecodeRune, ValidSequencesAndEveryKindOfInvalidByte) {
  struct Case {
    std::string_view in;
    char32_t want;
    size_t len;
  };
  for (const Case& c : {
           Case{"a", U'a', 1},
           Case{"\xC3\xA9", 0xE9, 2},                 // é
           Case{"\xE2\x80\xA8", 0x2028, 3},           // line separator
           Case{"\xEF\xBF\xBD", 0xFFFD, 3},           // U+FFFD itself, whole
           Case{"\xF0\x9F\x98\x80", 0x1F600, 4},      // 4-byte sequence
           Case{"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},     // the last scalar value
           Case{"\x80", 0xFFFD, 1},                   // a lone continuation byte
           Case{"\xC0\xAF", 0xFFFD, 1},               // overlong, 2 bytes
           Case{"\xC1\xBF", 0xFFFD, 1},               // overlong, 2 bytes
           Case{"\xE0\x80\xAF", 0xFFFD, 1},           // overlong, 3 bytes
           Case{"\xF0\x8F\xBF\xBF", 0xFFFD, 1},       // overlong, 4 bytes
           Case{"\xED\xA0\x80", 0xFFFD, 1},           // a surrogate
           Case{"\xF4\x90\x80\x80", 0xFFFD, 1},       // above U+10FFFF
           Case{"\xF5\x80\x80\x80", 0xFFFD, 1},       // a lead byte never used
           Case{"\xFF", 0xFFFD, 1},
           Case{"\xE2\x82", 0xFFFD, 1},               // cut short
           Case{"\xE2\x28\xA1", 0xFFFD, 1},           // a continuation missing
       }) {
    size_t len = 99;
    EXPECT_EQ(base::DecodeRune(c.in, 0, len), c.want) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(len, c.len) << testing::PrintToString(std::string(c.in));
  }
  // Decoding starts at the index given.
  size_t len = 0;
  EXPECT_EQ(base::DecodeRune("ab\xC3\xA9", 2, len), 0xE9u);
  EXPECT_EQ(len, 2u);
}

TEST(TrimSpace, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : {
           Case{"", ""},
           Case{" \t\r\n", ""},
           Case{"  a b  ", "a b"},
           Case{"\xC2\xA0x\xE3\x80\x80", "x"},       // no-break space, ideographic space
           Case{"\xE2\x80\x8Ax\xE2\x80\xA9", "x"},   // hair space, paragraph separator
           Case{"x\xE2\x80\x8B", "x\xE2\x80\x8B"},   // zero width space is no white space
           Case{"\xA0x\xA0", "\xA0x\xA0"},           // a lone byte 0xA0 is not U+00A0
           Case{"x \x85", "x \x85"},                 // nor a lone 0x85 U+0085
       }) {
    EXPECT_EQ(base::TrimSpace(c.in), c.want) << testing::PrintToString(std::string(c.in));
  }
}

}  // namespace
