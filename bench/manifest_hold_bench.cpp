// What a manifest push holds, run by hand (never part of the tests):
//
//   manifest_hold_bench BINARY [BINARY2]
//
// For each binary: a fresh data directory below /tmp with owners bob and
// alice and 25,002 blobs written straight into blobs/sha256/, and a server
// (`BINARY serve`, loopback only, token auth) whose RLIMIT_NOFILE is set to
// 20,000 with prlimit(2). Then:
//  1. descriptors: the server's open descriptors (/proc/PID/fd, read every
//     ~2 ms) at their peak during (a) one PUT of an image manifest naming
//     25,000 stored blobs and (b) 20 PUTs at once naming 5,000 each, and
//     how they were answered;
//  2. starvation: 64 clients push small manifests of bob naming one popular
//     blob back to back (keep-alive, bearer token, a unique annotation per
//     push); after ~2 s, the wall time of (a) a completion onto that blob
//     (POST ?digest= with its bytes, as alice) and (b) alice's DELETE of it
//     (403: bob's manifests name it), each capped at 90 s. Three rounds;
//     each and the median are printed, and the push rate.
//
//   manifest_hold_bench takeback BINARY [BINARY2]
//
// The take-back race instead, for each binary twice: with the server on
// every CPU and on one CPU (as `taskset -c 0` starts it). 3,000 rounds; in
// each, two clients push one new manifest (naming a layer of its own round)
// to the tags a and b, while bob deletes the layer through his namespace and
// a third client uploads it again and again until both pushes are answered.
// After the round every push answered 201 is looked up by tag and by digest:
// "lost" counts acknowledged tags whose manifest is not served.
// Output: "name value unit" lines; progress and remarks start with "#".
#include <dirent.h>
#include <sched.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kBlobs = 25000, kBurst = 20, kBurstBlobs = 5000, kPushers = 64, kRounds = 3;
constexpr double kCap = 90;
constexpr int kBlobSize = 28;  // every blob: "manifest-hold blob NNNNNNNN\n"
const std::string kImage = "application/vnd.oci.image.manifest.v1+json";

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string sha256(const std::string& s) {
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned i = 0; i < len; ++i) out += {hex[md[i] >> 4], hex[md[i] & 15]};
  return out;
}

std::string base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

struct Reply {
  int status = 0;  // 0: no answer (connection failed or closed)
  bool timedOut = false;
  std::string body;
};

// One keep-alive HTTP/1.1 connection to 127.0.0.1:port; every call has a deadline.
class Conn {
 public:
  explicit Conn(int port) : port_(port) {}
  ~Conn() { drop(); }
  Reply call(const std::string& method, const std::string& path, const std::string& auth,
             const std::string& type = "", const std::string& body = "", double limit = 120) {
    Reply r;
    auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(limit * 1000));
    if (fd_ < 0 && !dial()) return r;
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n";
    if (!auth.empty()) req += "Authorization: " + auth + "\r\n";
    if (!type.empty()) req += "Content-Type: " + type + "\r\n";
    req += "\r\n" + body;
    for (size_t off = 0; off < req.size();) {
      if (!wait(POLLOUT, deadline, r)) return r;
      ssize_t n = ::send(fd_, req.data() + off, req.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return drop(), r;
      off += static_cast<size_t>(n);
    }
    std::string in;
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!more(in, deadline, r)) return r;
    }
    std::string head = in.substr(0, end + 2);
    in.erase(0, end + 4);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto header = [&](const std::string& k) -> std::string {
      size_t p = head.find("\r\n" + k + ":");
      if (p == std::string::npos) return "";
      size_t v = p + k.size() + 3, e = head.find("\r\n", v);
      while (v < e && head[v] == ' ') ++v;
      return head.substr(v, e - v);
    };
    int status = std::atoi(head.c_str() + 9);
    bool close = header("connection") == "close";
    if (header("transfer-encoding").find("chunked") != std::string::npos) {
      std::string out;
      for (;;) {
        size_t nl;
        while ((nl = in.find("\r\n")) == std::string::npos) {
          if (!more(in, deadline, r)) return r;
        }
        size_t len = std::strtoul(in.c_str(), nullptr, 16);
        while (in.size() < nl + 2 + len + 2) {
          if (!more(in, deadline, r)) return r;
        }
        out += in.substr(nl + 2, len);
        in.erase(0, nl + 2 + len + 2);
        if (len == 0) break;
      }
      r.body = out;
    } else if (std::string cl = header("content-length"); !cl.empty() || method == "HEAD") {
      size_t len = method == "HEAD" ? 0 : std::strtoul(cl.c_str(), nullptr, 10);
      while (in.size() < len) {
        if (!more(in, deadline, r)) return r;
      }
      r.body = in.substr(0, len);
    } else {
      Reply ignore;
      while (more(in, deadline, ignore)) {
      }
      r.body = in, close = true;
    }
    if (close) drop();
    r.status = status;
    return r;
  }

 private:
  bool dial() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    drop();
    return false;
  }
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool wait(short ev, Clock::time_point deadline, Reply& r) {
    long ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_, ev, 0};
    if (ms > 0 && ::poll(&p, 1, static_cast<int>(ms)) > 0) return true;
    r.timedOut = ms <= 0 || p.revents == 0;
    drop();
    return false;
  }
  bool more(std::string& in, Clock::time_point deadline, Reply& r) {
    if (!wait(POLLIN, deadline, r)) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return drop(), false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  }
  int port_;
  int fd_ = -1;
};

