#include "base/cidr.hpp"

#include <fmt/format.h>

namespace base {

// Representation: every address is kept in 16 bytes. An IPv4 address, also
// one written in the IPv4-mapped IPv6 form ::ffff:a.b.c.d, is stored in that
// mapped form with `v4` set, so the two spellings compare equal.
//
// In an IPNet, `addr.v4` tells the family of the prefix: set for a network
// written in dotted IPv4 ("10.0.0.0/8", prefix 0..32), clear for one written
// in IPv6 ("fd00::/8", prefix 0..128). A network written in the mapped form
// ("::ffff:10.0.0.0/104") stays an IPv6 network of that prefix; its contents
// are the mapped addresses it covers, so it contains the IPv4 addresses of
// 10.0.0.0/8 (written either way) and nothing else. Any other IPv6 network
// never contains an IPv4 address, not even ::/0.

namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool hasMappedPrefix(const std::array<uint8_t, 16>& b) {
  for (size_t i = 0; i < kV4InV6Prefix.size(); ++i) {
    if (b[i] != kV4InV6Prefix[i]) return false;
  }
  return true;
}

// Dotted quad: four decimal parts of 0..255, no leading zeros, nothing else.
bool parseIPv4(std::string_view s, uint8_t out[4]) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
    size_t n = 0;
    unsigned v = 0;
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') {
      v = v * 10 + static_cast<unsigned>(s[n] - '0');
      ++n;
    }
    if (n == 0 || n > 3 || v > 255) return false;
    if (n > 1 && s[0] == '0') return false;
    out[part] = static_cast<uint8_t>(v);
    s.remove_prefix(n);
  }
  return s.empty();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// IPv6 text: groups of one to four hex digits separated by ":", at most one
