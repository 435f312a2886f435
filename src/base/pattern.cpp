#include "base/pattern.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace base {

const Error ErrBadPattern = Error::New("syntax error in pattern");

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

// Decodes the character at s[i]. A byte that starts no valid UTF-8 sequence
// counts as one character, U+FFFD, one byte long.
size_t decodeChar(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  cp = kReplacement;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if (c >= 0xC2 && c < 0xE0 && cont(i + 1)) {
    cp = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c < 0xF0 && cont(i + 1) && cont(i + 2)) {
    uint32_t v = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
      cp = v;
      return 3;
    }
    return 1;
  }
  if (c >= 0xF0 && c < 0xF5 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    uint32_t v = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) | (b(i + 3) & 0x3Fu);
    if (v >= 0x10000 && v <= 0x10FFFF) {
      cp = v;
      return 4;
    }
  }
  return 1;
}

struct Token {
  enum Kind { kLiteral, kStar, kAny, kClass } kind;
  std::string literal;                                // kLiteral: bytes matched as they stand
  bool negate = false;                                // kClass
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // kClass: inclusive ranges
};

// One character of a class: anything but "\", "-" and "]" stands for itself,
// "\" followed by any character for that character.
bool classChar(std::string_view p, size_t& i, uint32_t& cp) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
  if (p[i] == '\\') {
    ++i;
    if (i >= p.size()) return false;
  }
  i += decodeChar(p, i, cp);
  return true;
}

// Turns the whole pattern into tokens, so a malformed pattern is reported
// whatever the name, also when a mismatch would show up before the fault.
Result<std::vector<Token>> compile(std::string_view p) {
  std::vector<Token> out;
  auto literal = [&]() -> std::string& {
    if (out.empty() || out.back().kind != Token::kLiteral) out.push_back({Token::kLiteral, {}, false, {}});
    return out.back().literal;
  };
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '*') {
      // A run of stars matches what one star matches.
      if (out.empty() || out.back().kind != Token::kStar) out.push_back({Token::kStar, {}, false, {}});
      ++i;
    } else if (c == '?') {
      out.push_back({Token::kAny, {}, false, {}});
      ++i;
    } else if (c == '[') {
      Token t{Token::kClass, {}, false, {}};
      ++i;
      if (i < p.size() && p[i] == '^') {
        t.negate = true;
        ++i;
      }
      for (;;) {
        if (i >= p.size()) return Fail(ErrBadPattern);  // unclosed
        if (p[i] == ']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        uint32_t lo, hi;
        if (!classChar(p, i, lo)) return Fail(ErrBadPattern);
        hi = lo;
        if (i < p.size() && p[i] == '-') {
          ++i;
          if (!classChar(p, i, hi)) return Fail(ErrBadPattern);
        }
        t.ranges.emplace_back(lo, hi);
      }
      out.push_back(std::move(t));
    } else if (c == '\\') {
      ++i;
      if (i >= p.size()) return Fail(ErrBadPattern);  // lone trailing backslash
      uint32_t cp;
      size_t n = decodeChar(p, i, cp);
      literal().append(p.substr(i, n));
      i += n;
    } else {
      literal().push_back(c);
      ++i;
    }
  }
  return out;
}

}  // namespace

Result<bool> PatternMatch(std::string_view pattern, std::string_view name) {
  auto tokens = compile(pattern);
  if (!tokens) return Fail(tokens.error());

  // Dynamic programming from the end of the pattern: next[i] tells whether the
  // tokens after the current one match name[i..]. Time is tokens x name length,
  // so no pattern can make the match take exponential time.
  const size_t n = name.size();
  std::vector<char> next(n + 1, 0), cur(n + 1, 0);
  next[n] = 1;
  for (size_t t = tokens->size(); t-- > 0;) {
    const Token& tok = (*tokens)[t];
    switch (tok.kind) {
      case Token::kStar:
        cur[n] = next[n];
        for (size_t i = n; i-- > 0;) cur[i] = next[i] || (name[i] != '/' && cur[i + 1]);
        break;
      case Token::kLiteral: {
        const size_t len = tok.literal.size();
        for (size_t i = 0; i <= n; ++i) {
          cur[i] = i + len <= n && name.compare(i, len, tok.literal) == 0 && next[i + len];
        }
        break;
      }
      case Token::kAny:
        cur[n] = 0;
        for (size_t i = 0; i < n; ++i) {
          uint32_t cp;
          size_t w = decodeChar(name, i, cp);
          cur[i] = name[i] != '/' && next[i + w];
        }
        break;
      case Token::kClass:
        cur[n] = 0;
        for (size_t i = 0; i < n; ++i) {
          uint32_t cp;
          size_t w = decodeChar(name, i, cp);
          bool in = false;
          for (const auto& [lo, hi] : tok.ranges) {
            if (lo <= cp && cp <= hi) {
              in = true;
              break;
            }
          }
          cur[i] = in != tok.negate && next[i + w];
        }
        break;
    }
    std::swap(cur, next);
  }
  return next[0] != 0;
}

}  // namespace base