int openFds(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// Peak of the server's open descriptors while it runs (read every ~2 ms).
struct Sampler {
  std::atomic<bool> stop{false};
  std::atomic<int> peak{0};
  std::thread t;
  explicit Sampler(pid_t pid) : t([this, pid] {
    while (!stop) {
      peak = std::max(peak.load(), openFds(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }) {}
  int done() { return stop = true, t.join(), peak.load(); }
};

// Starts argv with env, its output appended to `log`; `oneCPU`: on CPU 0 only.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log,
        bool oneCPU = false) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (oneCPU) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(0, &one);
      ::sched_setaffinity(0, sizeof one, &one);
    }
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(out, 1), ::dup2(out, 2);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr), e.push_back(nullptr);
    ::execve(a[0], a.data(), e.data());
    _exit(127);
  }
  return pid;
}

std::string manifest(const std::string& config, const std::vector<std::string>& layers, const std::string& note) {
  std::string m = R"({"schemaVersion":2,"mediaType":")" + kImage + R"(","config":{"mediaType":"x","digest":")" +
                  config + R"(","size":)" + std::to_string(kBlobSize) + "},\"layers\":[";
  for (size_t i = 0; i < layers.size(); ++i) {
    m += (i ? "," : "") + (R"({"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":")" +
                           layers[i] + R"(","size":)" + std::to_string(kBlobSize) + "}");
  }
  return m + R"(],"annotations":{"n":")" + note + "\"}}";
}

double median(std::vector<double> v) { return std::sort(v.begin(), v.end()), v[v.size() / 2]; }
void figure(const std::string& name, double v, const char* unit) {
  if (v >= kCap) std::printf("%s >%.0f %s\n", name.c_str(), kCap, unit);
  else std::printf("%s %.3f %s\n", name.c_str(), v, unit);
  std::fflush(stdout);
}

// A fresh data directory below /tmp with the owners bob and alice.
struct Site {
  std::string dir, data, log, pass;
  int port = 0;
  pid_t pid = -1;

