// %q quoting: the text in double quotes with backslash escapes for double
// quotes, backslashes and control or non-printable characters (\a \b \f \n \r
// \t \v, \xNN for other bytes below 0x20, 0x7f and invalid UTF-8, \uNNNN or
// \UNNNNNNNN for non-printable code points). Printable UTF-8 stays as is.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string Quote(std::string_view s);

}  // namespace base
