// Unicode case handling for UTF-8 text (full Unicode 15.0 tables). Invalid
// bytes compare as themselves and lower-case to U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Whether `a` and `b` are equal under simple case folding (CaseFolding.txt
// statuses C and S): "Σ", "σ" and "ς" are equal, "ß" and "ss" are not.
bool EqualFoldUnicode(std::string_view a, std::string_view b);

// The simple lower-case mapping (UnicodeData.txt) of every character.
std::string ToLowerUnicode(std::string_view s);

// Appends the UTF-8 encoding of the code point `cp` (at most U+10FFFF).
void AppendRune(std::string& out, uint32_t cp);

}  // namespace base
