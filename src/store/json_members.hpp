// Choosing one member of a JSON object while it is read token by token, as
// a decoded document would choose it: of two equal keys the last value
// counts, in the place of the first; a key equal to the wanted name wins,
// else the first key (in that order) equal to it with ASCII letters folded.
// Used by the decoders that read stored JSON without building a document.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/ascii.hpp"

namespace store::detail {

// The longest key worth keeping where only fixed names are read: longer keys
// match none of them ("artifactType" is the longest).
constexpr std::size_t kNameKeyBytes = 16;

// Adds a part of a key that is read only to be matched against fixed names:
// once it is longer than the longest of them, it is dropped and `tooLong`
// set (a key that long matches none of them).
inline void appendNameKey(std::string& key, bool& tooLong, std::string_view part) {
  if (tooLong) return;
  if (key.size() + part.size() > kNameKeyBytes) {
    tooLong = true;
    return;
  }
  key.append(part);
}

// The member of one object read under the name `name`: where its value goes
// while it is decoded, and which value counts in the end.
template <class T>
struct Pick {
  std::string_view name;
  bool exactSeen = false, foldSeen = false;
  T exact{}, fold{};
  std::string foldKey;

  // The value that the member keyed `key` (whole) fills, reset; nullptr when
  // that member does not count for this name.
  T* slot(std::string_view key) {
    T* at = nullptr;
    if (key == name) {
      exactSeen = true;
      at = &exact;
    } else if (foldSeen) {
      if (key == foldKey) at = &fold;
    } else if (base::EqualFoldASCII(key, name)) {
      foldSeen = true;
      foldKey = std::string(key);
      at = &fold;
    }
    if (at) *at = T{};
    return at;
  }
  T* get() { return exactSeen ? &exact : foldSeen ? &fold : nullptr; }
};

// Lengths in the compact stores of decoded members: LEB128, seven bits a
// byte, low bits first.
inline void putLength(std::string& out, std::size_t n) {
  do {
    unsigned char b = n & 0x7F;
    n >>= 7;
    out.push_back(static_cast<char>(n ? b | 0x80 : b));
  } while (n);
}

// The length that starts at s[i]; `i` moves past it.
inline std::size_t getLength(std::string_view s, std::size_t& i) {
  std::size_t n = 0;
  for (int shift = 0;; shift += 7) {
    unsigned char b = static_cast<unsigned char>(s[i++]);
    n |= static_cast<std::size_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return n;
  }
}

}  // namespace store::detail
