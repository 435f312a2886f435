/*
 * Fills buffers from OpenSSL's RAND_bytes and builds on it a hex identifier and a 32-bit number.
 * RandomHexID passes a failure back as an error, while RandomU32 logs it and aborts the process.
 */
#include "base/random.hpp"

#include "base/ascii.hpp"

#include <climits>
#include <cstdlib>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "base/log.hpp"

namespace base {

Error RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // RAND_bytes takes an int count, so a larger request is served in pieces of at most INT_MAX
    // bytes.
    int chunk = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) {
      unsigned long code = ERR_get_error();
      char text[256] = "unknown failure";
      // ERR_get_error gives 0 when OpenSSL queued no reason, and the text then stays "unknown
      // failure".
      if (code != 0) ERR_error_string_n(code, text, sizeof text);
      return Errorf("read random bytes: {}", text);
    }
    p += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return {};
}

Result<std::string> RandomHexID() {
  unsigned char b[16];
  if (Error err = RandomBytes(b, sizeof b)) return Fail(err);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

uint32_t RandomU32() {
  uint32_t v = 0;
  if (Error err = RandomBytes(&v, sizeof v)) {
    // Callers rely on these numbers being unpredictable; without a working
    // random source the process cannot keep that promise.
    LogLine("random source failed: " + err.message());
    std::abort();
  }
  return v;
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Each byte becomes two hex digits, so the output is twice the input's length.
  for (char c : bytes) AppendHex(out, static_cast<unsigned char>(c), 2);
  return out;
}

}  // namespace base
