// Whether replies that nobody reads can hold the server, and whether a slow
// reader is left alone: starts each given server binary on a fresh data
// directory (an owner and one blob stored first), all at once, and against
// each at the same time
//  1. opens N connections that pipeline health requests until the server
//     stops reading them, and then never read a reply; reports when the
//     server closed each, counted from the last time a reply byte arrived
//     (the server's last progress), waiting at most CAP seconds;
//  2. downloads the blob over one connection read slowly but steadily, in
//     equal steps every 100 ms for SLOW seconds; reports whether it arrived
//     whole;
// then reports the server's threads and descriptors once the connections
// are gone.
//
// usage: stalled_replies_bench [-n N] [-c CAP] [-s SLOW] BINARY...
//   defaults: -n 10 -c 150 -s 80
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "loopback.hpp"

#include "store/blobs.hpp"
#include "store/store.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kReceiveBuffer = 64 * 1024;
constexpr size_t kBlobSize = size_t(32) << 20;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool healthy(int port) {
  int fd = connectLoopback(port);
  if (fd < 0) return false;
  const char req[] = "GET /_mgmt/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  char buf[64] = {};
  bool ok = ::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) == sizeof req - 1 &&
            ::recv(fd, buf, sizeof buf - 1, 0) > 12 && std::strncmp(buf, "HTTP/1.1 200", 12) == 0;
  ::close(fd);
  return ok;
}

int countDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

std::string sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out = "sha256:";
  char hex[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", md[i]);
    out += hex;
  }
  return out;
}

struct Server {
  std::string bin, dir;
  pid_t pid = -1;
  int port = 0;
  std::string digest;
  // results
  std::vector<double> closedAfter;  // seconds from the last progress to the close; -1: still open at the cap
  size_t slowGot = 0, slowWant = 0;
  double slowTook = 0;
  bool slowCut = false;
};

bool start(Server& s, int index) {
  char dir[] = "/tmp/stalled-replies-XXXXXX";
  if (!::mkdtemp(dir)) return false;
  s.dir = dir;
  auto st = store::New(s.dir + "/data");
  if (!st || !(*st)->CreateOwner("alice", "pw-alice", std::nullopt)) return false;
  std::string blob(kBlobSize, '\0');
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7 + i / 4096);
  auto id = (*st)->StartUpload();
  store::StringReader r(blob);
  if (!id || !(*st)->AppendUpload(*id, r)) return false;
  s.digest = sha256(blob);
  if ((*st)->FinalizeUpload(*id, s.digest)) return false;
  s.port = 20000 + static_cast<int>((::getpid() * 7 + index * 101) % 20000);
  s.pid = ::fork();
  if (s.pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    std::string data = "USER_DATA_DIR=" + s.dir + "/data";
    std::string addr = "REGISTRY_ADDR=127.0.0.1:" + std::to_string(s.port);
    char* env[] = {data.data(), addr.data(), nullptr};
    char* args[] = {s.bin.data(), nullptr};
    ::execve(s.bin.c_str(), args, env);
    _exit(127);
  }
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (healthy(s.port)) return true;
  }
  return false;
}

// Pipelines health requests until the server stops taking them for 500 ms.
void pipeline(int fd) {
  std::string burst;
  for (int i = 0; i < 64; ++i) burst += "GET /_mgmt/health HTTP/1.1\r\nHost: x\r\n\r\n";
  size_t off = 0, sent = 0;
  auto last = Clock::now();
  while (sent < (size_t(64) << 20) && since(last) < 0.5) {
    ssize_t n = ::send(fd, burst.data() + off, burst.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      off = (off + static_cast<size_t>(n)) % burst.size();
      last = Clock::now();
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 50);
    } else {
      break;
    }
  }
}

// Connections that never read: when the server closes each, from the last
// growth of its unread replies.
void neverRead(Server& s, int conns, int capSeconds) {
  std::vector<int> fds;
  for (int i = 0; i < conns; ++i) {
    int fd = connectLoopback(s.port, kReceiveBuffer);
    if (fd < 0) break;
    pipeline(fd);
    fds.push_back(fd);
  }
  std::vector<int> queued(fds.size(), 0);
  std::vector<Clock::time_point> progress(fds.size(), Clock::now());
  s.closedAfter.assign(fds.size(), -1);
  auto cap = Clock::now() + std::chrono::seconds(capSeconds);
  size_t open = fds.size();
  while (open > 0 && Clock::now() < cap) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (s.closedAfter[i] >= 0) continue;
      int q = 0;
      ::ioctl(fds[i], FIONREAD, &q);
      if (q != queued[i]) {
        queued[i] = q;
        progress[i] = Clock::now();
      }
      pollfd p{fds[i], POLLRDHUP, 0};
      if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        s.closedAfter[i] = since(progress[i]);
        --open;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (int fd : fds) ::close(fd);
}

