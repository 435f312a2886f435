// The README's runnable parts, run from the README text itself so that the
// document cannot drift from what works:
// - the quick start: the server block (started through `make serve`, as
//   `make run` starts it, on a free port) and the client block, run with
//   bash in a temporary directory that stands for the top of a clone;
// - the nginx server block: Debian's nginx with that block (certificate
//   paths and ports substituted) in front of the server in token mode, a
//   self-signed certificate trusted by skopeo, and a multi-layer image with
//   a layer over 8 MiB pushed and pulled through it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/harness.hpp"
#include "support/terminal.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;
namespace json = boost::json;

// The fenced code block right after the line "<!-- marker -->" in
// README.md; nullopt (with the reason in `why`) when the marker is missing,
// repeated, or not followed by a fenced block.
std::optional<std::string> ReadmeBlock(const std::string& marker, std::string& why) {
  std::string readme = ReadFileOr(std::string(LODESTOW_SOURCE_DIR) + "/README.md", "");
  std::string tag = "<!-- " + marker + " -->\n";
  size_t at = readme.find(tag);
  if (at == std::string::npos) {
    why = "README.md has no line " + tag;
    return std::nullopt;
  }
  if (readme.find(tag, at + 1) != std::string::npos) {
    why = "README.md has the line " + tag + " twice";
    return std::nullopt;
  }
  size_t open = at + tag.size();
  if (readme.compare(open, 3, "```") != 0) {
    why = "no fenced block right after " + tag;
    return std::nullopt;
  }
  size_t body = readme.find('\n', open);
  size_t close = readme.find("\n```", body);
  if (body == std::string::npos || close == std::string::npos) {
    why = "unterminated block after " + tag;
    return std::nullopt;
  }
  return readme.substr(body + 1, close - body);
}

// Replaces the one occurrence of `from` in `text`; false when it occurs
// not at all or more than once.
bool ReplaceOnce(std::string& text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) return false;
  text.replace(at, from.size(), to);
  return true;
}

// ReadmeBlock with each `from` of `swaps`, which must occur once, replaced
// by its `to`.
std::optional<std::string> ReadmeBlockWith(const std::string& marker,
                                           const std::vector<std::pair<std::string, std::string>>& swaps,
                                           std::string& why) {
  auto block = ReadmeBlock(marker, why);
  if (!block) return std::nullopt;
  std::string text = *block;
  for (const auto& [from, to] : swaps) {
    if (!ReplaceOnce(text, from, to)) {
      why = "no single \"" + from + "\" in the block after <!-- " + marker + " -->:\n" + *block;
      return std::nullopt;
    }
  }
  return text;
}

std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A program run in the background in a process group of its own, with
// exactly the environment `env`, in `cwd`, its output in `logPath`. The
// whole group is ended on destruction.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
             const std::string& logPath)
      : logPath_(logPath) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int devnull = ::open("/dev/null", O_RDWR);
      int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(devnull, 0);
      ::dup2(log, 1);
      ::dup2(log, 2);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      std::vector<char*> args, envp;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);
  }
  ~Background() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 500 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(-pid_, SIGKILL);
    if (!reaped_) ::waitpid(pid_, nullptr, 0);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  bool running() {
    if (reaped_ || pid_ <= 0) return false;
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
  }
  std::string log() const { return ReadFileOr(logPath_); }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string logPath_;
};

