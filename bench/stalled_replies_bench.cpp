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
//  3. sends three upload bodies that stop coming (an "Expect: 100-continue"
//     never followed by its body, half of a declared length, a chunked body
//     cut inside a chunk); reports when the server closed each, counted from
//     the last byte sent, waiting at most CAP seconds; and beside them one
//     body trickled at 1 KiB/s for TRICKLE seconds; reports whether it was
//     accepted whole;
//  4. downloads the blob over connections each read at a steady rate (bytes
//     per second, from 0.5 up) for at most RATESECS seconds, with the
//     loopback's own segment size and with an Ethernet-size one (TCP_MAXSEG
//     1448 set before connecting); reports which the server cut and when;
// then reports the server's threads and descriptors once the connections
// are gone. Clients use the kernel's default socket buffers except where
// said.
//
// usage: stalled_replies_bench [-n N] [-c CAP] [-s SLOW] [-t TRICKLE] [-r RATESECS] BINARY...
//   defaults: -n 10 -c 150 -s 80 -t 90 -r 150 (0 skips a part)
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
  std::vector<std::pair<const char*, double>> bodyClosed;  // shape, seconds from its last byte; -1: open at the cap
  std::string trickle;                                      // how the trickled body ended
  struct Rate {
    const char* segment;
    double bytesPerSecond;
    double cutAt = -1;  // seconds from the start; -1: never cut
    size_t got = 0;
  };
  std::vector<Rate> rates;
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

const char* kAuth = "Authorization: Basic YWxpY2U6cHctYWxpY2U=\r\n";  // alice:pw-alice

// Starts an upload; its path ("/v2/alice/app/blobs/uploads/<id>"), "" on failure.
std::string startUpload(int port) {
  int fd = connectLoopback(port);
  if (fd < 0) return "";
  std::string req = std::string("POST /v2/alice/app/blobs/uploads/ HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n") +
                    kAuth + "Connection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 10000) == 1) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t at = got.find("\r\nLocation: ");
  if (at == std::string::npos) return "";
  at += 12;
  return got.substr(at, got.find("\r\n", at) - at);
}

// Waits (bounded by `until`) for the server to close `fd`; seconds from
// `from`, -1 when still open.
double waitClose(int fd, Clock::time_point from, Clock::time_point until) {
  char buf[4096];
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 200) == 1) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) return since(from);
    }
  }
  return -1;
}

// Request bodies that stop coming, and one that trickles.
void stalledBodies(Server& s, int capSeconds, int trickleSeconds) {
  struct Shape {
    const char* name;
    std::string header, body;
  } shapes[] = {
      {"100-continue, no body", "Content-Length: 1000\r\nExpect: 100-continue\r\n", ""},
      {"half of Content-Length", "Content-Length: 1000\r\n", std::string(500, 'a')},
      {"chunked, cut mid-chunk", "Transfer-Encoding: chunked\r\n", "3e8\r\n" + std::string(500, 'a')},
  };
  std::vector<std::thread> runs;
  s.bodyClosed.assign(std::size(shapes), {nullptr, -1});
  for (size_t i = 0; i < std::size(shapes); ++i) {
    runs.emplace_back([&s, &shapes, i, capSeconds] {
      s.bodyClosed[i].first = shapes[i].name;
      std::string path = startUpload(s.port);
      int fd = connectLoopback(s.port);
      if (path.empty() || fd < 0) return;
      std::string req = "PATCH " + path + " HTTP/1.1\r\nHost: x\r\n" + kAuth + shapes[i].header + "\r\n" + shapes[i].body;
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      auto last = Clock::now();
      s.bodyClosed[i].second = waitClose(fd, last, last + std::chrono::seconds(capSeconds));
      ::close(fd);
    });
  }
  if (trickleSeconds > 0) {
    runs.emplace_back([&s, trickleSeconds] {
      std::string path = startUpload(s.port);
      int fd = connectLoopback(s.port);
      if (path.empty() || fd < 0) {
        s.trickle = "could not start";
        return;
      }
      size_t total = static_cast<size_t>(trickleSeconds) * 1024;
      std::string req = "PATCH " + path + " HTTP/1.1\r\nHost: x\r\n" + kAuth +
                        "Content-Length: " + std::to_string(total) + "\r\nConnection: close\r\n\r\n";
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      std::string piece(128, 'b');  // 1 KiB/s in eighths of a second
      auto begin = Clock::now();
      for (size_t sent = 0; sent < total; sent += piece.size()) {
        std::this_thread::sleep_until(begin + std::chrono::milliseconds(125 * (sent / piece.size() + 1)));
        if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) {
          s.trickle = "CUT after " + std::to_string(sent) + " bytes";
          ::close(fd);
          return;
        }
      }
      char buf[256] = {};
      pollfd p{fd, POLLIN, 0};
      ssize_t n = ::poll(&p, 1, 10000) == 1 ? ::recv(fd, buf, sizeof buf - 1, 0) : -1;
      std::string reply = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
      char line[128];
      std::snprintf(line, sizeof line, "%zu bytes over %.1f s, ", total, since(begin));
      s.trickle = line + (reply.rfind("HTTP/1.1 202", 0) == 0 ? std::string("accepted whole (202)")
                                                               : "REFUSED: " + reply.substr(0, reply.find('\r')));
      ::close(fd);
    });
  }
  for (auto& t : runs) t.join();
}

