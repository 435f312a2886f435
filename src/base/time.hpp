// Wall-clock time and RFC 3339 text, always in UTC.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

Time Now();

// "2006-01-02T15:04:05.999999999Z": UTC, up to nine fractional digits with
// trailing zeros dropped, no fraction at all on a whole second.
std::string FormatRFC3339Nano(Time t);
// "2006-01-02T15:04:05Z": UTC, whole seconds (the fraction is cut, not rounded).
std::string FormatRFC3339(Time t);
// Parses RFC 3339 with an optional fraction of up to nine digits and a "Z" or
// "+hh:mm"/"-hh:mm" offset.
Result<Time> ParseRFC3339(std::string_view s);

// Seconds since the Unix epoch (floor).
int64_t UnixSeconds(Time t);
Time FromUnixSeconds(int64_t s);

}  // namespace base
