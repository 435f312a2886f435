// The standard logger: one line per event on standard error, prefixed with
// the local date and time "YYYY/MM/DD HH:MM:SS " and ending in one newline
// (added when the message lacks it). Each line is written with one write(2)
// so lines of concurrent requests never interleave. Control characters in a
// message, bidirectional-text controls included, never reach the output raw
// (see appendEscaped).
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace base {

void LogLine(std::string_view message);

// Appends s to out with every control character escaped: line feed,
// carriage return and tab as \n, \r and \t; the other C0 controls and DEL
// as \xHH; the C1 controls (U+0080 to U+009F, UTF-8 encoded) as \u00HH; the
// bidirectional-text controls (U+061C, U+200E, U+200F, U+202A to U+202E,
// U+2066 to U+2069) as \uHHHH; a byte that belongs to no valid UTF-8
// sequence as \xHH (H: a lower-case hex digit). Everything else, other valid
// UTF-8 above U+009F included, is copied unchanged; text without control
// characters is copied whole.
void appendEscaped(std::string& out, std::string_view s);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace base
