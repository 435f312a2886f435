// IP addresses and CIDR networks. An IPv4-mapped IPv6 address (::ffff:a.b.c.d)
// counts as the IPv4 address it maps.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

struct IPAddr {
  std::array<uint8_t, 16> bytes{};  // IPv4 stored in the last four bytes
  bool v4 = false;                   // an IPv4 address (also from the ::ffff: form)
};

// Parses a dotted IPv4 address or an IPv6 address (no brackets, no zone, no port).
std::optional<IPAddr> ParseIP(std::string_view s);

struct IPNet {
  IPAddr addr;      // host bits cleared
  int prefix = 0;   // prefix length in bits of the address family (0..32 or 0..128)
  bool Contains(const IPAddr& ip) const;
  std::string String() const;  // "10.0.0.0/8"
};

// "address/length"; the address may have host bits set (they are cleared).
// Errors: "invalid CIDR address: <text>".
Result<IPNet> ParseCIDR(std::string_view s);

// Splits "host:port" or "[v6]:port" into host and port. false when malformed.
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port);

}  // namespace base