// Waits (bounded: about 60 s) until `port` on loopback accepts a connection
// and, when `healthPath` is given, answers it with 200.
bool WaitForPort(Background& proc, int port, const std::string& healthPath = "") {
  for (int i = 0; i < 3000 && proc.running(); ++i) {
    int fd = ConnectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      if (healthPath.empty() || Http(port, {.target = healthPath}).status == 200) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The absolute path of a program found in PATH or in the system's sbin
// directories (nginx lives in /usr/sbin, which an ordinary user's PATH may
// lack); "" when there is none.
std::string FindProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  path += ":/usr/sbin:/sbin";
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string p = dir + "/" + name;
    if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

std::string SystemPath() {
  const char* p = std::getenv("PATH");
  return p ? p : "/usr/local/bin:/usr/bin:/bin";
}

struct Layer {
  std::string digest;
  int64_t size = 0;
  bool operator==(const Layer&) const = default;
};

// The layers of the image `tag` in an OCI layout, from its manifest blob.
std::vector<Layer> LayoutLayers(const std::string& dir, const std::string& tag) {
  std::vector<Layer> out;
  std::string dg = LayoutManifest(dir, tag);
  if (dg.size() < 8) return out;
  std::error_code ec;
  auto manifest = json::parse(ReadFileOr(dir + "/blobs/sha256/" + dg.substr(7), "{}"), ec);
  if (ec || !manifest.is_object() || !manifest.as_object().contains("layers")) return out;
  for (const auto& l : manifest.at("layers").as_array()) {
    out.push_back({std::string(l.at("digest").as_string()), l.at("size").to_number<int64_t>()});
  }
  return out;
}

// Skips the calling test when one of `tools` is missing.
#define REQUIRE_TOOLS(...)                                                                                \
  for (const char* tool : {__VA_ARGS__}) {                                                                \
    if (FindProgram(tool).empty()) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)"; \
  }

// The quick start's two blocks in a temporary directory that stands for the
// top of a clone (build/ holds the binary): the server block with `make run`
// replaced by the target that `make run` ends in, and the client block, each
// on a loopback port of the test's choosing.
class QuickStart {
 public:
  QuickStart() {
    std::string why;
    auto serverBlock = ReadmeBlock("quickstart:server", why);
    auto clientBlock = ReadmeBlock("quickstart:client", why);
    if (!serverBlock || !clientBlock) {
      ADD_FAILURE() << why;
      return;
    }
    serverBlock_ = *serverBlock;
    clientBlock_ = *clientBlock;
    fs::create_directory_symlink(buildDir_, tmp / "build");
    // PATH first: the server block replaces it.
    env_ = {"PATH=" + SystemPath()};
    for (auto& e : ClientEnvironment(tmp.path())) env_.push_back(std::move(e));
    // The server block runs before `make run` has installed anything, so it
    // may use no more than a bare machine has: an openssl that fails stands
    // in front of the real one there.
    fs::create_directories(tmp / "bare");
    WriteFile(tmp / "bare/openssl", "#!/bin/sh\necho 'openssl: not installed yet' >&2\nexit 127\n");
    fs::permissions(tmp / "bare/openssl", fs::perms::owner_all);
  }

  // Starts the server block on `port`, in the background.
  std::unique_ptr<Background> StartServer(int port) {
    std::string server = serverBlock_;
    EXPECT_TRUE(ReplaceOnce(server, "make run",
                            "make --no-print-directory -C " + Quoted(LODESTOW_SOURCE_DIR) +
                                " serve BUILD_DIR=" + Quoted(buildDir_) + " USER_DATA_DIR=" + Quoted(tmp / "data") +
                                " REGISTRY_ADDR=127.0.0.1:" + std::to_string(port)))
        << "the server block must run `make run` once:\n"
        << serverBlock_;
    std::vector<std::string> serverEnv = env_;
    serverEnv[0] = "PATH=" + (tmp / "bare") + ":" + SystemPath();
    return std::make_unique<Background>(std::vector<std::string>{"/bin/bash", "-euo", "pipefail", "-c", server},
                                        serverEnv, tmp.path(), tmp / "server.log");
  }

  // Waits (bounded: about 60 s) until the server block's output holds
  // `text`; false when it does not come or the block ended first.
  bool WaitForLog(Background& srv, const std::string& text) {
    for (int i = 0; i < 3000; ++i) {
      if (srv.log().find(text) != std::string::npos) return true;
      if (!srv.running()) return srv.log().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Runs the client block against `port`, as the reader runs it: once the
  // server block shows its "listening" line, relying then on the block's
  // own wait for the server.
  RunResult RunClient(Background& srv, int port) {
    if (!WaitForLog(srv, "lodestow listening on")) ADD_FAILURE() << "no listening line:\n" << srv.log();
    std::vector<std::string> argv = {"env", "-i", "-C", tmp.path()};
    argv.insert(argv.end(), env_.begin(), env_.end());
    argv.push_back("REGISTRY_HOST=127.0.0.1:" + std::to_string(port));
    argv.insert(argv.end(), {"/bin/bash", "-xeuo", "pipefail", "-c", clientBlock_});
    return RunProgram(argv, {}, "", std::chrono::seconds(240));
  }

  // Pastes the client block, aimed at `port`, into an interactive bash on a
  // terminal in `dir`, as a reader pastes it into the shell of the second
  // terminal: no rc files and no -e, so a failed command does not end it.
  // After the block come a line that shows the block's status and where the
  // shell stands ("pasted:STATUS:DIR"), and `exit`.
  std::unique_ptr<TerminalRun> Paste(const std::string& dir, int port) {
    std::vector<std::string> env = env_;
    env.insert(env.end(), {"REGISTRY_HOST=127.0.0.1:" + std::to_string(port), "TERM=dumb"});
    auto term = std::make_unique<TerminalRun>(
        TerminalRun::Program{{"/bin/bash", "--norc", "--noprofile", "-i"}, env, dir});
    term->Type(clientBlock_ + "echo \"pasted:$?:$PWD\"\nexit\n");
    return term;
  }

  TempDir tmp;

 private:
  std::string buildDir_ = fs::path(LODESTOW_BIN).parent_path().string();
  std::string serverBlock_, clientBlock_;
  std::vector<std::string> env_;
};

TEST(ReadmeQuickStart, RunsAsWrittenAgainstMakeServe) {
  REQUIRE_TOOLS("make", "bash", "skopeo", "umoci", "tar", "curl");
  QuickStart qs;
  TempDir& tmp = qs.tmp;
  // The client block starts at the "listening" line and waits for the
  // server itself; on a port taken meanwhile (the server then stops with a bind error) both go
  // again on another one.
  std::unique_ptr<Background> srv;
  RunResult run;
  for (int attempt = 0; attempt < 4; ++attempt) {
    int port = FreePort();
    srv = qs.StartServer(port);
    run = qs.RunClient(*srv, port);
    if (run.exitCode == 0 || srv->log().find("address already in use") == std::string::npos) break;
  }
  ASSERT_EQ(run.exitCode, 0) << "stdout:\n" << run.out << "\nstderr:\n" << run.err << "\nserver:\n" << srv->log();

  // The image went in under alice/hello:v1 and came back out whole.
  std::string pushed = LayoutManifest(tmp / "try/layout", "v1");
  ASSERT_FALSE(pushed.empty());
  EXPECT_EQ(ReadFileOr(tmp / "data/repos/alice/hello/tags/v1"), pushed);
  EXPECT_EQ(LayoutManifest(tmp / "try/pulled", "v1"), pushed);
  EXPECT_EQ(LayoutLayers(tmp / "try/pulled", "v1"), LayoutLayers(tmp / "try/layout", "v1"));
  // The remote commands answered last, from the server: the tag, then the owner.
  EXPECT_NE(run.out.rfind("\nv1\nalice"), std::string::npos) << run.out;
  // The management token is the user's alone, and 32 random bytes in hex.
  struct stat st {};
  ASSERT_EQ(::stat((tmp / ".admin-token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string token = ReadFileOr(tmp / ".admin-token");
  if (!token.empty() && token.back() == '\n') token.pop_back();
  EXPECT_EQ(token.size(), 64u) << token;
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
}

// With another server on the port, one started without an admin token, the
// new server stops after its "listening" line with a bind error, and the
// client block's wait does not take the old server for it: the block stops
// at its wait, before it changes anything.
TEST(ReadmeQuickStart, ClientBlockStopsWhenAnotherServerHoldsThePort) {
  REQUIRE_TOOLS("make", "bash", "curl");
  QuickStart qs;
  ServerProcess old(qs.tmp / "old-data");
  auto srv = qs.StartServer(old.port());
  RunResult run = qs.RunClient(*srv, old.port());
  EXPECT_TRUE(qs.WaitForLog(*srv, "address already in use")) << srv->log();
  EXPECT_NE(run.exitCode, 0) << run.out;
  EXPECT_NE(run.err.find("503"), std::string::npos) << run.err;
  EXPECT_FALSE(Exists(qs.tmp / "try")) << "the block went on past its wait";
  EXPECT_FALSE(Exists(qs.tmp / "data/owners/alice.json"));
  std::string log = srv->log();
  EXPECT_NE(log.find("lodestow listening on 127.0.0.1:" + std::to_string(old.port())), std::string::npos) << log;
  EXPECT_NE(log.find("address already in use"), std::string::npos) << log;
  EXPECT_TRUE(old.running());
}

// Pasted into an interactive shell, which goes on after a failed command,
// with no server on the port: the block stops at its wait by itself, with a
// failed status, and leaves the shell where it was and the clone as it was;
// at the top of the clone, and inside try/, where a paste must not make
// try/try. Both pastes wait for the server at once.
TEST(ReadmeQuickStart, ClientBlockPastedIntoAShellStopsWithoutAServer) {
  REQUIRE_TOOLS("bash", "curl");
  QuickStart top, inTry;
  // The server block ran once (it wrote the token), but no server runs now.
  for (QuickStart* qs : {&top, &inTry}) WriteFile(qs->tmp / ".admin-token", std::string(64, 'a'));
  fs::create_directories(inTry.tmp / "try");
  int port = FreePort();
  struct Pasted {
    QuickStart& qs;
    std::string dir;
    std::unique_ptr<TerminalRun> term;
  } pastes[] = {{top, top.tmp.path(), nullptr}, {inTry, inTry.tmp / "try", nullptr}};
  for (auto& p : pastes) p.term = p.qs.Paste(p.dir, port);
  for (auto& p : pastes) {
    SCOPED_TRACE(p.dir);
    EXPECT_TRUE(p.term->WaitFor("pasted:1:" + p.dir + "\n", std::chrono::seconds(90))) << p.term->Output();
    EXPECT_EQ(p.term->Wait(), 0) << p.term->Output();
    EXPECT_NE(p.term->Output().find("no server at 127.0.0.1:" + std::to_string(port) + " answers"), std::string::npos)
        << p.term->Output();
    EXPECT_FALSE(Exists(p.qs.tmp / "data")) << "the block went on past its wait";
  }
  EXPECT_FALSE(Exists(top.tmp / "try")) << "the block went on past its wait";
  EXPECT_EQ(ListTree(inTry.tmp / "try"), std::vector<std::string>{}) << "the block went on past its wait";
}

TEST(ReadmeNginxProxy, PushesAndPullsAMultiLayerImageThroughTheBlock) {
  std::string nginx = FindProgram("nginx");
  if (nginx.empty()) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh installs nginx-light)";
  REQUIRE_TOOLS("bash", "skopeo", "umoci", "openssl", "tar");
  TempDir tmp;
  for (const char* d : {"certs", "nginx"}) fs::create_directories(tmp / d);

  // A self-signed certificate for the loopback address, which skopeo trusts
  // through its certificate directory: TLS is verified, not switched off.
  auto cert =
      RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                  "-keyout", tmp / "nginx/key.pem", "-out", tmp / "nginx/cert.pem"},
                 {});
  ASSERT_EQ(cert.exitCode, 0) << cert.err;
  fs::copy_file(tmp / "nginx/cert.pem", tmp / "certs/ca.crt");

  // The server in token mode behind the proxy's https address, started by
  // the README's line in a directory that stands for the top of a clone (the
  // Makefile and build/ in it), with `make run` replaced by the target it
  // ends in: no lodestow on the PATH, and the data directory the line gives.
  int proxyPort = FreePort(), srvPort = FreePort();
  ASSERT_NE(srvPort, proxyPort);
  std::string why;
  auto serveLine =
      ReadmeBlockWith("nginx:serve",
                      {{"make run", "make --no-print-directory serve"},
                       {"127.0.0.1:5000", "127.0.0.1:" + std::to_string(srvPort)},
                       {"https://registry.example.com", "https://127.0.0.1:" + std::to_string(proxyPort)}},
                      why);
  ASSERT_TRUE(serveLine) << why;
  fs::create_directories(tmp / "clone");
  fs::create_symlink(std::string(LODESTOW_SOURCE_DIR) + "/Makefile", tmp / "clone/Makefile");
  fs::create_directory_symlink(fs::path(LODESTOW_BIN).parent_path(), tmp / "clone/build");
  Background srv({"/bin/bash", "-euo", "pipefail", "-c", *serveLine}, {"PATH=" + SystemPath(), "HOME=" + tmp.path()},
                 tmp / "clone", tmp / "server.log");
  ASSERT_TRUE(WaitForPort(srv, srvPort, "/_mgmt/health")) << "the README's serve line:\n"
                                                          << *serveLine << "\n"
                                                          << srv.log();
  std::string data = tmp / "clone/data";
  auto owner = RunLodestow({"owner", "add", "alice"}, {{"USER_DATA_DIR", data}, {"REGISTRY_PASSWORD", "alice-pw"}});
  ASSERT_EQ(owner.exitCode, 0) << owner.err;

  // The README's block with the certificate paths and ports of this run.
  auto block = ReadmeBlockWith("nginx:server",
                               {{"listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(proxyPort) + " ssl;"},
                                {"/etc/ssl/certs/registry.example.com.pem", tmp / "nginx/cert.pem"},
                                {"/etc/ssl/private/registry.example.com.key", tmp / "nginx/key.pem"},
                                {"http://127.0.0.1:5000", "http://127.0.0.1:" + std::to_string(srvPort)}},
                               why);
  ASSERT_TRUE(block) << why;
  std::string server = *block;
  std::string n = tmp / "nginx";
  std::string conf = (::geteuid() == 0 ? "user root;\n" : "") + std::string("worker_processes 1;\n") + "pid " + n +
                     "/nginx.pid;\n" + "error_log " + n + "/error.log warn;\n" +
                     "events { worker_connections 256; }\n" + "http {\n" + "  access_log " + n + "/access.log;\n" +
                     "  client_body_temp_path " + n + "/client_body;\n" + "  proxy_temp_path " + n + "/proxy;\n" +
                     "  fastcgi_temp_path " + n + "/fastcgi;\n" + "  uwsgi_temp_path " + n + "/uwsgi;\n" +
                     "  scgi_temp_path " + n + "/scgi;\n" + server + "}\n";
  WriteFile(n + "/nginx.conf", conf);
  Background proxy({nginx, "-p", n, "-c", n + "/nginx.conf", "-e", n + "/error.log", "-g", "daemon off;"},
                   {"PATH=" + SystemPath()}, n, n + "/stderr.log");
  ASSERT_TRUE(WaitForPort(proxy, proxyPort)) << "nginx did not come up:\n"
                                             << proxy.log() << ReadFileOr(n + "/error.log") << "\n"
                                             << conf;

  // An image of three layers, the middle one 9 MiB of random bytes.
  auto image = RunProgram({"env", "-C", tmp.path(), "bash", "-euo", "pipefail", "-c", R"(
    mkdir -p l1 l2 l3
    echo small > l1/small.txt
    head -c 9437184 /dev/urandom > l2/big.bin
    head -c 300000 /dev/urandom > l3/mid.bin
    for l in l1 l2 l3; do tar -C $l -cf $l.tar .; done
    umoci init --layout layout
    umoci new --image layout:v1
    for l in l1 l2 l3; do umoci raw add-layer --image layout:v1 $l.tar; done
  )"},
                          {});
  ASSERT_EQ(image.exitCode, 0) << image.err;
  auto layers = LayoutLayers(tmp / "layout", "v1");
  ASSERT_EQ(layers.size(), 3u);
  EXPECT_GT(layers[1].size, 8 * 1024 * 1024);

  WriteFile(tmp / "policy.json", R"({"default":[{"type":"insecureAcceptAnything"}]})");
  auto skopeo = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = SkopeoCommand(tmp.path());
    argv.insert(argv.end(), {"--policy", tmp / "policy.json", "copy", "--retry-times", "0"});
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, {}, "", std::chrono::seconds(120));
  };
  std::string ref = "docker://127.0.0.1:" + std::to_string(proxyPort) + "/alice/big:v1";
  auto push = skopeo(
      {"--dest-cert-dir", tmp / "certs", "--dest-creds", "alice:alice-pw", "oci:" + (tmp / "layout") + ":v1", ref});
  ASSERT_EQ(push.exitCode, 0) << push.err << "\nserver:\n" << srv.log() << "\nnginx:\n" << ReadFileOr(n + "/error.log");
  auto pull =
      skopeo({"--src-cert-dir", tmp / "certs", "--src-creds", "alice:alice-pw", ref, "oci:" + (tmp / "back") + ":v1"});
  ASSERT_EQ(pull.exitCode, 0) << pull.err << "\nserver:\n" << srv.log() << "\nnginx:\n" << ReadFileOr(n + "/error.log");

  std::string manifest = LayoutManifest(tmp / "layout", "v1");
  EXPECT_EQ(ReadFileOr(data + "/repos/alice/big/tags/v1"), manifest);
  EXPECT_EQ(LayoutManifest(tmp / "back", "v1"), manifest);
  EXPECT_EQ(LayoutLayers(tmp / "back", "v1"), layers);
  std::string hex = layers[1].digest.substr(7);
  std::error_code ec;
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(data + "/blobs/sha256/" + hex.substr(0, 2) + "/" + hex, ec)),
            layers[1].size);
  // A blob sent with chunked coding, as streaming clients send it: nginx
  // passes such a body on unbuffered only over HTTP/1.1 to the upstream.
  auto streamed = RunProgram({"env", "-C", tmp.path(), "PROXY=https://127.0.0.1:" + std::to_string(proxyPort), "bash",
                              "-euo", "pipefail", "-c", R"sh(
    c() { curl -fsS --max-time 120 --cacert certs/ca.crt "$@"; }
    tok=$(c -u alice:alice-pw "$PROXY/token?scope=repository:alice/stream:pull,push" |
          sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
    auth="Authorization: Bearer $tok"
    head -c 9437184 /dev/urandom > stream.bin
    dg=sha256:$(sha256sum stream.bin | cut -c1-64)
    loc=$(c -X POST -H "$auth" -o /dev/null -D - "$PROXY/v2/alice/stream/blobs/uploads/" |
          tr -d '\r' | sed -n 's/^[Ll]ocation: //p')
    loc=$(c -X PATCH -H "$auth" -H 'Transfer-Encoding: chunked' -H 'Content-Type: application/octet-stream' \
          --data-binary @stream.bin -o /dev/null -D - "$PROXY$loc" | tr -d '\r' | sed -n 's/^[Ll]ocation: //p')
    sep='?'; [[ $loc != *\?* ]] || sep='&'
    c -X PUT -H "$auth" -o /dev/null -w '%{http_code}\n' "$PROXY$loc${sep}digest=$dg"
    echo "$dg"
  )sh"},
                             {}, "", std::chrono::seconds(120));
  ASSERT_EQ(streamed.exitCode, 0) << streamed.err << "\nserver:\n" << srv.log();
  EXPECT_EQ(streamed.out.substr(0, 4), "201\n") << streamed.out;
  // The traffic went through nginx, and nginx streamed the request bodies
  // instead of spooling them to temporary files.
  std::string access = ReadFileOr(n + "/access.log");
  EXPECT_NE(access.find("\"PUT /v2/alice/big/manifests/v1 HTTP/1.1\" 201"), std::string::npos) << access;
  EXPECT_EQ(ReadFileOr(n + "/error.log").find("buffered to a temporary file"), std::string::npos)
      << ReadFileOr(n + "/error.log");
}

}  // namespace
