/*
 * Provides the pieces integration tests are built from: scratch directories that clean themselves
 * up, runs of the binary or any program with standard input fed from a file and output captured to
 * files, and a small loopback HTTP/1.1 client. run forks, redirects the child's descriptors to
 * files inside a TempDir, then polls waitpid until the child exits or a deadline passes. Http
 * builds the request text, sends it with SendAll, reads until the server closes with
 * ReadUntilClose, then parses the status, headers and body. ServerProcess starts the server binary
 * with a log file on standard error and probes its port until it accepts connections, retrying on
 * a new port when the address was taken.
 */
#include "support/harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/json/parse.hpp>

#ifndef LODESTOW_BIN
// Path that RunLodestow and ServerProcess pass to execve, which does no PATH search; a build can
// define it, otherwise the bare name is resolved against the working directory.
#define LODESTOW_BIN "lodestow"
#endif

namespace testing_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the six trailing X characters in place and creates the directory with mode
  // 0700, so the array must be writable and the final path is read back from it.
  char tmpl[] = "/tmp/lodestow-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable again so removal works after permission tests.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Only directories need restoring: removing an entry needs write and search permission on the
    // directory that holds it, not on the entry itself.
    if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0755);
  }
  ::chmod(path_.c_str(), 0755);
  // Errors are reported through ec rather than thrown out of the destructor, and are ignored.
  fs::remove_all(path_, ec);
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel to choose an unused port, which getsockname then reports.
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // ntohs converts from network byte order, e.g. bytes 0x1F 0x90 read back as 8080.
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Streams the file's buffer into a string in binary mode; a file that cannot be opened yields
// fallback, which is how run and ServerProcess::log cope with output files that were never
// created.
std::string ReadFileOr(const std::string& path, const std::string& fallback) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return fallback;
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  // Missing parent directories are created first, so a path several levels below a TempDir can be
  // written in one call; an existing file is truncated.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow symbolic links, so a dangling link still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListTree(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // Unreadable directories are skipped, and an iteration error stops the walk, so the listing
  // holds what could be read.
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Paths are made relative to root, e.g. root/a/b.txt becomes a/b.txt and the directory root/a
    // becomes a/; sorting gives a stable order, since directory iteration order is unspecified.
    std::string rel = fs::relative(it->path(), root, ec).string();
    if (it->is_directory(ec)) rel += "/";
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// Builds the child environment from scratch. Of the test process's variables, only PATH and HOME
// are carried over, with fallbacks when unset, and then each entry of env is appended as
// NAME=value. A PATH or HOME in env is appended after these rather than replacing them.
std::vector<std::string> baseEnv(const Env& env) {
  std::vector<std::string> out;
  const char* path = std::getenv("PATH");
  out.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
  const char* home = std::getenv("HOME");
  out.push_back(std::string("HOME=") + (home ? home : "/tmp"));
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Output goes to files in a private TempDir rather than to pipes, so the child never blocks on a
// full pipe that nobody is reading. searchPath chooses execvpe, which looks program up in PATH, or
// execve, which takes it as a path.
RunResult run(const std::string& program, const std::vector<std::string>& args, const Env& env,
              const std::string& stdinData, std::chrono::seconds timeout, bool searchPath) {
  // The TempDir outlives the child because both return paths wait for the child and read its files
  // before the directory is removed.
  TempDir tmp;
  std::string outPath = tmp / "out", errPath = tmp / "err", inPath = tmp / "in";
  WriteFile(inPath, stdinData);
  // The environment strings are built before fork, so the child only has to take pointers into
  // them before exec.
  std::vector<std::string> envs = baseEnv(env);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int in = ::open(inPath.c_str(), O_RDONLY);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    // If exec returns, it failed; the child then exits with 127, which the parent reports as
    // exitCode 127.
    if (searchPath) {
      ::execvpe(program.c_str(), argv.data(), envp.data());
    } else {
      ::execve(program.c_str(), argv.data(), envp.data());
    }
    ::_exit(127);
  }
  // Polls with WNOHANG every 5 ms instead of blocking, so the deadline can be enforced. On expiry
  // the child is killed and reaped, and exitCode -2 plus a "[timed out]" marker on err tell a
  // timeout apart from a real exit.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      RunResult res;
      res.exitCode = -2;
      res.out = ReadFileOr(outPath);
      res.err = ReadFileOr(errPath) + "\n[timed out]";
      return res;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  RunResult res;
  // A normal exit gives its status; death by a signal maps to 128 plus the signal number, e.g.
  // SIGKILL (9) gives 137.
  res.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  res.out = ReadFileOr(outPath);
  res.err = ReadFileOr(errPath);
  return res;
}

