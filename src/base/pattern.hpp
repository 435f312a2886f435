// Shell-style pattern matching over "/"-separated names:
//   *      any run of characters other than "/"
//   ?      one character other than "/"
//   [...]  one character of a class: ranges "a-z", negation "^", escapes "\x";
//          a class may match "/"
//   \x     the character x
// A malformed pattern (unclosed or empty class, a range without its end,
// a trailing lone backslash) is an error.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace base {

// The error every malformed pattern reports: "syntax error in pattern".
extern const Error ErrBadPattern;

Result<bool> PatternMatch(std::string_view pattern, std::string_view name);

}  // namespace base
