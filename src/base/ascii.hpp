// ASCII-only text helpers for protocol tokens (header names, schemes,
// auth-scheme words), where case is folded for A-Z only.
#pragma once

#include <cstddef>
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

}  // namespace base