// Lengths must match first, then bytes are compared after tolower; the cast to unsigned char keeps
// bytes above 127 from reaching tolower as negative values.
bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Exposes baseEnv so tests can reuse or compare against the exact environment run gives its child.
std::vector<std::string> ChildEnvironment(const Env& env) { return baseEnv(env); }

namespace {
// The cache file in `cacheDir` under either name skopeo versions give it.
std::string CacheFileIn(const std::string& cacheDir) {
  // The names are checked in the order listed, and the first one present wins.
  for (const char* name : {"blob-info-cache-v1.boltdb", "blob-info-cache-v1.sqlite"}) {
    std::string p = cacheDir + "/" + name;
    if (Exists(p)) return p;
  }
  return "";
}
}  // namespace

std::vector<std::string> ClientEnvironment(const std::string& dir) {
  // create_directories accepts directories that already exist, so calling this twice with the same
  // dir works.
  for (const char* d : {"home/.config", "home/.local/share", "run"}) std::filesystem::create_directories(dir + "/" + d);
  // The runtime directory is left with read, write and search permission for its owner alone
  // (0700).
  std::filesystem::permissions(dir + "/run", std::filesystem::perms::owner_all);
  // When the test runs as root the variable is set to 65534 instead of 0; otherwise the test's own
  // effective uid is passed.
  uid_t euid = ::geteuid();
  return {"HOME=" + dir + "/home",
          "XDG_CONFIG_HOME=" + dir + "/home/.config",
          "XDG_DATA_HOME=" + dir + "/home/.local/share",
          "XDG_RUNTIME_DIR=" + dir + "/run",
          "_CONTAINERS_ROOTLESS_UID=" + std::to_string(euid != 0 ? euid : 65534)};
}

// Builds an argv for the env utility: -u REGISTRY_AUTH_FILE drops that variable from the inherited
// environment, the NAME=value entries are set, and the last word is the program env runs, so
// callers append the client's own arguments after it.
std::vector<std::string> SkopeoCommand(const std::string& dir) {
  std::vector<std::string> argv = {"env", "-u", "REGISTRY_AUTH_FILE"};
  for (auto& e : ClientEnvironment(dir)) argv.push_back(std::move(e));
  argv.push_back("skopeo");
  return argv;
}

// The data directory as ClientEnvironment sets XDG_DATA_HOME, in its containers/cache
// subdirectory.
std::string SkopeoCacheFile(const std::string& dir) { return CacheFileIn(dir + "/home/.local/share/containers/cache"); }
std::string SystemSkopeoCacheFile() { return CacheFileIn("/var/lib/containers/cache"); }

int ConnectLoopback(int port) {
  // SOCK_CLOEXEC keeps the connection from being inherited by programs that run or ServerProcess
  // later exec.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may take fewer bytes than offered. MSG_NOSIGNAL turns a write to a closed
// peer into an error return instead of SIGPIPE, so a dropped connection yields false rather than
// ending the test process.
bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

RunResult RunLodestow(const std::vector<std::string>& args, const Env& env, const std::string& stdinData,
                      std::chrono::seconds timeout) {
  // The binary is exec'd by path, with no PATH search.
  return run(LODESTOW_BIN, args, env, stdinData, timeout, false);
}

RunResult RunProgram(const std::vector<std::string>& argv, const Env& env, const std::string& stdinData,
                     std::chrono::seconds timeout) {
  // argv[0] becomes both the program looked up in PATH and the child's own argv[0]; argv must not
  // be empty.
  std::vector<std::string> rest(argv.begin() + 1, argv.end());
  return run(argv[0], rest, env, stdinData, timeout, true);
}

std::string HttpReply::Header(const std::string& name) const {
  // Scans in received order, so when a header repeats, its first value is returned.
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return "";
}

// Every matching value in received order, e.g. two Link headers give two entries.
std::vector<std::string> HttpReply::Headers(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) out.push_back(v);
  }
  return out;
}

// Unlike Header, this tells an absent header from one whose value is empty.
bool HttpReply::Has(const std::string& name) const {
  for (const auto& kv : headers) {
    if (iequals(kv.first, name)) return true;
  }
  return false;
}

std::string HttpReply::ErrorField(const char* field) const {
  // Any failure, whether bad JSON, no errors array, an empty one, or a missing or non-string
  // field, throws and lands in the catch, which returns the body in a wrapper so that a failed
  // assertion shows what came back.
  try {
    auto v = boost::json::parse(body);
    return std::string(v.at("errors").at(0).at(field).as_string());
  } catch (...) {
    return "<no envelope: " + body + ">";
  }
}

