// %q quoting: the text in double quotes with backslash escapes for double
// quotes, backslashes and control or non-printable characters (\a \b \f \n \r
// \t \v, \xNN for other bytes below 0x20, 0x7f and invalid UTF-8, \uNNNN or
// \UNNNNNNNN for non-printable code points). Printable UTF-8 stays as is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

std::string Quote(std::string_view s);

// Decodes one UTF-8 sequence at s[i] (i < s.size()) into cp; returns its
// length, or 0 when the bytes there are not a valid, shortest-form encoding
// of a scalar value.
size_t DecodeUTF8(std::string_view s, size_t i, uint32_t& cp);

}  // namespace base