// "::" standing for one or more zero groups, optionally ending in a dotted quad
// that fills the last four bytes.
bool parseIPv6(std::string_view s, std::array<uint8_t, 16>& out) {
  out.fill(0);
  int ellipsis = -1;  // byte index where "::" stands
  int j = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  while (j < 16) {
    size_t n = 0;
    unsigned v = 0;
    while (n < s.size() && hexValue(s[n]) >= 0) {
      v = v * 16 + static_cast<unsigned>(hexValue(s[n]));
      if (++n > 4) return false;
    }
    if (n == 0) return false;
    if (n < s.size() && s[n] == '.') {
      if ((ellipsis < 0 && j != 12) || j + 4 > 16) return false;
      uint8_t v4[4];
      if (!parseIPv4(s, v4)) return false;
      for (int k = 0; k < 4; ++k) out[static_cast<size_t>(j + k)] = v4[k];
      j += 4;
      s = {};
      break;
    }
    out[static_cast<size_t>(j)] = static_cast<uint8_t>(v >> 8);
    out[static_cast<size_t>(j + 1)] = static_cast<uint8_t>(v);
    j += 2;
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = j;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  if (j < 16) {
    if (ellipsis < 0) return false;
    int shift = 16 - j;
    for (int k = j - 1; k >= ellipsis; --k) out[static_cast<size_t>(k + shift)] = out[static_cast<size_t>(k)];
    for (int k = ellipsis; k < ellipsis + shift; ++k) out[static_cast<size_t>(k)] = 0;
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  return true;
}

// Keeps the first `bits` bits of b[from..16) and clears the rest.
void maskBits(std::array<uint8_t, 16>& b, size_t from, int bits) {
  for (size_t i = from; i < 16; ++i) {
    int keep = bits - static_cast<int>((i - from) * 8);
    if (keep >= 8) continue;
    b[i] = keep <= 0 ? 0 : static_cast<uint8_t>(b[i] & (0xFF << (8 - keep)));
  }
}

// Whether the first `bits` bits of a[from..16) and b[from..16) agree.
bool prefixEqual(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, size_t from, int bits) {
  for (size_t i = from; i < 16 && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

std::string v4Text(const std::array<uint8_t, 16>& b) {
  return fmt::format("{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
}

// Canonical IPv6 text: lower-case hex, the longest run of two or more zero
// groups (the first of equal runs) written as "::", mapped addresses with a
// dotted tail.
std::string v6Text(const std::array<uint8_t, 16>& b) {
  if (hasMappedPrefix(b)) return "::ffff:" + v4Text(b);
  unsigned g[8];
  for (int i = 0; i < 8; ++i) g[i] = (unsigned{b[static_cast<size_t>(2 * i)]} << 8) | b[static_cast<size_t>(2 * i + 1)];
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int k = i;
    while (k < 8 && g[k] == 0) ++k;
    if (k - i > bestLen && k - i >= 2) {
      bestStart = i;
      bestLen = k - i;
    }
    i = k;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

}  // namespace

std::optional<IPAddr> ParseIP(std::string_view s) {
  IPAddr ip;
  if (s.find(':') != std::string_view::npos) {
    if (!parseIPv6(s, ip.bytes)) return std::nullopt;
    ip.v4 = hasMappedPrefix(ip.bytes);
    return ip;
  }
  uint8_t v4[4];
  if (!parseIPv4(s, v4)) return std::nullopt;
  for (size_t i = 0; i < kV4InV6Prefix.size(); ++i) ip.bytes[i] = kV4InV6Prefix[i];
  for (size_t i = 0; i < 4; ++i) ip.bytes[12 + i] = v4[i];
  ip.v4 = true;
  return ip;
}

bool IPNet::Contains(const IPAddr& ip) const {
  if (addr.v4) {
    return ip.v4 && prefixEqual(addr.bytes, ip.bytes, 12, prefix);
  }
  if (!ip.v4) return prefixEqual(addr.bytes, ip.bytes, 0, prefix);
  // An IPv4 address lies only in an IPv6 network made of mapped addresses.
  if (prefix < 96 || !hasMappedPrefix(addr.bytes)) return false;
  return prefixEqual(addr.bytes, ip.bytes, 12, prefix - 96);
}

std::string IPNet::String() const {
  return fmt::format("{}/{}", addr.v4 ? v4Text(addr.bytes) : v6Text(addr.bytes), prefix);
}

Result<IPNet> ParseCIDR(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("invalid CIDR address: {}", s)); };
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return bad();
  std::string_view addrText = s.substr(0, slash), lenText = s.substr(slash + 1);
  bool isV6 = addrText.find(':') != std::string_view::npos;
  int bits = isV6 ? 128 : 32;

  if (lenText.empty()) return bad();
  int len = 0;
  for (char c : lenText) {
    if (c < '0' || c > '9') return bad();
    len = len * 10 + (c - '0');
    if (len > bits) return bad();
  }
  auto ip = ParseIP(addrText);
  if (!ip) return bad();

  IPNet net;
  net.addr = *ip;
  net.prefix = len;
  if (isV6) {
    net.addr.v4 = false;
    maskBits(net.addr.bytes, 0, len);
  } else {
    maskBits(net.addr.bytes, 12, len);
  }
  return net;
}

bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  std::string_view h, p;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return false;
    // After "]" comes exactly ":port".
    if (end + 1 >= hostport.size() || hostport[end + 1] != ':') return false;
    h = hostport.substr(1, end - 1);
    p = hostport.substr(end + 2);
    if (h.find('[') != std::string_view::npos || p.find_first_of("[]") != std::string_view::npos) return false;
  } else {
    size_t colon = hostport.rfind(':');
    if (colon == std::string_view::npos) return false;  // no port
    h = hostport.substr(0, colon);
    p = hostport.substr(colon + 1);
    // An unbracketed IPv6 address is ambiguous; brackets are required.
    if (h.find(':') != std::string_view::npos) return false;
    if (h.find_first_of("[]") != std::string_view::npos || p.find_first_of("[]") != std::string_view::npos) return false;
  }
  host.assign(h);
  port.assign(p);
  return true;
}

}  // namespace base
