// The standard logger: one line per event on standard error, prefixed with
// the local date and time "YYYY/MM/DD HH:MM:SS " and ending in one newline
// (added when the message lacks it). Each line is written with one write(2)
// so lines of concurrent requests never interleave.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace base {

void LogLine(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace base
