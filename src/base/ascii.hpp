// ASCII-only text helpers for protocol tokens (header names, schemes,
// auth-scheme words), where case is folded for A-Z only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Whether `a` and `b` are equal with ASCII letters compared without regard to
// case; every other byte must match exactly.
inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Hexadecimal digits, lower and upper case.
inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// Appends the low `digits` hexadecimal digits of `v`, lower case, most
// significant first.
inline void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHexLower[(v >> shift) & 0xF]);
}

}  // namespace base