HttpReply Http(int port, const HttpCall& call) {
  HttpReply rep;
  int fd = ConnectLoopback(port);
  // A failed connection returns a default reply, with status 0.
  if (fd < 0) return rep;
  std::string req = call.method + " " + call.target + " HTTP/1.1\r\n";
  if (!call.noHostHeader) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : call.headers) req += k + ": " + v + "\r\n";
  // Connection: close has the server end the connection after its reply, which is how
  // ReadUntilClose knows the reply is complete.
  req += "Connection: close\r\n";
  if (call.body) {
    if (call.chunked) {
      req += "Transfer-Encoding: chunked\r\n\r\n";
      const std::string& b = *call.body;
      // Cuts the body into 7-byte chunks with hex sizes, e.g. a 10-byte body goes as "7\r\n" plus
      // 7 bytes, then "3\r\n" plus 3 bytes, then the terminating zero chunk.
      for (size_t off = 0; off < b.size(); off += 7) {
        std::string piece = b.substr(off, 7);
        char head[32];
        snprintf(head, sizeof head, "%zx\r\n", piece.size());
        req += head + piece + "\r\n";
      }
      req += "0\r\n\r\n";
    } else {
      // An empty body still sends Content-Length: 0; a call with no body sends neither framing
      // header.
      req += "Content-Length: " + std::to_string(call.body->size()) + "\r\n\r\n" + *call.body;
    }
  } else {
    req += "\r\n";
  }
  if (!SendAll(fd, req)) {
    ::close(fd);
    return rep;
  }
  // Reads for up to 60 s; a reply cut short by the timeout is parsed as far as it goes.
  std::string raw = ReadUntilClose(fd, std::chrono::seconds(60));
  ::close(fd);
  size_t end = raw.find("\r\n\r\n");
  // Without the blank line that ends the headers, the reply is returned with status 0.
  if (end == std::string::npos) return rep;
  std::string head = raw.substr(0, end);
  std::string body = raw.substr(end + 4);
  std::istringstream hs(head);
  std::string line;
  std::getline(hs, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // "HTTP/1.1 200 OK"
  size_t sp1 = line.find(' ');
  // Splits the status line on its first two spaces: "HTTP/1.1 404 Not Found" gives 404 and "Not
  // Found"; with no second space, the status runs to the end of the line and the reason is empty.
  size_t sp2 = line.find(' ', sp1 + 1);
  rep.status = std::atoi(line.substr(sp1 + 1, sp2 - sp1 - 1).c_str());
  rep.reason = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
  while (std::getline(hs, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    // Lines without a colon are skipped; leading spaces are trimmed from values, but trailing
    // whitespace is kept.
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    rep.headers.emplace_back(line.substr(0, colon), v);
  }
  // A HEAD reply's headers describe a body that is not sent, so they are not used to read one, and
  // body stays empty.
  if (call.method == "HEAD") return rep;
  // Decodes chunks by reading a hex size line, e.g. "1a\r\n" means 26 bytes, taking that many
  // bytes after the line and skipping the CRLF that follows them. A zero size or a missing line
  // ends the loop, and any trailers are dropped.
  if (iequals(rep.Header("Transfer-Encoding"), "chunked")) {
    std::string decoded;
    size_t pos = 0;
    for (;;) {
      size_t eol = body.find("\r\n", pos);
      if (eol == std::string::npos) break;
      size_t n = std::strtoul(body.substr(pos, eol - pos).c_str(), nullptr, 16);
      if (n == 0) break;
      decoded += body.substr(eol + 2, n);
      pos = eol + 2 + n + 2;
    }
    rep.body = decoded;
  } else if (rep.Has("Content-Length")) {
    // Content-Length bounds the body: extra bytes are dropped, and a shorter body is kept as it
    // arrived.
    rep.body = body.substr(0, std::strtoul(rep.Header("Content-Length").c_str(), nullptr, 10));
  } else {
    // With neither framing header, the body is everything received until the close.
    rep.body = body;
  }
  return rep;
}

std::string RawExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  // Nothing is framed or parsed, and the send result is ignored; whatever arrives before the close
  // or the timeout is returned, and "" when the connection could not be made.
  SendAll(fd, bytes);
  std::string out = ReadUntilClose(fd, timeout);
  ::close(fd);
  return out;
}

