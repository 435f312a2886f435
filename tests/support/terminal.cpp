#include "support/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#ifndef LODESTOW_BIN
#define LODESTOW_BIN "lodestow"
#endif

namespace testing_support {

TerminalRun::TerminalRun(const std::vector<std::string>& args, const Env& env, const std::vector<int>& ignored) {
  std::vector<std::string> words = {LODESTOW_BIN};
  words.insert(words.end(), args.begin(), args.end());
  start(LODESTOW_BIN, std::move(words), ChildEnvironment(env), "", ignored);
}

TerminalRun::TerminalRun(const Program& program) {
  if (program.argv.empty()) {
    ADD_FAILURE() << "TerminalRun: no program";
    return;
  }
  start(program.argv[0], program.argv, program.environment, program.cwd, {});
}

void TerminalRun::start(const std::string& path, std::vector<std::string> words, std::vector<std::string> envs,
                        const std::string& cwd, const std::vector<int>& ignored) {
  if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    return;
  }
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setsid();
    ::ioctl(slave_, TIOCSCTTY, 0);
    for (int sig : ignored) ::signal(sig, SIG_IGN);
    for (int fd = 0; fd < 3; ++fd) ::dup2(slave_, fd);
    ::close(master_);
    ::close(slave_);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  EXPECT_GT(pid_, 0) << "fork: " << std::strerror(errno);
}

TerminalRun::~TerminalRun() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
}

bool TerminalRun::readSome(int ms) {
  pollfd p{master_, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char buf[4096];
  ssize_t n = ::read(master_, buf, sizeof buf);
  if (n <= 0) return false;
  out_.append(buf, static_cast<size_t>(n));
  return true;
}

bool TerminalRun::WaitFor(const std::string& text, std::chrono::seconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (Output().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    readSome(50);
  }
  return true;
}

bool TerminalRun::Echoing() const {
  termios t{};
  EXPECT_EQ(::tcgetattr(slave_, &t), 0) << std::strerror(errno);
  return (t.c_lflag & ECHO) != 0;
}

void TerminalRun::Type(const std::string& text) {
  EXPECT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

void TerminalRun::Signal(int sig) {
  if (pid_ > 0) {
    EXPECT_EQ(::kill(pid_, sig), 0) << std::strerror(errno);
  }
}

int TerminalRun::Wait() {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) return -1;
    readSome(20);
  }
  pid_ = -1;
  while (readSome(0)) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string TerminalRun::Output() const {
  std::string s;
  for (size_t i = 0; i < out_.size(); ++i) {
    if (out_[i] == '\r' && i + 1 < out_.size() && out_[i + 1] == '\n') continue;
    s.push_back(out_[i]);
  }
  return s;
}

RunResult PasswordChangeAtATerminal(const std::string& name, const Env& env, const std::function<void()>& meanwhile) {
  TerminalRun term({"owner", "password", name}, env);
  RunResult r;
  if (term.WaitFor("New password: ")) {
    meanwhile();
    term.Type("new pw\r");
  }
  r.exitCode = term.Wait();
  r.out = term.Output();
  return r;
}

}  // namespace testing_support
