// What connections that never finish a request cost the server, and whether
// it lets them go: starts the server binary on a fresh data directory, then
//  1. opens N connections that each send an unfinished header of S bytes
//     (the largest the server takes without refusing it) and measures the
//     server's RSS and threads while they are held;
//  2. closes them, opens M connections that send nothing, measures again,
//     and waits (bounded) for the server to close them after its header
//     time-out, then measures RSS once more.
//
// usage: idle_conns_bench [binary] [N] [S] [M] [wait-seconds]
//   defaults: build/lodestow 400 65535 5000 90
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback.hpp"

namespace {

long status(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  }
  return -1;
}

bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool healthy(int port) {
  int fd = connectLoopback(port);
  if (fd < 0) return false;
  bool ok = sendAll(fd, "GET /_mgmt/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  char buf[64] = {};
  ok = ok && ::recv(fd, buf, sizeof buf - 1, 0) > 12 && std::strncmp(buf, "HTTP/1.1 200", 12) == 0;
  ::close(fd);
  return ok;
}

void report(const char* what, pid_t pid, long restKiB) {
  long rss = status(pid, "VmRSS");
  std::printf("%-44s RSS %7.1f MiB (%+7.1f MiB)  threads %ld\n", what, rss / 1024.0, (rss - restKiB) / 1024.0,
              status(pid, "Threads"));
  std::fflush(stdout);
}

// Connections of `fds` that the server has closed (bounded wait of `ms` per call).
size_t closedBy(std::vector<int>& fds, int ms) {
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back({fd, POLLIN, 0});
  ::poll(p.data(), p.size(), ms);
  size_t closed = 0;
  for (auto& x : p) {
    if (x.revents != 0) {
      char buf[256];
      if (::recv(x.fd, buf, sizeof buf, MSG_DONTWAIT) <= 0 || (x.revents & (POLLHUP | POLLERR))) ++closed;
    }
  }
  return closed;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = argc > 1 ? argv[1] : "build/lodestow";
  int conns = argc > 2 ? std::atoi(argv[2]) : 400;
  size_t size = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 65535;
  int idle = argc > 4 ? std::atoi(argv[4]) : 5000;
  int waitSeconds = argc > 5 ? std::atoi(argv[5]) : 90;

  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);

  char dir[] = "/tmp/idle-conns-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  int port = 20000 + static_cast<int>(::getpid() % 20000);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    std::string data = std::string("USER_DATA_DIR=") + dir + "/data";
    std::string addr = "REGISTRY_ADDR=127.0.0.1:" + std::to_string(port);
    char* env[] = {data.data(), addr.data(), nullptr};
    char* args[] = {bin.data(), nullptr};
    ::execve(bin.c_str(), args, env);
    _exit(127);
  }
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    up = healthy(port);
  }
  if (!up) {
    std::fprintf(stderr, "server did not start\n");
    ::kill(pid, SIGKILL);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long rest = status(pid, "VmRSS");
  report("resting", pid, rest);

  // 1. Unfinished headers of `size` bytes (no empty line at the end).
  std::string head = "GET /_mgmt/health HTTP/1.1\r\nHost: x\r\n";
  while (head.size() < size) {
    size_t take = std::min<size_t>(size - head.size(), 8192);
    if (take < 8) {
      head.append(take, 'p');  // lengthens the last value
      break;
    }
    head += "X-P: " + std::string(take - 7, 'p') + "\r\n";
  }
  head.resize(size);
  std::vector<int> held;
  for (int i = 0; i < conns; ++i) {
    int fd = connectLoopback(port);
    if (fd < 0 || !sendAll(fd, head)) {
      std::fprintf(stderr, "connection %d failed\n", i);
      if (fd >= 0) ::close(fd);
      break;
    }
    held.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::string what = std::to_string(held.size()) + " unfinished headers of " + std::to_string(size) + " B";
  report(what.c_str(), pid, rest);
  size_t answered = closedBy(held, 0);
  std::printf("  of which already closed by the server: %zu\n", answered);
  for (int fd : held) ::close(fd);
  held.clear();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  report("after closing them", pid, rest);

  // 2. Idle connections.
  for (int i = 0; i < idle; ++i) {
    int fd = connectLoopback(port);
    if (fd < 0) {
      std::fprintf(stderr, "idle connection %d failed\n", i);
      break;
    }
    held.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  what = std::to_string(held.size()) + " idle connections";
  report(what.c_str(), pid, rest);
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::seconds(waitSeconds);
  std::vector<int> open = held;
  while (!open.empty() && std::chrono::steady_clock::now() < deadline) {
    std::vector<int> still;
    for (size_t i = 0; i < open.size(); i += 1000) {
      std::vector<int> part(open.begin() + i, open.begin() + std::min(open.size(), i + 1000));
      std::vector<pollfd> p;
      for (int fd : part) p.push_back({fd, POLLIN, 0});
      ::poll(p.data(), p.size(), 0);
      for (auto& x : p) {
        if (x.revents == 0) still.push_back(x.fd);
      }
    }
    open.swap(still);
    if (!open.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("  closed by the server: %zu of %zu (after %.0f s)\n", held.size() - open.size(), held.size(), took);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  report("after the time-out", pid, rest);
  for (int fd : held) ::close(fd);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::string rm = std::string("rm -rf ") + dir;
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