  bool make(const std::string& bin) {
    char tmpl[] = "/tmp/manifest-hold-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    dir = tmpl, data = dir + "/data", log = dir + "/server.log", pass = "pw-" + std::to_string(::getpid());
    for (const char* o : {"bob", "alice"}) {
      int st = 0;
      ::waitpid(run({bin, "owner", "add", o}, {"USER_DATA_DIR=" + data, "REGISTRY_PASSWORD=" + pass}, log), &st, 0);
      if (st != 0) return std::fprintf(stderr, "owner add %s failed (see %s)\n", o, log.c_str()), false;
    }
    return true;
  }
  // Starts `bin serve` on it and waits (bounded) until it answers.
  bool serve(const std::string& bin, const std::string& tag, bool oneCPU = false) {
    port = 20000 + static_cast<int>((::getpid() * 7 + tag[0] + (oneCPU ? 1 : 0)) % 20000);
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    pid = run({bin, "serve"}, {"USER_DATA_DIR=" + data, "REGISTRY_ADDR=127.0.0.1:" + std::to_string(port),
                               "REGISTRY_PUBLIC_URL=" + url}, log, oneCPU);
    for (int i = 0; i < 400; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      if (Conn(port).call("GET", "/_mgmt/health", "", "", "", 5).status == 200) return true;
    }
    std::fprintf(stderr, "server did not start (see %s)\n", log.c_str());
    return false;
  }
  std::string token(const std::string& who, const std::string& scopes) const {
    Reply r = Conn(port).call("GET", "/token?" + scopes, "Basic " + base64(who + ":" + pass));
    size_t p = r.body.find("\"token\":\"");
    return p == std::string::npos ? std::string() : "Bearer " + r.body.substr(p + 9, r.body.find('"', p + 9) - p - 9);
  }
  ~Site() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 200 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

int measure(const std::string& bin, const std::string& tag) {
  Site site;
  if (!site.make(bin)) return 1;
  const std::string& data = site.data;
  std::vector<std::string> blobs, contents;
  for (int i = 0; i < kBlobs + 2; ++i) {
    char c[kBlobSize + 1];
    std::snprintf(c, sizeof c, "manifest-hold blob %08d\n", i);
    contents.push_back(c);
    blobs.push_back(sha256(contents.back()));
    fs::path p = fs::path(data) / "blobs/sha256" / blobs.back().substr(7, 2) / blobs.back().substr(7);
    fs::create_directories(p.parent_path());
    FILE* f = std::fopen(p.c_str(), "w");
    if (!f || std::fwrite(contents.back().data(), 1, contents.back().size(), f) != contents.back().size()) return 1;
    std::fclose(f);
  }
  const std::string config = blobs[kBlobs], popular = blobs[kBlobs + 1];

  if (!site.serve(bin, tag)) return 1;
  const int port = site.port;
  const pid_t pid = site.pid;
  rlimit rl{20000, 20000};
  if (::prlimit(pid, RLIMIT_NOFILE, &rl, nullptr) != 0) return std::fprintf(stderr, "prlimit failed\n"), 1;
  auto token = [&](const std::string& who, const std::string& scopes) { return site.token(who, scopes); };
  std::string bob = token("bob", "scope=repository:bob/big:pull,push&scope=repository:bob/popular:pull,push");
  std::string alice = token("alice", "scope=repository:alice/app:pull,push");
  if (bob.empty() || alice.empty()) return std::fprintf(stderr, "no token\n"), 1;
  std::printf("# binary %s (%s): data %s, %d blobs stored\n", bin.c_str(), tag.c_str(), data.c_str(), kBlobs + 2);
  std::printf("%s_fds_resting %d fds\n", tag.c_str(), openFds(pid));

  // 1a. One push naming 25,000 stored blobs.
  {
    std::string body = manifest(config, std::vector<std::string>(blobs.begin(), blobs.begin() + kBlobs), "one");
    Sampler s(pid);
    auto t0 = Clock::now();
    Reply r = Conn(port).call("PUT", "/v2/bob/big/manifests/huge", bob, kImage, body, 300);
    double took = since(t0);
    std::printf("%s_one_push_%d_bytes %zu B\n", tag.c_str(), kBlobs, body.size());
    std::printf("%s_one_push_%d_peak_fds %d fds\n", tag.c_str(), kBlobs, s.done());
    std::printf("%s_one_push_%d_status %d code\n", tag.c_str(), kBlobs, r.status);
    std::printf("%s_one_push_%d_time %.3f s\n", tag.c_str(), kBlobs, took);
    if (r.status != 201) std::printf("# answer: %.200s\n", r.body.c_str());
  }
  // 1b. 20 pushes at once naming 5,000 each (different manifests).
  {
    std::vector<std::string> bodies;
    for (int k = 0; k < kBurst; ++k) {
      std::vector<std::string> l;
      for (int j = 0; j < kBurstBlobs; ++j) l.push_back(blobs[(k * kBlobs / kBurst + j) % kBlobs]);
      bodies.push_back(manifest(config, l, "burst " + std::to_string(k)));
    }
    std::vector<int> status(kBurst);
    std::atomic<int> ready{0};
    Sampler s(pid);
    auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int k = 0; k < kBurst; ++k) {
      ts.emplace_back([&, k] {
        Conn c(port);
        ++ready;
        while (ready < kBurst) std::this_thread::yield();
        status[k] = c.call("PUT", "/v2/bob/big/manifests/burst" + std::to_string(k), bob, kImage, bodies[k], 300).status;
      });
    }
    for (auto& t : ts) t.join();
    double took = since(t0);
    int peak = s.done();
    int n201 = static_cast<int>(std::count(status.begin(), status.end(), 201));
    int n500 = static_cast<int>(std::count(status.begin(), status.end(), 500));
    std::printf("%s_burst_%dx%d_peak_fds %d fds\n", tag.c_str(), kBurst, kBurstBlobs, peak);
    std::printf("%s_burst_%dx%d_201 %d of_%d\n", tag.c_str(), kBurst, kBurstBlobs, n201, kBurst);
    std::printf("%s_burst_%dx%d_500 %d of_%d\n", tag.c_str(), kBurst, kBurstBlobs, n500, kBurst);
    std::printf("%s_burst_%dx%d_other %d of_%d\n", tag.c_str(), kBurst, kBurstBlobs, kBurst - n201 - n500, kBurst);
    std::printf("%s_burst_%dx%d_time %.3f s\n", tag.c_str(), kBurst, kBurstBlobs, took);
    std::fflush(stdout);
  }