int ExitCodeWithoutDescriptors(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The limit is lowered in a forked child so the test process keeps its own descriptors;
    // setting rlim_cur to 0 while leaving rlim_max as it is makes any call that allocates a new
    // descriptor fail. _exit ends the child without running the destructors or atexit handlers it
    // inherited.
    struct rlimit lim;
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(kNoLimit);
    lim.rlim_cur = 0;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(kNoLimit);
    ::_exit(body());
  }
  int status = 0;
  // A waitpid failure, or a child killed by a signal, gives -1.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string BasicAuth(const std::string& user, const std::string& pass) {
  // Base64-encodes "user:pass" three bytes at a time, splitting each 24-bit group into four 6-bit
  // indices into tbl. One leftover byte gives two characters plus "==", and two leftover bytes
  // give three plus "=". For example, "a:b" is one whole group with no padding, while "ab:c"
  // leaves one byte and ends in "==".
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string in = user + ":" + pass, out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += tbl[v >> 18 & 63];
    out += tbl[v >> 12 & 63];
    out += tbl[v >> 6 & 63];
    out += tbl[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += tbl[v >> 18 & 63];
    out += tbl[v >> 12 & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += tbl[v >> 18 & 63];
    out += tbl[v >> 12 & 63];
    out += tbl[v >> 6 & 63];
    out += "=";
  }
  return "Basic " + out;
}

ServerProcess::ServerProcess(const std::string& dataDir, const Env& env, int port) {
  // A free port can be taken by another test between FreePort and the
  // server's bind; a server that exits at once for that reason is started
  // again on another port (only when the caller left the port to us).
  for (int attempt = 0;; ++attempt) {
    // A port given by the caller is tried once; otherwise each attempt gets a fresh FreePort, for
    // up to five starts in all.
    if (start(dataDir, env, port > 0 ? port : FreePort())) return;
    // A port clash is recognized from the server's own error text in its log, and that log is
    // unlinked before the retry because start creates a new one; any other failure throws at once
    // with the log attached.
    bool portTaken = log().find("address already in use") != std::string::npos;
    if (port > 0 || !portTaken || attempt >= 4) throw std::runtime_error("server did not start: " + log());
    ::unlink(logPath_.c_str());
  }
}

bool ServerProcess::start(const std::string& dataDir, const Env& env, int port) {
  port_ = port;
  reaped_ = false;
  char tmpl[] = "/tmp/lodestow-log-XXXXXX";
  // Each start creates a fresh log file; the child gets it as standard error, with /dev/null as
  // the other two standard streams.
  int lfd = mkstemp(tmpl);
  logPath_ = tmpl;
  // USER_DATA_DIR and REGISTRY_ADDR come first; an entry in env with the same name replaces their
  // value instead of being added twice, and other entries are appended.
  Env full = {{"USER_DATA_DIR", dataDir}, {"REGISTRY_ADDR", "127.0.0.1:" + std::to_string(port_)}};
  for (const auto& kv : env) {
    auto it = std::find_if(full.begin(), full.end(), [&](const auto& f) { return f.first == kv.first; });
    if (it != full.end()) it->second = kv.second;
    else full.push_back(kv);
  }
  std::vector<std::string> envs = baseEnv(full);
  pid_ = ::fork();
  if (pid_ == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(lfd, 2);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(LODESTOW_BIN), const_cast<char*>("serve"), nullptr};
    ::execve(LODESTOW_BIN, argv, envp.data());
    ::_exit(127);
  }
  ::close(lfd);
  // Probes by connecting every 10 ms for up to 1000 tries, about 10 s; a child that has already
  // exited ends the wait early instead of waiting out the bound.
  for (int i = 0; i < 1000; ++i) {
    if (!running()) break;
    int fd = ConnectLoopback(port_);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A server that is still running but not accepting connections is killed and reaped; resetting
  // pid_ makes running() and the destructor ignore it afterwards.
  if (running()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  return false;
}

ServerProcess::~ServerProcess() {
  // Kills the server outright rather than asking it to stop, reaps it, and removes its log file.
  if (pid_ > 0 && running()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::unlink(logPath_.c_str());
}

std::string ServerProcess::log() const { return ReadFileOr(logPath_); }

bool ServerProcess::running() const {
  // Once reaped, a pid may be reused by another process: remember the exit
  // and never signal that pid again.
  if (reaped_ || pid_ <= 0) return false;
  int status;
  // 0 means the child exists and has not exited; any other result, whether the reaped pid or an
  // error, is taken as not running and remembered.
  if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
  reaped_ = true;
  return false;
}

std::string ReadUntilClose(int fd, std::chrono::milliseconds timeout, bool* closed) {
  if (closed) *closed = false;
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    // The poll timeout is recomputed from a fixed deadline on each pass, so a slow trickle of data
    // cannot stretch the total wait past timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A poll timeout or error ends the read with closed still false, telling the caller that the
    // peer did not close.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {  // an orderly end, or a reset
      if (closed) *closed = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace testing_support