// Whether the server's end of the connection from local port `clientPort`
// to `serverPort` is still established. A slow reader cannot see the cut
// itself: the server's FIN waits behind the reply bytes it has not read.
bool serverEstablished(int serverPort, int clientPort) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char want[32];
  std::snprintf(want, sizeof want, ":%04X %08X:%04X 01 ", serverPort, 0x0100007F, clientPort);
  while (std::getline(in, line)) {
    if (line.find(want) != std::string::npos) return true;
  }
  return false;
}

// A blob download read at a steady rate; when the server cut it.
void rateRead(Server& s, Server::Rate& r, int mss, int seconds) {
  int fd = connectLoopback(s.port, 0, mss);
  if (fd < 0) return;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  int clientPort = ntohs(local.sin_port);
  std::string req = "GET /v2/alice/app/blobs/" + s.digest + " HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  // Steps of at least one byte, at least a quarter of a second apart.
  double interval = std::max(0.25, 1.0 / r.bytesPerSecond);
  size_t step = static_cast<size_t>(std::max(1.0, r.bytesPerSecond * interval));
  std::string buf(step, '\0');
  auto begin = Clock::now();
  for (int i = 1; since(begin) < seconds; ++i) {
    std::this_thread::sleep_until(begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval * i)));
    ssize_t n = ::recv(fd, buf.data(), step, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN) || !serverEstablished(s.port, clientPort)) {
      r.cutAt = since(begin);
      break;
    }
    if (n > 0) r.got += static_cast<size_t>(n);
  }
  ::close(fd);
}

void readerRates(Server& s, int seconds) {
  struct {
    const char* segment;
    int mss;
    std::vector<double> rates;
  } sets[] = {
      {"loopback segment", 0, {512, 1024, 1280, 1536, 2048, 4096, 16384}},
      {"1448-byte segment", 1448, {0.5, 16, 64, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768}},
  };
  for (const auto& set : sets) {
    for (double rate : set.rates) s.rates.push_back({set.segment, rate});
  }
  std::vector<std::thread> runs;
  size_t k = 0;
  for (const auto& set : sets) {
    for (size_t i = 0; i < set.rates.size(); ++i, ++k) {
      runs.emplace_back([&s, k, mss = set.mss, seconds] { rateRead(s, s.rates[k], mss, seconds); });
    }
  }
  for (auto& t : runs) t.join();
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
  if (s.slowWant > 0) {
    std::printf("\n  slow download: %zu of %zu bytes in %.1f s, %s", s.slowGot, s.slowWant, s.slowTook,
                s.slowCut ? "CUT" : (s.slowGot == s.slowWant ? "whole" : "unfinished"));
  }
  std::printf("\n");
  for (const auto& [shape, t] : s.bodyClosed) {
    if (t >= 0) {
      std::printf("  stalled body (%s): closed %.1f s after its last byte\n", shape, t);
    } else {
      std::printf("  stalled body (%s): STILL OPEN at the cap\n", shape ? shape : "?");
    }
  }
  if (!s.trickle.empty()) std::printf("  body trickled at 1 KiB/s: %s\n", s.trickle.c_str());
  for (const auto& r : s.rates) {
    if (r.cutAt >= 0) {
      std::printf("  reader of %g B/s, %s: CUT at %.1f s after %zu bytes\n", r.bytesPerSecond, r.segment, r.cutAt, r.got);
    } else {
      std::printf("  reader of %g B/s, %s: kept (%zu bytes)\n", r.bytesPerSecond, r.segment, r.got);
    }
  }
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
  int conns = 10, cap = 150, slow = 80, trickle = 90, rateSecs = 150;
  std::vector<Server> servers;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "-n" || a == "-c" || a == "-s" || a == "-t" || a == "-r") && i + 1 < argc) {
      int v = std::atoi(argv[++i]);
      (a == "-n" ? conns : a == "-c" ? cap : a == "-s" ? slow : a == "-t" ? trickle : rateSecs) = v;
    } else {
      servers.push_back(Server{a});
    }
  }
  if (servers.empty()) {
    std::fprintf(stderr, "usage: stalled_replies_bench [-n N] [-c CAP] [-s SLOW] [-t TRICKLE] [-r RATESECS] BINARY...\n");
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
    if (conns > 0) runs.emplace_back([&s, conns, cap] { neverRead(s, conns, cap); });
    if (slow > 0) runs.emplace_back([&s, slow] { slowRead(s, slow); });
    if (cap > 0) runs.emplace_back([&s, cap, trickle] { stalledBodies(s, cap, trickle); });
    if (rateSecs > 0) runs.emplace_back([&s, rateSecs] { readerRates(s, rateSecs); });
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
