/*
 * Implements a loopback HTTP/1.1 server for tests. The constructor binds an ephemeral port and
 * starts an accept thread, which gives each connection a thread of its own. serve reads one
 * request, records it under the mutex, hands it to the handler, and writes back whatever text the
 * handler returns before closing. The destructor stops accepting and then joins every connection
 * thread, so it waits for each running handler to return.
 */
#include "support/local_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace testing_support {

std::string LocalServer::Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // name is copied into a std::string because a string_view need not end in a NUL, which
    // strcasecmp requires.
    if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
  }
  return "";
}

bool LocalServer::Request::HasHeader(std::string_view name) const {
  for (const auto& kv : headers) {
    if (strcasecmp(kv.first.c_str(), std::string(name).c_str()) == 0) return true;
  }
  return false;
}

LocalServer::LocalServer(Handler h) : handler_(std::move(h)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  // A failed bind or listen aborts the whole test process.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) std::abort();
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LocalServer::~LocalServer() {
  // stop_ ends acceptLoop within its 20 ms poll. The thread list is swapped out under the lock so
  // the joins happen without holding mu_, which serve itself locks.
  stop_ = true;
  acceptor_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard<std::mutex> l(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  ::close(fd_);
}

std::vector<std::string> LocalServer::targets() {
  std::lock_guard<std::mutex> l(mu_);
  return targets_;
}

std::vector<LocalServer::Request> LocalServer::received() {
  std::lock_guard<std::mutex> l(mu_);
  return received_;
}

std::string LocalServer::Reply(int code, std::string_view reason, std::string_view body,
                               std::string_view extraHeaders) {
  std::string r = "HTTP/1.1 " + std::to_string(code);
  if (!reason.empty()) r += " " + std::string(reason);
  r += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
  r += extraHeaders;
  r += "\r\n";
  r += body;
  return r;
}

void LocalServer::acceptLoop() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // Polling with a 20 ms timeout, rather than blocking in accept, lets the loop see stop_.
    if (::poll(&p, 1, 20) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::lock_guard<std::mutex> l(mu_);
    conns_.emplace_back([this, c] { serve(c); });
  }
}

void LocalServer::serve(int c) {
  std::string in;
  char buf[16384];
  size_t headerEnd = std::string::npos;
  while (headerEnd == std::string::npos) {
    pollfd p{c, POLLIN, 0};
    // Reads until the blank line that ends the headers; 5 s of silence, a close or an error drops
    // the connection without calling the handler.
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    headerEnd = in.find("\r\n\r\n");
  }
  if (headerEnd == std::string::npos) {
    ::close(c);
    return;
  }
  Request req;
  req.fd = c;
  std::string head = in.substr(0, headerEnd);
  size_t eol = head.find("\r\n");
  std::string first = head.substr(0, eol);
  // Method and target are split on the first and last spaces of the request line, so "GET /v2/
  // HTTP/1.1" gives the target "/v2/".
  size_t s1 = first.find(' '), s2 = first.rfind(' ');
  req.method = first.substr(0, s1);
  req.target = first.substr(s1 + 1, s2 - s1 - 1);
  size_t pos = eol == std::string::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      req.headers.emplace_back(line.substr(0, colon), v);
    }
    pos = e + 2;
  }
  req.body = in.substr(headerEnd + 4);
  size_t want = 0;
  // Only a Content-Length body is waited for; with chunked or unmarked bodies, the handler sees
  // just what arrived with the headers.
  if (std::string cl = req.Header("Content-Length"); !cl.empty()) want = std::stoul(cl);
  while (req.body.size() < want) {
    pollfd p{c, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.body.append(buf, static_cast<size_t>(n));
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    targets_.push_back(req.target);
    received_.push_back(req);
    // The recorded copy gets fd -1, so received() does not hand out a connection that serve
    // closes.
    received_.back().fd = -1;
  }
  ++count_;
  // The handler runs outside the lock and may write to req.fd itself; an empty reply sends
  // nothing, and shutdown followed by close then ends the connection.
  std::string out = handler_(req);
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(c, SHUT_WR);
  ::close(c);
}

}  // namespace testing_support
