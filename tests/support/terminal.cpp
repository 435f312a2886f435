/*
 * Runs a program with a pseudo-terminal as its standard streams and controlling terminal, so a
 * test can read its output, type at it, signal it and collect how it ended. The parent keeps
 * master_ for reading and typing, and the child takes slave_ as descriptors 0 to 2 in a new
 * session. In the AsJob form a middle shell process leads the session, puts the job in its own
 * foreground group, and sends the job's pid and then each waitpid status over statusPipe_. Output
 * collects in out_ only while a reading method runs.
 */
#include "support/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#ifndef LODESTOW_BIN
// execve does not search PATH, so without a build-time definition this name is resolved against
// the working directory.
#define LODESTOW_BIN "lodestow"
#endif

namespace testing_support {

namespace {

// The program's argument and environment vectors, prepared before a fork.
struct Exec {
  // argv and envp hold pointers into this object's own strings, and each list ends with the null
  // pointer execve needs; building them before fork leaves the child only ready arrays to pass.
  Exec(std::vector<std::string> w, std::vector<std::string> e) : envs(std::move(e)), words(std::move(w)) {
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : words) argv.push_back(s.data());
    argv.push_back(nullptr);
  }
  std::vector<std::string> envs, words;
  std::vector<char*> envp, argv;
};

// `lodestow args...`.
std::vector<std::string> lodestowWords(const std::vector<std::string>& args) {
  std::vector<std::string> words = {LODESTOW_BIN};
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

// A program that a test ends by a signal leaves no core file behind.
void noCoreFiles() {
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

// Reads exactly `n` bytes within `ms` milliseconds.
bool readFull(int fd, void* buf, size_t n, int ms) {
  // One deadline covers the whole read: each poll waits only for the time left, and a short read
  // loops for the rest. For example, 4 bytes that arrive as 1 and then 3 take two rounds. End of
  // file, an error or a passed deadline returns false.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    if (left.count() < 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

bool TerminalRun::openTerminal() {
  if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    return false;
  }
  return true;
}

TerminalRun::TerminalRun(AsJob, const std::vector<std::string>& args, const Env& env) {
  if (!openTerminal()) return;
  Exec ex(lodestowWords(args), ChildEnvironment(env));
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  shell_ = ::fork();
  if (shell_ == 0) {
    // The shell: leads the terminal's session, starts the job in the
    // foreground and reports what waitpid says of it until it ends.
    ::close(fds[0]);
    ::close(master_);
    ::setsid();
    ::ioctl(slave_, TIOCSCTTY, 0);
    pid_t job = ::fork();
    if (job == 0) {
      ::close(fds[1]);
      ::setpgid(0, 0);
      ::signal(SIGTTOU, SIG_IGN);  // a background group may not take the terminal otherwise
      ::tcsetpgrp(slave_, ::getpid());
      ::signal(SIGTTOU, SIG_DFL);
      noCoreFiles();
      for (int fd = 0; fd < 3; ++fd) ::dup2(slave_, fd);
      ::close(slave_);
      ::execve(LODESTOW_BIN, ex.argv.data(), ex.envp.data());
      ::_exit(127);
    }
    ::setpgid(job, job);
    // The job's pid goes first so the test knows whom to signal; every later write on the pipe is
    // one waitpid status.
    if (::write(fds[1], &job, sizeof job) != sizeof job) ::_exit(1);
    for (;;) {
      int status = 0;
      // WUNTRACED and WCONTINUED also report stops and resumptions; the shell leaves once the job
      // has exited or been killed, which closes the pipe's write end.
      if (::waitpid(job, &status, WUNTRACED | WCONTINUED) != job) ::_exit(1);
      if (::write(fds[1], &status, sizeof status) != sizeof status) ::_exit(1);
      if (WIFEXITED(status) || WIFSIGNALED(status)) ::_exit(0);
    }
  }
  ::close(fds[1]);
  statusPipe_ = fds[0];
  EXPECT_GT(shell_, 0) << "fork: " << std::strerror(errno);
  pid_t job = -1;
  // Waits up to ten seconds for the pid; if it does not come, pid_ stays -1, which the later
  // methods treat as no program.
  if (shell_ > 0 && readFull(statusPipe_, &job, sizeof job, 10'000)) pid_ = job;
  EXPECT_GT(pid_, 0) << "the job did not start";
}

TerminalRun::TerminalRun(const std::vector<std::string>& args, const Env& env, const std::vector<int>& ignored) {
  start(lodestowWords(args), ChildEnvironment(env), "", ignored);
}

TerminalRun::TerminalRun(const Program& program) {
  if (program.argv.empty()) {
    ADD_FAILURE() << "TerminalRun: no program";
    return;
  }
  start(program.argv, program.environment, program.cwd, {});
}

void TerminalRun::start(std::vector<std::string> words, std::vector<std::string> envs, const std::string& cwd,
                        const std::vector<int>& ignored) {
  if (!openTerminal()) return;
  Exec ex(std::move(words), std::move(envs));
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setsid();
    ::ioctl(slave_, TIOCSCTTY, 0);
    // Signals set to SIG_IGN stay ignored across execve, so the program starts with them ignored.
    for (int sig : ignored) ::signal(sig, SIG_IGN);
    noCoreFiles();
    for (int fd = 0; fd < 3; ++fd) ::dup2(slave_, fd);
    ::close(master_);
    ::close(slave_);
    // Exit code 126 marks a failed chdir and 127 a failed execve, so Wait can tell these two
    // failures apart.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(ex.argv[0], ex.argv.data(), ex.envp.data());
    ::_exit(127);
  }
  EXPECT_GT(pid_, 0) << "fork: " << std::strerror(errno);
}

TerminalRun::~TerminalRun() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // With a shell, the shell is the job's parent and reaps it; only a direct child is waited for
    // here.
    if (shell_ <= 0) ::waitpid(pid_, nullptr, 0);
  }
  if (shell_ > 0) {
    ::kill(shell_, SIGKILL);
    ::waitpid(shell_, nullptr, 0);
  }
  if (statusPipe_ >= 0) ::close(statusPipe_);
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
  // Searches Output(), so a `text` written with "\n" matches the terminal's "\r\n"; each pass
  // polls for up to 50 milliseconds.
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

bool TerminalRun::nextStatus(int& status, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (shell_ > 0) {
      pollfd p{statusPipe_, POLLIN, 0};
      // A pending status on the pipe is read in full within a second; without a shell, waitpid
      // with WNOHANG checks the direct child. Output is read between checks so the terminal buffer
      // keeps draining.
      if (::poll(&p, 1, 0) > 0) return readFull(statusPipe_, &status, sizeof status, 1'000);
    } else if (::waitpid(pid_, &status, WNOHANG | WUNTRACED) == pid_) {
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    readSome(20);
  }
}

int TerminalRun::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    if (std::chrono::steady_clock::now() > deadline || !nextStatus(status, 60'000)) return -1;
  } while (!WIFEXITED(status) && !WIFSIGNALED(status));
  // The program has been reaped, so the destructor must not signal it or wait for its pid.
  pid_ = -1;
  while (readSome(0)) {
  }
  endSignal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  // A program killed by SIGTERM gives -1 here and SIGTERM from EndSignal; one that exits with 3
  // gives 3 and EndSignal 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int TerminalRun::WaitStopped() {
  if (pid_ <= 0 || shell_ <= 0) return 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline && nextStatus(status, 10'000)) {
    if (WIFSTOPPED(status)) return WSTOPSIG(status);
    if (WIFEXITED(status) || WIFSIGNALED(status)) return 0;
  }
  return 0;
}

void TerminalRun::SetEcho(bool on) {
  termios t{};
  ASSERT_EQ(::tcgetattr(slave_, &t), 0) << std::strerror(errno);
  if (on) {
    t.c_lflag |= ECHO;
  } else {
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  }
  ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &t), 0) << std::strerror(errno);
}

std::string TerminalRun::Output() const {
  std::string s;
  for (size_t i = 0; i < out_.size(); ++i) {
    // Only a \r directly followed by \n is dropped, so "a\r\nb\rc" gives "a\nb\rc". A trailing \r
    // whose \n has not been read yet appears now and disappears once the \n arrives.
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
