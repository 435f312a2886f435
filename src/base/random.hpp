// Cryptographically random bytes and identifiers (OpenSSL RAND_bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace base {

Error RandomBytes(void* buf, size_t n);
// 16 random bytes as 32 lowercase hexadecimal characters.
Result<std::string> RandomHexID();
// A random unsigned 32-bit number (for temporary file names).
uint32_t RandomU32();

std::string HexEncode(std::string_view bytes);

}  // namespace base
