// bench/registry_bench.sh run from a shell set up as the README's quick
// start says (REGISTRY_REMOTE and REGISTRY_ADMIN_TOKEN exported, naming the
// user's own registry): it measures only the servers it starts, adds
// nothing to the user's registry, and leaves no server of its own running
// and nothing in its data parent, after a whole run of two binaries and
// after one interrupted as Ctrl-C interrupts it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.hpp"

namespace ts = testing_support;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUserToken = "the-users-own-admin-token";
const std::string kScript = std::string(LODESTOW_SOURCE_DIR) + "/bench/registry_bench.sh";

// The path of `tool` in PATH, "" when it is not installed.
std::string programPath(const std::string& tool) {
  auto r = ts::RunProgram({"sh", "-c", "command -v " + tool}, {});
  std::string p = r.exitCode == 0 ? r.out : "";
  while (!p.empty() && p.back() == '\n') p.pop_back();
  return p;
}

// PIDs of the live processes whose environment sets USER_DATA_DIR below
// `parent`: the benchmark's servers and command line calls.
std::vector<pid_t> processesBelow(const std::string& parent) {
  std::vector<pid_t> found;
  const std::string want = "USER_DATA_DIR=" + parent + "/";
  DIR* d = ::opendir("/proc");
  if (!d) return found;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string env = ts::ReadFileOr("/proc/" + std::to_string(pid) + "/environ");
    for (size_t at = 0; at < env.size(); at = env.find('\0', at) + 1) {
      if (env.compare(at, want.size(), want) == 0) {
        found.push_back(pid);
        break;
      }
      if (env.find('\0', at) == std::string::npos) break;
    }
  }
  ::closedir(d);
  return found;
}

// Fails the test for every server the benchmark left below `parent`, and
// ends it.
void expectNoneLeft(const std::string& parent) {
  for (pid_t pid : processesBelow(parent)) {
    std::string cmd = ts::ReadFileOr("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    ADD_FAILURE() << "left running: " << cmd;
    ::kill(pid, SIGKILL);
  }
}

class RegistryBenchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"curl", "jq", "python3", "openssl", "skopeo", "wrk"}) {
      if (programPath(tool).empty()) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh --bench)";
    }
    std::filesystem::create_directories(parent);
  }

  // The benchmark's command: the quick start's variables naming the user's
  // registry, data directories below `parent`, the stock wrk (the
  // manifest GET figure needs no HEAD), then `args`.
  std::vector<std::string> command(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"env",
                                     "REGISTRY_REMOTE=" + user.base(),
                                     std::string("REGISTRY_ADMIN_TOKEN=") + kUserToken,
                                     "USER_DATA_DIR=" + userData,
                                     "BENCH_DATA_PARENT=" + parent,
                                     "BENCH_WRK=" + programPath("wrk"),
                                     kScript,
                                     "--bin",
                                     LODESTOW_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // The user's registry holds only its own owner.
  void expectUserRegistryUntouched() {
    auto owners = ts::Http(user.port(), {"GET", "/_mgmt/owners", {{"Authorization", std::string("Bearer ") + kUserToken}}});
    EXPECT_EQ(owners.status, 200) << owners.body;
    EXPECT_EQ(owners.body.find("bench"), std::string::npos) << owners.body;
  }

  ts::TempDir dir;
  std::string userData = dir / "user-data";
  std::string parent = dir / "bench";
  ts::ServerProcess user{userData, {{"REGISTRY_ADMIN_TOKEN", kUserToken}}};
};

TEST_F(RegistryBenchTest, MeasuresOnlyItsOwnServersAndStopsThemAll) {
  auto run = ts::RunProgram(command({"--bin", LODESTOW_BIN, "-n", "1", "-d", "1", "-o", "manifest", "4096"}), {}, "",
                            std::chrono::seconds(240));
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  size_t figures = 0;
  for (size_t at = run.out.find("\nmanifest_get_rps "); at != std::string::npos;
       at = run.out.find("\nmanifest_get_rps ", at + 1)) {
    EXPECT_NE(run.out.compare(at, 22, "\nmanifest_get_rps NA "), 0) << run.out << run.err;
    ++figures;
  }
  EXPECT_EQ(figures, 2u) << "one figure per binary: " << run.out << run.err;
  expectUserRegistryUntouched();
  expectNoneLeft(parent);
  EXPECT_EQ(ts::ListTree(parent), std::vector<std::string>{});
}

// Ctrl-C reaches the whole foreground job, the benchmark and what it runs
// in the foreground; its servers run in the background, where a shell
// ignores it, so the benchmark itself must stop them.
TEST_F(RegistryBenchTest, AnInterruptedRunStopsItsServer) {
  std::vector<std::string> argv = command({"-n", "1", "-d", "60", "-o", "manifest", "4096"});
  std::string out = dir / "out";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setpgid(0, 0);
    ::signal(SIGINT, SIG_DFL);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1), ::dup2(fd, 2);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  // Interrupted once its figures are under way (60 s at most).
  bool measuring = false;
  for (int i = 0; i < 1200 && !measuring; ++i) {
    std::this_thread::sleep_for(50ms);
    measuring = ts::ReadFileOr(out).find("# server ") != std::string::npos;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
  }
  EXPECT_TRUE(measuring) << ts::ReadFileOr(out);
  EXPECT_FALSE(processesBelow(parent).empty()) << "no server of the benchmark to stop";
  ::kill(-pid, SIGINT);
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 1200 && done == 0; ++i) {
    done = ::waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(50ms);
  }
  if (done == 0) {
    ADD_FAILURE() << "the benchmark did not end after the interrupt: " << ts::ReadFileOr(out);
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << ": " << ts::ReadFileOr(out);
  }
  expectUserRegistryUntouched();
  expectNoneLeft(parent);
  EXPECT_EQ(ts::ListTree(parent), std::vector<std::string>{});
}

}  // namespace
