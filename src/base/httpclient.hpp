// Outgoing HTTP(S) over libcurl: a total time-out per request, up to 10
// redirects, the proxy variables (HTTP_PROXY, HTTPS_PROXY, NO_PROXY) honoured,
// TLS verified against the system trust store.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace base {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent when present
};

struct HttpResponse {
  int status = 0;
  std::string reason;  // reason phrase of the final response ("Not Found")
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool truncated = false;  // the body was longer than the limit and was cut
  // First value of a header, compared without regard to case; "" when absent.
  std::string Header(std::string_view name) const;
};

// The standard reason phrase of a status code ("Not Found"), "" when unknown.
// Used when a reply's status line carries none (HTTP/2 has no reason phrase).
std::string_view StatusText(int code);

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  // Performs the request. `maxBody` bounds how much of the reply body is kept;
  // reading stops once it is exceeded and the response is marked truncated.
  // Transport failures (DNS, connect, TLS, time-out, too many redirects) are errors.
  Result<HttpResponse> Do(const HttpRequest& req, size_t maxBody = SIZE_MAX) const;

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace base
