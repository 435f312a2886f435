#include "base/quote.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Quote, Table) {
  // name only labels a row in failure output; want is the whole expected result, surrounding
  // quotes included.
  struct Case {
    const char* name;
    std::string in;
    const char* want;
  };
  // Each row is independent of the others, so a row can be added or removed without touching the
  // rest.
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "alice", R"("alice")"},
      {"blanks stay", " user ", R"(" user ")"},
      {"double quote", "a\"b", R"("a\"b")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"single quote stays", "it's", R"("it's")"},
      {"short escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"trailing newline", "alice\n", R"("alice\n")"},
      {"NUL", std::string("\0", 1), R"("\x00")"},
      {"escape", "\x1b[0m", R"("\x1b[0m")"},
      {"unit separator", "\x1f", R"("\x1f")"},
      {"DEL", "\x7f", R"("\x7f")"},
      {"invalid byte", "a\xffz", R"("a\xffz")"},
      {"lone continuation", "\x80", R"("\x80")"},
      {"cut sequence", "\xe2\x82", R"("\xe2\x82")"},
      {"overlong", "\xc0\xaf", R"("\xc0\xaf")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"C1 control U+0080", "\u0080", R"("\u0080")"},
      {"C1 control U+009F", "\u009f", R"("\u009f")"},
      {"no-break space", "\u00a0", R"("\u00a0")"},
      {"soft hyphen", "\u00ad", R"("\u00ad")"},
      {"zero width space", "\u200b", R"("\u200b")"},
      {"line separator", "\u2028", R"("\u2028")"},
      {"paragraph separator", "\u2029", R"("\u2029")"},
      {"byte order mark", "\ufeff", R"("\ufeff")"},
      {"ideographic space", "\u3000", R"("\u3000")"},
      {"private use", "\ue000", R"("\ue000")"},
      {"unassigned", "\u0378", R"("\u0378")"},
      // Bidirectional-text controls: none reaches a quoted value raw.
      {"arabic letter mark", "\u061c", R"("\u061c")"},
      {"left-to-right mark", "a\u200eb", R"("a\u200eb")"},
      {"right-to-left mark", "\u200f", R"("\u200f")"},
      {"embeddings and overrides", "\u202a\u202b\u202c\u202d\u202e", R"("\u202a\u202b\u202c\u202d\u202e")"},
      {"isolates", "\u2066\u2067\u2068\u2069", R"("\u2066\u2067\u2068\u2069")"},
      {"override in a name", "alice\u202egpj.exe", R"("alice\u202egpj.exe")"},
      {"supplementary private use", "\U000f0000", R"("\U000f0000")"},
      {"language tag", "\U000e0001", R"("\U000e0001")"},
      {"latin", "café", R"("café")"},
      {"CJK", "日本語", R"("日本語")"},
      {"emoji", "\U0001F600", "\"\U0001F600\""},
      {"combining mark", "e\u0301", "\"e\u0301\""},
      {"replacement character itself", "\ufffd", "\"\ufffd\""},
      {"em dash", "a — b", R"("a — b")"},
      {"mixed", "x\"\n\xff\u00e9", R"("x\"\n\xffé")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SCOPED_TRACE above makes a failing comparison name its row, since many rows differ only in
    // invisible characters.
    EXPECT_EQ(base::Quote(c.in), c.want);
  }
}

}  // namespace
