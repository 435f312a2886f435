/*
 * Sends one HTTP request through libcurl's easy interface and returns the final response's status,
 * reason, headers and body, with the body optionally cut at a caller's limit. HttpClient::Do
 * builds a fresh handle for each call and points two callbacks at one Transfer. onHeader parses
 * status lines and "Name: value" lines, starting over at each new status line so that only the
 * last response survives. onBody appends the body until maxBody. Errors name the method and the
 * URL with any password masked, and libcurl's global setup runs once before the first handle is
 * made.
 */
#include "base/httpclient.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "base/ascii.hpp"

namespace base {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Spaces and tabs go from both ends, and CR and LF also from the end, because header lines arrive
// with their line ending: "  text/html\r\n" becomes "text/html".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// State shared with the libcurl callbacks of one transfer.
struct Transfer {
  HttpResponse resp;
  // Do always overwrites this with the caller's limit.
  size_t maxBody = SIZE_MAX;
  bool cut = false;  // the write callback stopped the transfer at the limit
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a redirect, an interim 1xx reply or a
    // proxy's CONNECT reply): only the final one is kept.
    t->resp.headers.clear();
    t->resp.reason.clear();
    t->resp.status = 0;
    // "HTTP/1.1 404 Not Found\r\n" yields the code "404" and the reason "Not Found". "HTTP/2 200"
    // has no second space, so its reason stays empty and Do fills it from StatusText later.
    std::string_view rest = trim(line);
    size_t sp = rest.find(' ');
    if (sp != std::string_view::npos) {
      rest = rest.substr(sp + 1);
      size_t sp2 = rest.find(' ');
      std::string_view code = sp2 == std::string_view::npos ? rest : rest.substr(0, sp2);
      int status = 0;
      // Digits are read only up to the first non-digit, so a malformed code yields its leading
      // digits, or 0 if it has none.
      for (char c : code) {
        if (c < '0' || c > '9') break;
        status = status * 10 + (c - '0');
      }
      t->resp.status = status;
      if (sp2 != std::string_view::npos) t->resp.reason = std::string(trim(rest.substr(sp2 + 1)));
    }
    return len;
  }
  // The blank line that ends a header block, and any line with no name before a colon, are
  // skipped. Repeated names are all kept, in the order they arrive.
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // The body never grows past maxBody, so this subtraction cannot wrap. With maxBody 10, 8 bytes
  // held and a 5-byte chunk, 2 bytes are kept and the transfer stops.
  size_t room = t->maxBody - t->resp.body.size();
  if (len > room) {
    t->resp.body.append(data, room);
    t->cut = true;
    // curl_easy_perform then returns CURLE_WRITE_ERROR, which Do accepts as success because cut is
    // set.
    return CURL_WRITEFUNC_ERROR;  // stops the transfer
  }
  t->resp.body.append(data, len);
  return len;
}

// "GET" -> "Get", as request errors name the operation.
std::string opName(std::string_view method) {
  // Only ASCII upper-case letters after the first character are lowered, so "DELETE" becomes
  // "Delete".
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] + 32);
  }
  return op;
}

std::string lowerScheme(std::string_view url) {
  // A URL without "://" gives an empty scheme, so it never counts as plain HTTP for the proxy
  // check.
  size_t p = url.find("://");
  std::string s(url.substr(0, p == std::string_view::npos ? 0 : p));
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

// The URL for error messages, with the password of any user information
// replaced by "xxxxx" so that credentials never reach a log or a terminal.
std::string redactedURL(std::string_view url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.rfind('@', end);
  if (at == std::string_view::npos || at < start) return std::string(url);
  size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "xxxxx" + std::string(url.substr(at));
}

const char* envNonEmpty(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one are treated alike.
  return v && *v ? v : nullptr;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// The first header whose name matches regardless of ASCII case wins. A missing header and an empty
// value both give "".
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return "";
}

// A code missing from the table gives "", which leaves Do's reason empty.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

Result<HttpResponse> HttpClient::Do(const HttpRequest& req, size_t maxBody) const {
  globalInit();
  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  auto fail = [&](std::string_view msg) {
    return Fail(Error::New(fmt::format("{} \"{}\": {}", opName(req.method), redactedURL(req.url), msg)));
  };
  if (!h) return fail("cannot create a transfer handle");
  CURL* c = h.get();

  Transfer t;
  t.maxBody = maxBody;
  // libcurl writes a failure message here; when none is written, Do falls back to
  // curl_easy_strerror.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The timeout covers the whole transfer, redirects included.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Only HTTP(S), also for redirect targets: a reply must not steer the
  // client to file:// or any other scheme.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // TLS 1.2 or 1.3 only, whatever the library's own floor.
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  // libcurl reads http_proxy, HTTPS_PROXY/https_proxy, ALL_PROXY and NO_PROXY
  // itself, but deliberately ignores the upper-case HTTP_PROXY. Honour it for
  // plain-HTTP URLs when the lower-case form is not set; NO_PROXY still applies,
  // as libcurl consults it for an explicitly set proxy too.
  if (lowerScheme(req.url) == "http" && !envNonEmpty("http_proxy")) {
    if (const char* p = envNonEmpty("HTTP_PROXY")) curl_easy_setopt(c, CURLOPT_PROXY, p);
  }

  const std::string& m = req.method;
  bool hasBody = req.body.has_value();
  // A GET with a body takes the last branch, so the body is sent and "GET" is set as the custom
  // method.
  if (m == "GET" && !hasBody) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (hasBody || m == "POST" || m == "PUT" || m == "PATCH") {
      // This is an empty string when there is no body, so POST, PUT and PATCH always send a body,
      // possibly empty. The size is set before the copy so that libcurl copies exactly that many
      // bytes, zero bytes included.
      const std::string& b = hasBody ? *req.body : std::string();
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
      curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, b.c_str());
    }
    // POST is libcurl's default once post fields are set, so only other methods need naming.
    if (m != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  curl_slist* raw = nullptr;
  bool haveContentType = false;
  for (const auto& [k, v] : req.headers) {
    if (EqualFoldASCII(k, "Content-Type")) haveContentType = true;
    std::string line = v.empty() ? k + ";" : k + ": " + v;  // "Name;" sends an empty value
    raw = curl_slist_append(raw, line.c_str());
  }
  // No form content type of libcurl's own, and no "Expect: 100-continue" round trip.
  if (!haveContentType) raw = curl_slist_append(raw, "Content-Type:");
  raw = curl_slist_append(raw, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(c);
  // A body cut at the limit is a successful response that Do marks as truncated. Any other
  // failure, including a timeout, becomes an error.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.cut)) {
    return fail(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  long code = 0;
  // This is the code of the last response received, or 0 if none arrived, in which case the code
  // parsed by onHeader stands.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (code != 0) t.resp.status = static_cast<int>(code);
  if (t.resp.reason.empty()) t.resp.reason = std::string(StatusText(t.resp.status));
  t.resp.truncated = t.cut;
  return std::move(t.resp);
}

}  // namespace base
