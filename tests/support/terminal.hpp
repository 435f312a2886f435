// The lodestow binary run on a pseudo-terminal, as a person at a terminal
// runs it: standard input, output and error are the terminal, which is also
// the process's controlling terminal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/harness.hpp"

namespace testing_support {

class TerminalRun {
 public:
  // Starts `lodestow args...` with an environment made of `env` (plus PATH
  // and HOME) and the signals `ignored` ignored, as nohup or trap '' would
  // leave them. A failure to start fails the test.
  TerminalRun(const std::vector<std::string>& args, const Env& env, const std::vector<int>& ignored = {});
  // As a job-control shell starts a job: in a process group of its own that
  // is the terminal's foreground group, below a parent in the same session
  // (a stand-in for the shell that reports the job's stops and end). So a
  // stop signal stops it, which it would not in an orphaned process group.
  struct AsJob {};
  TerminalRun(AsJob, const std::vector<std::string>& args, const Env& env);
  // Any other program: argv[0] is its path; it gets exactly `environment`
  // ("NAME=value" entries) and starts in `cwd`.
  struct Program {
    std::vector<std::string> argv;
    std::vector<std::string> environment;
    std::string cwd;
  };
  explicit TerminalRun(const Program& program);
  // Kills the program when it still runs.
  ~TerminalRun();
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  // Reads what the program writes until it holds `text`; false when it has
  // not come `within` (30 seconds unless given) or the program ended first.
  bool WaitFor(const std::string& text, std::chrono::seconds within = std::chrono::seconds(30));
  // Whether the terminal echoes what is typed, as the program left it.
  bool Echoing() const;
  // Types `text` at the terminal.
  void Type(const std::string& text);
  // Sends the program the signal `sig`.
  void Signal(int sig);
  // Waits (at most 60 seconds) for the program to end and reads the rest of
  // its output; its exit code, or -1 when it did not exit by itself.
  int Wait();
  // The signal that ended the program (after Wait), 0 when none did.
  int EndSignal() const { return endSignal_; }
  // A job only: waits (at most 10 seconds) until the program has stopped;
  // the signal that stopped it, 0 when it did not stop.
  int WaitStopped();
  // Sets echo on or off on the terminal, as a shell does between jobs.
  void SetEcho(bool on);
  // Everything written on the terminal so far, "\r\n" turned into "\n".
  std::string Output() const;

 private:
  // Reads what is available within `ms` milliseconds; false when nothing came.
  bool readSome(int ms);
  bool openTerminal();
  // Forks `argv[0]` with `argv` and `envp` on the terminal, in a session of
  // its own, in `cwd` unless it is empty, with the signals `ignored` ignored.
  void start(std::vector<std::string> argv, std::vector<std::string> envp, const std::string& cwd,
             const std::vector<int>& ignored);
  // The program's next change of state as waitpid(2) words it, reading its
  // output meanwhile; false when none came within `ms` milliseconds.
  bool nextStatus(int& status, int ms);

  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  pid_t shell_ = -1;      // a job's parent, which reports its changes of state
  int statusPipe_ = -1;   // where it reports them
  int endSignal_ = 0;
  std::string out_;
};

// Runs `lodestow owner password <name>` at a terminal, calls `meanwhile`
// while its prompt waits, then types a password. The result holds the exit
// code and, as `out`, everything the terminal showed.
RunResult PasswordChangeAtATerminal(const std::string& name, const Env& env, const std::function<void()>& meanwhile);

}  // namespace testing_support
