// Test harness: temporary directories, the real binary as a child process,
// a minimal HTTP/1.1 client over loopback sockets, and command runs with
// captured output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// A free TCP port on 127.0.0.1 (bound and released; tiny race accepted).
int FreePort();

std::string ReadFileOr(const std::string& path, const std::string& fallback = "");
void WriteFile(const std::string& path, const std::string& content);
bool Exists(const std::string& path);
// Every path below `root` (relative, sorted), directories marked with a trailing "/".
std::vector<std::string> ListTree(const std::string& root);

using Env = std::vector<std::pair<std::string, std::string>>;

struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs the lodestow binary with `args`, an environment made of `env` only
// (plus PATH and HOME), `stdinData` on standard input; waits at most `timeout`.
RunResult RunLodestow(const std::vector<std::string>& args, const Env& env, const std::string& stdinData = "",
                      std::chrono::seconds timeout = std::chrono::seconds(60));
// The environment such a run gives its program: `env`, PATH and HOME, as
// "NAME=value" entries.
std::vector<std::string> ChildEnvironment(const Env& env);
// Runs any program (argv[0] looked up in PATH) the same way.
RunResult RunProgram(const std::vector<std::string>& argv, const Env& env, const std::string& stdinData = "",
                     std::chrono::seconds timeout = std::chrono::seconds(120));

// What a container client such as skopeo gets to run in a test, below `dir`
// (created): a home, a configuration and a runtime directory of its own, so
// that it reads no credentials or configuration from elsewhere and stores
// none, and its data directory there too. Run as root, skopeo keeps its
// blob-info cache in /var/lib/containers/cache whatever HOME says; told the
// user it runs for is an unprivileged one (the variable the rootless
// container tools set for themselves), it keeps it under XDG_DATA_HOME.
// ClientEnvironment gives "NAME=value" entries; SkopeoCommand the argv
// start `env ... skopeo` with them.
std::vector<std::string> ClientEnvironment(const std::string& dir);
std::vector<std::string> SkopeoCommand(const std::string& dir);
// The blob-info cache file that such a skopeo run writes below `dir`, and the
// system-wide one a root run writes otherwise; "" when there is none.
std::string SkopeoCacheFile(const std::string& dir);
std::string SystemSkopeoCacheFile();

struct HttpReply {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  // First value (case-insensitive), "" when absent.
  std::string Header(const std::string& name) const;
  std::vector<std::string> Headers(const std::string& name) const;
  bool Has(const std::string& name) const;
  // `field` ("code", "message") of the first entry of the body's error
  // envelope; a text that says so when the body holds none.
  std::string ErrorField(const char* field) const;
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent with Content-Length
  bool chunked = false;             // send `body` with chunked coding instead
  bool noHostHeader = false;
};

// One request on a new connection to 127.0.0.1:port; the reply read whole.
// HEAD replies are read without a body.
HttpReply Http(int port, const HttpCall& call);
// Sends raw bytes and returns everything the server sent until it closed
// (or `timeout` passed).
std::string RawExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A blocking TCP connection to 127.0.0.1:port (-1 on failure), and sending
// all of `data` on it (false when the peer went away).
int ConnectLoopback(int port);
bool SendAll(int fd, std::string_view data);
// Reads from `fd` until the peer ends the connection or `timeout` passes;
// `closed`, when given, tells which.
std::string ReadUntilClose(int fd, std::chrono::milliseconds timeout, bool* closed = nullptr);

// Runs `body` in a forked child whose open-file limit is 0, so that every
// open fails (EMFILE), and returns the child's exit code: what `body`
// returned (0–254), kNoLimit when the limit could not be lowered, -1 when the
// child did not exit normally.
inline constexpr int kNoLimit = 255;
int ExitCodeWithoutDescriptors(const std::function<int()>& body);

// Convenience: Basic credentials header value.
std::string BasicAuth(const std::string& user, const std::string& pass);

// The server binary running as a child on a free loopback port.
class ServerProcess {
 public:
  // Starts `lodestow serve` with USER_DATA_DIR=dataDir, REGISTRY_ADDR=127.0.0.1:<port>
  // and `env`; waits (bounded) until /_mgmt/health answers. The port is a free
  // one unless given (a test that must name the port in `env` picks it first).
  ServerProcess(const std::string& dataDir, const Env& env = {}, int port = 0);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Everything the server wrote on standard error so far.
  std::string log() const;
  bool running() const;
  pid_t pid() const { return pid_; }
  HttpReply Call(const HttpCall& call) const { return Http(port_, call); }

 private:
  // One start on `port`; false when the server did not come up.
  bool start(const std::string& dataDir, const Env& env, int port);

  pid_t pid_ = -1;
  mutable bool reaped_ = false;
  int port_ = 0;
  std::string logPath_;
};

}  // namespace testing_support
