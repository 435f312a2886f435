// A small HTTP/1.1 server on 127.0.0.1 that stands in for a remote peer in
// tests: each connection gets one request and one reply written by the
// handler, then the connection is closed.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

class LocalServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int fd = -1;  // the connection, for handlers that write their own reply
    // First value (case-insensitive), "" when absent.
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
  };
  // Returns the raw reply; an empty string closes the connection without one.
  using Handler = std::function<std::string(const Request&)>;

  explicit LocalServer(Handler h);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Requests read whole so far.
  int requests() const { return count_.load(); }
  // Their targets, in the order they arrived.
  std::vector<std::string> targets();
  // The requests themselves (without their connection), in the order they
  // arrived; each is recorded before its handler runs.
  std::vector<Request> received();

  // A raw reply with Content-Length and "Connection: close"; `extraHeaders`
  // are whole lines, each ending in "\r\n".
  static std::string Reply(int code, std::string_view reason, std::string_view body,
                           std::string_view extraHeaders = "");

 private:
  void acceptLoop();
  void serve(int c);

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<std::string> targets_;
  std::vector<Request> received_;
};

}  // namespace testing_support
