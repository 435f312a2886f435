/*
 * Tests base::Time in RFC 3339 form, always in UTC. FormatRFC3339Nano drops trailing zeros of the
 * fraction and omits it for whole seconds. FormatRFC3339 drops the fraction, toward the past for
 * instants before the epoch. ParseRFC3339 accepts Z or a ±hh:mm offset and cuts fractions past
 * nine digits. It rejects text it does not strictly match and instants outside the span from
 * Time::min to Time::max. UnixSeconds floors, and FromUnixSeconds saturates at the ends of that
 * span.
 */
#include "base/time.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace {

using base::Time;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Whole Unix seconds plus a signed nanosecond offset; at(0, -1) is one nanosecond before the
// epoch, 1969-12-31T23:59:59.999999999Z.
Time at(int64_t unixSeconds, int64_t nanos = 0) { return Time(seconds(unixSeconds)) + nanoseconds(nanos); }

TEST(Time, FormatRFC3339Nano) {
  struct Case {
    Time t;
    const char* want;
  };
  // Trimming keeps leading zeros of the fraction: 500'000'000 ns prints as .5, but 100'000 ns
  // prints as .0001.
  const Case cases[] = {
      {at(0), "1970-01-01T00:00:00Z"},
      {at(0, 1), "1970-01-01T00:00:00.000000001Z"},
      {at(0, 500'000'000), "1970-01-01T00:00:00.5Z"},
      {at(0, 120'000'000), "1970-01-01T00:00:00.12Z"},
      {at(0, 123'456'789), "1970-01-01T00:00:00.123456789Z"},
      {at(0, 100'000), "1970-01-01T00:00:00.0001Z"},
      {at(1704164645), "2024-01-02T03:04:05Z"},
      {at(1709164800), "2024-02-29T00:00:00Z"},
      {at(951782400), "2000-02-29T00:00:00Z"},
      {at(946684799, 999'999'999), "1999-12-31T23:59:59.999999999Z"},
      {at(-1), "1969-12-31T23:59:59Z"},
      {at(0, -1), "1969-12-31T23:59:59.999999999Z"},
      {at(-86400 * 365), "1969-01-01T00:00:00Z"},
      {Time::max(), "2262-04-11T23:47:16.854775807Z"},
      {Time::min(), "1677-09-21T00:12:43.145224192Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(base::FormatRFC3339Nano(c.t), c.want);
  }
}

TEST(Time, FormatRFC3339CutsTheFraction) {
  struct Case {
    Time t;
    const char* want;
  };
  // Even .999999999 is dropped rather than rounded up, and at(0, -1) gives the second before the
  // epoch, so the cut goes toward the past, not toward zero.
  const Case cases[] = {
      {at(1704164645), "2024-01-02T03:04:05Z"},
      {at(1704164645, 999'999'999), "2024-01-02T03:04:05Z"},
      {at(1704164645, 1), "2024-01-02T03:04:05Z"},
      {at(0, -1), "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(base::FormatRFC3339(c.t), c.want);
  }
}

TEST(Time, ParseRFC3339) {
  struct Case {
    const char* in;
    Time want;
  };
  // An offset is subtracted to reach UTC: 05:04:05+02:00 is 03:04:05Z, and 00:30:00+01:00 on the
  // epoch's day is 1800 seconds before the epoch.
  const Case cases[] = {
      {"2024-01-02T03:04:05Z", at(1704164645)},
      {"2024-01-02T03:04:05.5Z", at(1704164645, 500'000'000)},
      {"2024-01-02T03:04:05.123456789Z", at(1704164645, 123'456'789)},
      {"2024-01-02T03:04:05.000000001Z", at(1704164645, 1)},
      {"2024-01-02T03:04:05.1234567891Z", at(1704164645, 123'456'789)},  // cut to nanoseconds
      {"2024-01-02T05:04:05+02:00", at(1704164645)},
      {"2024-01-01T21:34:05-05:30", at(1704164645)},
      {"2024-01-02T03:04:05+00:00", at(1704164645)},
      {"2024-01-02T03:04:05.25-00:00", at(1704164645, 250'000'000)},
      {"2024-02-29T00:00:00Z", at(1709164800)},
      {"1970-01-01T00:00:00Z", at(0)},
      {"1969-12-31T23:59:59.999999999Z", at(0, -1)},
      {"1970-01-01T00:30:00+01:00", at(-1800)},
      {"2262-04-11T23:47:16.854775807Z", Time::max()},  // the last representable instant
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = base::ParseRFC3339(c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Time, ParseRFC3339Rejects) {
  // The parser is strict: upper-case T and Z only, two-digit fields and a four-digit year, real
  // calendar dates with leap years (2024 has 29 February, 2023 not), no hour 24 or second 60, a
  // colon in the offset, no blanks or text around, and nothing beyond Time's range by even a
  // nanosecond.
  const char* cases[] = {
      "",
      "2024-01-02",
      "2024-01-02T03:04:05",          // no zone
      "2024-01-02 03:04:05Z",         // blank instead of T
      "2024-01-02t03:04:05Z",
      "2024-01-02T03:04:05z",
      "2024-1-02T03:04:05Z",
      "24-01-02T03:04:05Z",
      "2024-13-01T00:00:00Z",
      "2024-00-01T00:00:00Z",
      "2024-02-30T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "2024-01-00T00:00:00Z",
      "2024-01-02T24:00:00Z",
      "2024-01-02T23:60:00Z",
      "2024-01-02T23:59:60Z",
      "2024-01-02T03:04:05.Z",        // fraction without digits
      "2024-01-02T03:04:05+0200",
      "2024-01-02T03:04:05+02",
      "2024-01-02T03:04:05+24:00",
      "2024-01-02T03:04:05+02:60",
      "2024-01-02T03:04:05Zjunk",
      "2024-01-02T03:04:05Z ",
      " 2024-01-02T03:04:05Z",
      "2024-01-02T03:04:05.5.5Z",
      "9999-12-31T23:59:59Z",         // beyond the nanosecond range
      "2262-04-11T23:47:16.854775808Z",
      "1677-09-21T00:12:43Z",
  };
  for (const char* in : cases) {
    SCOPED_TRACE(in);
    auto got = base::ParseRFC3339(in);
    ASSERT_FALSE(got);
    // rfind from position 0 is a prefix test: every rejection message must begin with parsing time
    // followed by a double quote.
    EXPECT_EQ(got.error().message().rfind("parsing time \"", 0), 0u) << got.error().message();
  }
}

TEST(Time, FormatAndParseRoundTrip) {
  // Each string is already in the formatter's own form, trimmed fraction included, so parsing and
  // formatting gives it back unchanged.
  const char* cases[] = {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05.1Z", "2001-09-09T01:46:40.987654321Z",
                         "1999-12-31T23:59:59.00001Z", "2262-04-11T23:47:16Z"};
  for (const char* in : cases) {
    auto t = base::ParseRFC3339(in);
    ASSERT_TRUE(t) << in;
    EXPECT_EQ(base::FormatRFC3339Nano(*t), in);
  }
  Time now = base::Now();
  // The current time must come back exactly, nanoseconds included, so FormatRFC3339Nano may not
  // lose any digit of Now.
  auto back = base::ParseRFC3339(base::FormatRFC3339Nano(now));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, now);
  EXPECT_GT(base::UnixSeconds(now), 1'577'836'800);  // after 2020: the clock is the wall clock
}

TEST(Time, UnixSeconds) {
  struct Case {
    Time t;
    int64_t want;
  };
  const Case cases[] = {
      {at(0), 0},
      {at(1704164645, 999'999'999), 1704164645},
      {at(0, -1), -1},  // floor, not truncation toward zero
      {at(-5, 1), -5},
  };
  // at(-5, 1) is -4.999999999 s; flooring gives -5, where truncation would give -4.
  for (const auto& c : cases) EXPECT_EQ(base::UnixSeconds(c.t), c.want);

  EXPECT_EQ(base::FormatRFC3339(base::FromUnixSeconds(1700000000)), "2023-11-14T22:13:20Z");
  EXPECT_EQ(base::UnixSeconds(base::FromUnixSeconds(-42)), -42);
  // Far-off claims saturate instead of wrapping round to the past.
  EXPECT_EQ(base::FromUnixSeconds(INT64_MAX), Time::max());
  EXPECT_EQ(base::FromUnixSeconds(INT64_MIN), Time::min());
  // 100'000'000'000 seconds lies past Time::max; saturation keeps it later than a present-day time
  // instead of wrapping to a negative count.
  EXPECT_GT(base::FromUnixSeconds(100'000'000'000), base::FromUnixSeconds(1700000000));
}

}  // namespace
