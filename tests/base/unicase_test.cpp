#include "base/unicase.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ToLowerUnicode, Table) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : {
           Case{"", ""},
           Case{"Octo-Org/Repo_1", "octo-org/repo_1"},
           Case{"\u00C4\u00D6\u00DC", "\u00E4\u00F6\u00FC"},      // ÄÖÜ: a run of stride 1
           Case{"\u0100\u0101\u0102", "\u0101\u0101\u0103"},      // Ā ā Ă: every second code point
           Case{"\u03A3\u03C2", "\u03C3\u03C2"},                  // Σ lower-cases to σ; ς stays
           Case{"\u0130", "i"},                                   // İ has a simple lower-case mapping
           Case{"\u212A", "k"},                                   // Kelvin sign
           Case{"\u00DF", "\u00DF"},                              // ß has no simple upper/lower pair
           Case{"\u1E9E", "\u00DF"},                              // ẞ
           Case{"\U00010400", "\U00010428"},                      // Deseret: four bytes
           Case{"\U0001E900", "\U0001E922"},                      // Adlam: the last table row
           Case{"\U0010FFFF", "\U0010FFFF"},
           Case{"A\xFFZ", "a\xEF\xBF\xBDz"},                      // an invalid byte becomes U+FFFD
           Case{"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
           Case{"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
       }) {
    EXPECT_EQ(base::ToLowerUnicode(c.in), c.want) << c.in;
  }
}

TEST(EqualFoldUnicode, Table) {
  struct Case {
    std::string a, b;
    bool want;
  };
  for (const Case& c : {
           Case{"", "", true},
           Case{"Octo/Repo", "octo/REPO", true},
           Case{"octo/repo", "octo/rep", false},
           Case{"\u03A3", "\u03C2", true},        // Σ and final ς fold alike
           Case{"\u212A", "k", true},             // Kelvin sign
           Case{"\u0130", "i", false},            // İ: lower-cases to i, but does not fold
           Case{"\u00DF", "ss", false},           // only simple folding
           Case{"\u01C5", "\u01C4", true},        // title case
           Case{"a\xFF", "A\xFF", true},          // invalid bytes compare as themselves
           Case{"\xFE", "\xFF", false},
           Case{"\xC3", "\xC3\xA4", false},
       }) {
    EXPECT_EQ(base::EqualFoldUnicode(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(base::EqualFoldUnicode(c.b, c.a), c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
