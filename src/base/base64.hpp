// Base64 in the two forms the system speaks: unpadded URL-safe (JWT segments)
// and the standard alphabet with padding (HTTP Basic credentials).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

std::string Base64URLEncode(std::string_view bytes);
// Strict: refuses "=", characters outside the URL-safe alphabet and a length
// of 1 mod 4. The error text names the first offending input byte offset:
// "illegal base64 data at input byte N".
Result<std::string> Base64URLDecode(std::string_view text);

std::string Base64StdEncode(std::string_view bytes);
// Standard alphabet, padding required (length a multiple of 4).
Result<std::string> Base64StdDecode(std::string_view text);

}  // namespace base