// One download read in equal steps every 100 ms over `seconds`.
void slowRead(Server& s, int seconds) {
  int fd = connectLoopback(s.port, kReceiveBuffer);
  if (fd < 0) return;
  std::string auth = "Authorization: Basic YWxpY2U6cHctYWxpY2U=\r\n";  // alice:pw-alice
  std::string req = "GET /v2/alice/app/blobs/" + s.digest + " HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  size_t step = kBlobSize / (static_cast<size_t>(seconds) * 10) + 1;
  std::string buf(step, '\0');
  auto begin = Clock::now();
  size_t header = 0;
  std::string head;
  s.slowWant = kBlobSize;
  while (s.slowGot < s.slowWant && since(begin) < seconds * 2 + 30) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    size_t want = header == 0 ? 4096 : std::min(step, s.slowWant - s.slowGot);
    ssize_t n = 0;
    while (static_cast<size_t>(n) < want) {  // one step, in as many receives as it takes
      ssize_t k = ::recv(fd, buf.data() + n, want - static_cast<size_t>(n), MSG_DONTWAIT);
      if (k <= 0) {
        if (k == 0 || errno != EAGAIN) s.slowCut = true;
        break;
      }
      n += k;
    }
    if (s.slowCut) break;
    if (n == 0) continue;
    if (header == 0) {
      head.append(buf.data(), static_cast<size_t>(n));
      size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      header = end + 4;
      s.slowGot = head.size() - header;
    } else {
      s.slowGot += static_cast<size_t>(n);
    }
  }
  s.slowTook = since(begin);
  ::close(fd);
}

void report(const Server& s) {
  std::vector<double> closed;
  for (double t : s.closedAfter) {
    if (t >= 0) closed.push_back(t);
  }
  std::sort(closed.begin(), closed.end());
  std::printf("%s\n", s.bin.c_str());
  std::printf("  never-reading connections closed: %zu of %zu", closed.size(), s.closedAfter.size());
  if (!closed.empty()) {
    std::printf(", %.1f s to %.1f s after the last progress (median %.1f s)", closed.front(), closed.back(),
                closed[closed.size() / 2]);
  }
  std::printf("\n  slow download: %zu of %zu bytes in %.1f s, %s\n", s.slowGot, s.slowWant, s.slowTook,
              s.slowCut ? "CUT" : (s.slowGot == s.slowWant ? "whole" : "unfinished"));
  std::string proc = "/proc/" + std::to_string(s.pid);
  std::ifstream in(proc + "/status");
  std::string line, threads, rss;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) threads = line.substr(8);
    if (line.rfind("VmRSS:", 0) == 0) rss = line.substr(6);
  }
  std::printf("  afterwards: threads%s, descriptors %d, RSS%s\n", threads.c_str(), countDir(proc + "/fd"),
              rss.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int conns = 10, cap = 150, slow = 80;
  std::vector<Server> servers;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "-n" || a == "-c" || a == "-s") && i + 1 < argc) {
      int v = std::atoi(argv[++i]);
      (a == "-n" ? conns : a == "-c" ? cap : slow) = v;
    } else {
      servers.push_back(Server{a});
    }
  }
  if (servers.empty()) {
    std::fprintf(stderr, "usage: stalled_replies_bench [-n N] [-c CAP] [-s SLOW] BINARY...\n");
    return 2;
  }
  for (size_t i = 0; i < servers.size(); ++i) {
    if (!start(servers[i], static_cast<int>(i))) {
      std::fprintf(stderr, "%s did not start\n", servers[i].bin.c_str());
      return 1;
    }
  }
  std::vector<std::thread> runs;
  for (auto& s : servers) {
    runs.emplace_back([&s, conns, cap] { neverRead(s, conns, cap); });
    runs.emplace_back([&s, slow] { slowRead(s, slow); });
  }
  for (auto& t : runs) t.join();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (const auto& s : servers) report(s);
  for (auto& s : servers) {
    ::kill(s.pid, SIGKILL);
    ::waitpid(s.pid, nullptr, 0);
    std::string rm = "rm -rf " + s.dir;
    if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", s.dir.c_str());
  }
  return 0;
}
