#include "base/log.hpp"

#include <cerrno>
#include <ctime>
#include <string>

#include <unistd.h>

namespace base {

void LogLine(std::string_view message) {
  time_t now = ::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);

  // The whole line is assembled first so that it reaches the descriptor in
  // one write(2); concurrent writers to a pipe or an O_APPEND file then never
  // split each other's lines.
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // One event is one line: a line break inside the message (a decoded request
  // path can carry one) is written as an escape, so no caller-supplied text
  // can start a line that looks like an event of its own.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  for (char c : message) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line.push_back(c);
    }
  }
  line.push_back('\n');

  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace base