  // 2. Starvation of an exclusive waiter by back-to-back pushes.
  std::vector<double> completion, deletion, rate;
  for (int round = 1; round <= kRounds; ++round) {
    std::atomic<bool> stop{false};
    std::atomic<long> ok{0}, bad{0};
    std::vector<std::thread> ts;
    auto t0 = Clock::now();
    for (int i = 0; i < kPushers; ++i) {
      ts.emplace_back([&, i] {
        Conn c(port);
        for (long n = 0; !stop && since(t0) < 4 * kCap; ++n) {
          std::string note = std::to_string(round) + "-" + std::to_string(i) + "-" + std::to_string(n);
          int st = c.call("PUT", "/v2/bob/popular/manifests/t" + std::to_string(i), bob, kImage,
                          manifest(config, {popular}, note), 2 * kCap).status;
          (st == 201 ? ok : bad)++;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto timed = [&](const char* what, const std::string& method, const std::string& path, const std::string& body,
                     int want, std::vector<double>& into) {
      auto t = Clock::now();
      Reply r = Conn(port).call(method, path, alice, body.empty() ? "" : "application/octet-stream", body, kCap);
      double s = r.timedOut ? kCap : since(t);
      into.push_back(s);
      figure(tag + "_starve_round" + std::to_string(round) + "_" + what, s, "s");
      if (r.status != want) std::printf("# %s answered %d (expected %d): %.200s\n", what, r.status, want, r.body.c_str());
    };
    timed("completion", "POST", "/v2/alice/app/blobs/uploads/?digest=" + popular, contents[kBlobs + 1], 201, completion);
    timed("delete", "DELETE", "/v2/alice/app/blobs/" + popular, "", 403, deletion);
    stop = true;
    for (auto& t : ts) t.join();
    rate.push_back(ok / since(t0));
    std::printf("%s_starve_round%d_push_rate %.0f pushes/s\n", tag.c_str(), round, rate.back());
    if (bad) std::printf("# round %d: %ld pushes not answered 201\n", round, bad.load());
  }
  figure(tag + "_starve_completion_median", median(completion), "s");
  figure(tag + "_starve_delete_median", median(deletion), "s");
  std::printf("%s_starve_push_rate_median %.0f pushes/s\n", tag.c_str(), median(rate));
  std::fflush(stdout);
  return 0;
}

constexpr int kRaceRounds = 3000;
int raceRounds = kRaceRounds;  // BENCH_ROUNDS overrides

// The take-back race (see the head of this file) on one server.
int takeBackRace(const std::string& bin, const std::string& tag, bool oneCPU) {
  Site site;
  if (!site.make(bin) || !site.serve(bin, tag, oneCPU)) return 1;
  const std::string bob = site.token("bob", "scope=repository:bob/app:pull,push");
  const std::string alice = site.token("alice", "scope=repository:alice/app:pull,push");
  if (bob.empty() || alice.empty()) return std::fprintf(stderr, "no token\n"), 1;
  const std::string where = tag + (oneCPU ? "_one_cpu" : "_all_cpus");
  Conn setup(site.port);
  auto upload = [&](Conn& c, const std::string& content) {
    return c.call("POST", "/v2/alice/app/blobs/uploads/?digest=" + sha256(content), alice, "application/octet-stream",
                  content).status;
  };
  const std::string config = "take-back race config";
  if (upload(setup, config) != 201) return std::fprintf(stderr, "config upload failed\n"), 1;

  // Shared by the four clients, set between rounds.
  std::string layer, body;
  std::atomic<int> answered{0};
  int status[2] = {0, 0};
  long acknowledged = 0, lost = 0, deleted = 0, refused = 0;
  std::barrier start(5), end(5);
  auto client = [&](int role) {
    Conn c(site.port);
    for (int round = 0; round < raceRounds; ++round) {
      start.arrive_and_wait();
      if (role < 2) {
        status[role] = c.call("PUT", std::string("/v2/alice/app/manifests/") + (role == 0 ? "a" : "b"), alice, kImage,
                              body, 60).status;
        ++answered;
      } else if (role == 2) {
        if (c.call("DELETE", "/v2/bob/app/blobs/" + sha256(layer), bob, "", "", 60).status == 202) ++deleted;
      } else {
        // Again and again while the pushes run, as clients told that the
        // layer is unknown upload it.
        for (int i = 0; i < 1000 && answered < 2; ++i) upload(c, layer);
      }
      end.arrive_and_wait();
    }
  };
  std::vector<std::thread> clients;
  for (int role = 0; role < 4; ++role) clients.emplace_back(client, role);
  auto t0 = Clock::now();
  for (int round = 0; round < raceRounds; ++round) {
    layer = "take-back race layer " + std::to_string(round);
    if (upload(setup, layer) != 201) std::printf("# round %d: the layer was not uploaded\n", round);
    body = manifest(sha256(config), {sha256(layer)}, std::to_string(round));
    answered = 0;
    status[0] = status[1] = 0;
    start.arrive_and_wait();
    end.arrive_and_wait();
    for (int i = 0; i < 2; ++i) {
      if (status[i] != 201) {
        ++refused;
        continue;
      }
      ++acknowledged;
      bool byTag = setup.call("GET", std::string("/v2/alice/app/manifests/") + (i == 0 ? "a" : "b"), alice).status == 200;
      bool byDigest = setup.call("GET", "/v2/alice/app/manifests/" + sha256(body), alice).status == 200;
      if (!byTag || !byDigest) ++lost;
    }
  }
  for (auto& t : clients) t.join();
  std::printf("%s_takeback_rounds %d rounds\n", where.c_str(), raceRounds);
  std::printf("%s_takeback_acknowledged %ld pushes\n", where.c_str(), acknowledged);
  std::printf("%s_takeback_refused %ld pushes\n", where.c_str(), refused);
  std::printf("%s_takeback_deletions %ld deletions\n", where.c_str(), deleted);
  std::printf("%s_takeback_lost %ld tags\n", where.c_str(), lost);
  std::printf("%s_takeback_time %.1f s\n", where.c_str(), since(t0));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return std::fprintf(stderr, "usage: %s [takeback] BINARY [BINARY2]\n", argv[0]), 2;
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  ::signal(SIGPIPE, SIG_IGN);
  int rc = 0;
  if (std::string(argv[1]) == "takeback") {
    if (const char* n = std::getenv("BENCH_ROUNDS")) raceRounds = std::max(1, std::atoi(n));
    for (bool oneCPU : {false, true}) {
      for (int i = 2; i < argc && i <= 3; ++i) rc |= takeBackRace(argv[i], i == 2 ? "A" : "B", oneCPU);
    }
    return rc;
  }
  for (int i = 1; i < argc && i <= 2; ++i) rc |= measure(argv[i], i == 1 ? "A" : "B");
  return rc;
}
