#include "base/log.hpp"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>

#include <unistd.h>

#include "base/ascii.hpp"
#include "base/quote.hpp"

namespace base {

namespace {

// The characters that reorder the text shown around them (Unicode's
// Bidi_Control: the marks ALM, LRM and RLM, the embeddings, overrides and
// isolates with their terminators): raw in a log line they make a terminal
// or viewer show the line's fields in another order than they were written.
bool isBidiControl(uint32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// The line and paragraph separators, which some viewers break a line at: raw,
// they would show one logged value as the start of a line of its own.
bool isLineSeparator(uint32_t cp) { return cp == 0x2028 || cp == 0x2029; }

}  // namespace

void appendEscaped(std::string& out, std::string_view s) {
  size_t i = 0, plain = 0;  // s[plain, i) is copied as it is
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      ++i;  // printable ASCII, the usual case
      continue;
    }
    uint32_t cp = c;
    size_t n = 1;
    if (c >= 0x80) {
      n = DecodeUTF8(s, i, cp);
      if (n > 0 && cp >= 0xA0 && !isBidiControl(cp) && !isLineSeparator(cp)) {
        i += n;  // any other non-ASCII character stays as it is
        continue;
      }
    }
    out.append(s.data() + plain, i - plain);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (n == 0) {
          // A byte of no valid UTF-8 sequence (a lone 0x9b is a control
          // sequence introducer to an 8-bit terminal).
          out += "\\x";
          AppendHex(out, c, 2);
          n = 1;
        } else if (cp >= 0x80) {
          out += "\\u";  // C1 control (U+0080 to U+009F) or bidi control
          AppendHex(out, cp, 4);
        } else {
          out += "\\x";  // C0 control or DEL
          AppendHex(out, cp, 2);
        }
    }
    i += n;
    plain = i;
  }
  out.append(s.data() + plain, s.size() - plain);
}

void LogLine(std::string_view message) {
  time_t now = ::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);

  // The whole line is assembled first so that it reaches the descriptor in
  // one write(2); concurrent writers to a pipe or an O_APPEND file then never
  // split each other's lines.
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // One event is one line, and what a client sent cannot act on the terminal
  // or the tool that shows it: every control character inside the message (a
  // decoded request path can carry any byte) is written as an escape.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  line.reserve(line.size() + message.size() + 1);
  appendEscaped(line, message);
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
