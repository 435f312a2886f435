// Unicode white space in UTF-8 text: reading one character, telling white
// space, and trimming it from both ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/quote.hpp"

namespace base {

// Decodes the UTF-8 sequence at s[i] (with base::DecodeUTF8): its code
// point, with its length in `len`; U+FFFD and a length of 1 for a byte that
// starts no valid sequence (overlong forms and surrogates included).
inline char32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  uint32_t cp = 0;
  len = DecodeUTF8(s, i, cp);
  if (len == 0) {
    len = 1;
    return 0xFFFD;
  }
  return cp;
}

// Whether `c` has the Unicode White_Space property.
bool IsSpace(char32_t c);

// `s` without the Unicode white space at either end.
std::string_view TrimSpace(std::string_view s);

}  // namespace base
