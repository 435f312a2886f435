/*
 * Tells Unicode white space and trims it from UTF-8 text, reading characters with DecodeRune
 * forward from the start and, through lastRuneStart, backward from the end.
 */
#include "base/space.hpp"

namespace base {

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    // The non-ASCII White_Space code points outside the U+2000–U+200A run, which the default case
    // covers.
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Where the UTF-8 sequence that ends at s[end-1] starts; end-1 when the
// bytes there form no whole sequence.
size_t lastRuneStart(std::string_view s, size_t end) {
  size_t start = end - 1;
  // Steps back over at most three continuation bytes, the most a four-byte sequence has.
  for (size_t k = 0; k < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++k) --start;
  size_t len = 0;
  DecodeRune(s, start, len);
  // A sequence that does not end exactly at `end` leaves the last byte standing as a character of
  // its own.
  if (start + len != end) return end - 1;
  return start;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t len = 0;
    // An invalid byte decodes to U+FFFD, which is not space, so trimming stops there.
    if (!IsSpace(DecodeRune(s, b, len))) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    size_t start = lastRuneStart(s, e);
    size_t len = 0;
    if (!IsSpace(DecodeRune(s, start, len)) || start + len != e) break;
    e = start;
  }
  return s.substr(b, e - b);
}

}  // namespace base
