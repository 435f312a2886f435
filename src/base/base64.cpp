#include "base/base64.hpp"

#include <array>
#include <cstdint>

namespace base {

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Reverse lookup: 0..63 for a character of the alphabet, 0xFF otherwise.
constexpr std::array<uint8_t, 256> reverse(const char* alphabet) {
  std::array<uint8_t, 256> r{};
  for (auto& v : r) v = 0xFF;
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return r;
}

constexpr auto kStdReverse = reverse(kStdAlphabet);
constexpr auto kURLReverse = reverse(kURLAlphabet);

std::string encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = n - i;
  if (rest == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

Error illegalAt(size_t offset) { return Errorf("illegal base64 data at input byte {}", offset); }

// Decodes `text` (no padding characters in it) with the given reverse table.
// A final group of 2 or 3 characters yields 1 or 2 bytes; a group of 1 is an error.
Result<std::string> decodeUnpadded(std::string_view text, const std::array<uint8_t, 256>& rev) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int have = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    uint8_t v = rev[static_cast<unsigned char>(text[i])];
    if (v == 0xFF) return Fail(illegalAt(i));
    acc = (acc << 6) | v;
    if (++have == 4) {
      out.push_back(static_cast<char>((acc >> 16) & 0xFF));
      out.push_back(static_cast<char>((acc >> 8) & 0xFF));
      out.push_back(static_cast<char>(acc & 0xFF));
      acc = 0;
      have = 0;
    }
  }
  switch (have) {
    case 0: break;
    case 1: return Fail(illegalAt(text.size() - 1));
    case 2: out.push_back(static_cast<char>((acc >> 4) & 0xFF)); break;
    case 3:
      out.push_back(static_cast<char>((acc >> 10) & 0xFF));
      out.push_back(static_cast<char>((acc >> 2) & 0xFF));
      break;
  }
  return out;
}

}  // namespace

std::string Base64URLEncode(std::string_view bytes) { return encode(bytes, kURLAlphabet, false); }

Result<std::string> Base64URLDecode(std::string_view text) { return decodeUnpadded(text, kURLReverse); }

std::string Base64StdEncode(std::string_view bytes) { return encode(bytes, kStdAlphabet, true); }

Result<std::string> Base64StdDecode(std::string_view text) {
  if (text.size() % 4 != 0) {
    // Name the first byte that cannot belong to a valid encoding: an illegal
    // character if there is one, else the place where the input falls short.
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '=' && kStdReverse[static_cast<unsigned char>(text[i])] == 0xFF) return Fail(illegalAt(i));
    }
    // Padding that stops short names the end of the input; a quantum cut
    // short names its first byte.
    if (text.back() == '=') return Fail(illegalAt(text.size()));
    return Fail(illegalAt(text.size() / 4 * 4));
  }
  // Padding: at most two "=" and only at the very end of the text.
  size_t pads = 0;
  while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
  std::string_view body = text.substr(0, text.size() - pads);
  if (size_t eq = body.find('='); eq != std::string_view::npos) return Fail(illegalAt(eq));
  // "xx==" and "xxx=" are the only padded endings; "x===" was refused above.
  return decodeUnpadded(body, kStdReverse);
}

}  // namespace base
