#include "base/time.hpp"

#include <fmt/format.h>

#include "base/quote.hpp"

namespace base {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Whole seconds that a nanosecond count in 64 bits can hold, with room for a fraction.
constexpr int64_t kMaxSeconds = INT64_MAX / kNanosPerSecond;
constexpr int64_t kMinSeconds = INT64_MIN / kNanosPerSecond;

// Splits a time into its UTC civil date, time of day and nanoseconds within
// the second. Works for times before the epoch too (floor, not truncation).
struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;
};

Civil toCivil(Time t) {
  // Integer floor division keeps the extremes of the range from overflowing.
  int64_t ns = t.time_since_epoch().count();
  int64_t sec = ns / kNanosPerSecond, frac = ns % kNanosPerSecond;
  if (frac < 0) {
    frac += kNanosPerSecond;
    --sec;
  }
  int64_t day = sec / 86400, secOfDay = sec % 86400;
  if (secOfDay < 0) {
    secOfDay += 86400;
    --day;
  }
  std::chrono::year_month_day ymd{std::chrono::sys_days(days(day))};
  Civil c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  c.hour = static_cast<unsigned>(secOfDay / 3600);
  c.minute = static_cast<unsigned>(secOfDay / 60 % 60);
  c.second = static_cast<unsigned>(secOfDay % 60);
  c.nanos = frac;
  return c;
}

std::string formatWhole(const Civil& c) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

Error parseError(std::string_view s, std::string_view why) {
  return Errorf("parsing time {}: {}", Quote(s), why);
}

// Reads exactly n decimal digits at s[pos]; false when any is missing.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Time Now() { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }

std::string FormatRFC3339Nano(Time t) {
  Civil c = toCivil(t);
  std::string out = formatWhole(c);
  if (c.nanos != 0) {
    std::string frac = fmt::format("{:09d}", c.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  out.push_back('Z');
  return out;
}

std::string FormatRFC3339(Time t) { return formatWhole(toCivil(t)) + "Z"; }

// Layout: YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm). A fraction longer
// than nine digits is accepted and cut to nanoseconds.
Result<Time> ParseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return Fail(parseError(s, "not an RFC 3339 date and time"));
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = kNanosPerSecond / 10;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return Fail(parseError(s, "fraction without digits"));
  }
  int offsetSeconds = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om)) {
      return Fail(parseError(s, "malformed time zone offset"));
    }
    if (oh > 23 || om > 59) return Fail(parseError(s, "time zone offset out of range"));
    offsetSeconds = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Fail(parseError(s, "missing time zone"));
  }
  if (pos != s.size()) return Fail(parseError(s, "extra text after the time"));

  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  if (month < 1 || month > 12) return Fail(parseError(s, "month out of range"));
  if (!ymd.ok()) return Fail(parseError(s, "day out of range"));
  if (hour > 23) return Fail(parseError(s, "hour out of range"));
  if (minute > 59) return Fail(parseError(s, "minute out of range"));
  if (second > 59) return Fail(parseError(s, "second out of range"));

  // The text gives local time at the offset; UTC is that minus the offset.
  std::chrono::sys_seconds secs = std::chrono::sys_days(ymd) + std::chrono::hours(hour) +
                                  std::chrono::minutes(minute) + seconds(second) - seconds(offsetSeconds);
  int64_t n = secs.time_since_epoch().count();
  if (n < kMinSeconds || n > kMaxSeconds || (n == kMaxSeconds && nanos > INT64_MAX % kNanosPerSecond)) {
    return Fail(parseError(s, "year outside the supported range"));
  }
  return Time(nanoseconds(n * kNanosPerSecond + nanos));
}

int64_t UnixSeconds(Time t) {
  return std::chrono::floor<seconds>(t).time_since_epoch().count();
}

// Saturates at the ends of the representable range (about the years 1678 and
// 2262) instead of overflowing, so a far-off claim stays far off.
Time FromUnixSeconds(int64_t s) {
  if (s < kMinSeconds) return Time::min();
  if (s > kMaxSeconds) return Time::max();
  return Time(seconds(s));
}

}  // namespace base
