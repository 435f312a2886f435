// Owner commands (add, list, perms, password, delete), the permission flags
// and their one-line summary, and password input.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/quote.hpp"
#include "cli/commands.hpp"

namespace cli {

namespace {

constexpr std::string_view kPullNeedsScope = "--pull requires a scope (e.g. tarnwick/plinthyard)";

int ownerAdd(Admin& admin, const std::vector<std::string>& args) {
  if (args.empty()) {
    errOut("owner add <name> [--no-push] [--pull <scope>]...\n");
    return kExitUsage;
  }
  const std::string& name = args[0];
  auto flags = parsePermFlags(std::vector<std::string>(args.begin() + 1, args.end()), false);
  if (!flags) {
    printError(flags.error());
    return kExitUsage;
  }
  auto password = readPassword("Password");
  if (!password) {
    printError(password.error());
    return kExitFailed;
  }
  std::optional<store::Permissions> perms;
  if (flags->anyFlag) perms = flags->perms;
  auto owner = admin.CreateOwner(name, *password, perms);
  if (!owner) {
    printError(owner.error());
    return kExitFailed;
  }
  out(fmt::format("created owner {} at {}{}\n", base::Quote(owner->Name), formatOwnerTime(owner->CreatedAt),
                  permSummary(owner->Permissions)));
  return kExitOK;
}

int ownerList(Admin& admin) {
  auto names = admin.ListOwners();
  if (!names) {
    printError(names.error());
    return kExitFailed;
  }
  for (const auto& n : *names) out(n + "\n");
  return kExitOK;
}

int ownerPerms(Admin& admin, const std::vector<std::string>& args) {
  if (args.empty()) {
    errOut("owner perms <name> [--push] [--pull <scope>]... | --full\n");
    return kExitUsage;
  }
  const std::string& name = args[0];
  if (args.size() == 2 && args[1] == "--full") {
    if (base::Error err = admin.SetPermissions(name, std::nullopt)) {
      printError(err);
      return kExitFailed;
    }
    out(fmt::format("owner {} set to full access\n", base::Quote(name)));
    return kExitOK;
  }
  auto flags = parsePermFlags(std::vector<std::string>(args.begin() + 1, args.end()), true);
  if (!flags) {
    printError(flags.error());
    return kExitUsage;
  }
  if (base::Error err = admin.SetPermissions(name, flags->perms)) {
    printError(err);
    return kExitFailed;
  }
  out(fmt::format("updated permissions for owner {}{}\n", base::Quote(name), permSummary(flags->perms)));
  return kExitOK;
}

int ownerPassword(Admin& admin, const std::vector<std::string>& args) {
  if (args.empty()) {
    errOut("owner password <name>\n");
    return kExitUsage;
  }
  const std::string& name = args[0];
  // Only to fail before asking for a password when the owner is missing.
  if (auto existing = admin.GetOwner(name); !existing) {
    printError(existing.error());
    return kExitFailed;
  }
  auto password = readPassword("New password");
  if (!password) {
    printError(password.error());
    return kExitFailed;
  }
  // An owner deleted while the prompt waited stays deleted: "not found".
  if (base::Error err = admin.SetPassword(name, *password)) {
    printError(err);
    return kExitFailed;
  }
  out(fmt::format("password updated for owner {}\n", base::Quote(name)));
  return kExitOK;
}

int ownerDelete(Admin& admin, const std::vector<std::string>& args) {
  if (args.empty()) {
    errOut("owner delete <name>\n");
    return kExitUsage;
  }
  if (base::Error err = admin.DeleteOwner(args[0])) {
    printError(err);
    return kExitFailed;
  }
  out(fmt::format("deleted owner {}\n", base::Quote(args[0])));
  return kExitOK;
}

}  // namespace

int runOwner(Admin& admin, const std::vector<std::string>& args) {
  if (args.empty()) {
    errOut("owner: missing subcommand\n");
    return kExitUsage;
  }
  const std::string& sub = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (sub == "add") return ownerAdd(admin, rest);
  if (sub == "list") return ownerList(admin);
  if (sub == "perms") return ownerPerms(admin, rest);
  if (sub == "password") return ownerPassword(admin, rest);
  if (sub == "delete") return ownerDelete(admin, rest);
  errOut(fmt::format("owner: unknown subcommand {}\n", base::Quote(sub)));
  return kExitUsage;
}

base::Result<PermFlags> parsePermFlags(const std::vector<std::string>& words, bool push) {
  PermFlags res;
  res.perms.Push = push;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--pull") {
      if (i + 1 >= words.size()) return base::Fail(base::Error::New(std::string(kPullNeedsScope)));
      if (!res.perms.PullScopes) res.perms.PullScopes.emplace();
      res.perms.PullScopes->push_back(words[++i]);
    } else if (w == "--push") {
      res.perms.Push = true;
    } else if (w == "--no-push") {
      res.perms.Push = false;
    } else {
      return base::Fail(base::Errorf("unknown flag {}", base::Quote(w)));
    }
    res.anyFlag = true;
  }
  return res;
}

std::string permSummary(const std::optional<store::Permissions>& perms) {
  if (!perms) return " (full access)";
  std::string_view mode = perms->Push ? "push+pull" : "pull-only";
  if (!perms->PullScopes || perms->PullScopes->empty()) return fmt::format(" ({}, own namespace only)", mode);
  return fmt::format(" ({}, scopes: {})", mode, fmt::join(*perms->PullScopes, ", "));
}

namespace {

// What the prompt's signal handlers share with it. gSaved holds the
// terminal settings to put back; gEcho says who has the terminal: the
// caller's settings are in force (kEchoing), the prompt's quiet ones are
// (kQuiet), or the prompt gave the caller's back for a stop and takes the
// terminal again when it resumes (kStopped).
enum : sig_atomic_t { kEchoing, kQuiet, kStopped };
termios gSaved{};
volatile sig_atomic_t gEcho = kEchoing;

// The signals whose default action ends the program. Ending by one of them
// at the prompt would leave the terminal without echo, and not every shell
// puts it back.
constexpr int kEndingSignals[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1, SIGSEGV, SIGUSR2,
    SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

// The signals the prompt catches: the ending ones (real-time signals end a
// program too), the stop from the terminal, and the continuation.
sigset_t promptSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kEndingSignals) sigaddset(&set, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
  sigaddset(&set, SIGTSTP);
  sigaddset(&set, SIGCONT);
  return set;
}

// Everything below runs in signal handlers too: async-signal-safe calls only.

void setSignal(int sig, void (*handler)(int)) {
  struct sigaction act {};
  act.sa_handler = handler;
  sigemptyset(&act.sa_mask);
  ::sigaction(sig, &act, nullptr);
}

void mask(int how, int sig) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::sigprocmask(how, &one, nullptr);
}

// Echo off, the rest of the settings as saved.
void quieten() {
  termios quiet = gSaved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
}

// The caller's settings back on the terminal.
void giveBack() {
  if (gEcho == kQuiet) ::tcsetattr(STDIN_FILENO, TCSANOW, &gSaved);
}

// Back at the prompt after a stop. When the prompt gave the terminal back
// for the stop, the settings found now (the shell's, which may have changed
// them meanwhile) are the ones to restore later; otherwise (a stop the
// prompt could not see, SIGSTOP) the shell may have switched echo on again.
// Either way echo goes off again.
void takeAgain() {
  if (gEcho == kStopped) {
    ::tcgetattr(STDIN_FILENO, &gSaved);
    gEcho = kQuiet;
  }
  if (gEcho == kQuiet) quieten();
}

void onEndingSignal(int sig) {
  giveBack();
  gEcho = kEchoing;
  setSignal(sig, SIG_DFL);
  ::raise(sig);
  mask(SIG_UNBLOCK, sig);  // ends the program here
}

void onStop(int sig) {
  int saved = errno;
  giveBack();
  if (gEcho == kQuiet) gEcho = kStopped;
  struct sigaction stop {}, mine {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  ::sigaction(sig, &stop, &mine);
  ::raise(sig);
  mask(SIG_UNBLOCK, sig);  // stops here until continued
  mask(SIG_BLOCK, sig);
  ::sigaction(sig, &mine, nullptr);  // the next stop is handled alike
  takeAgain();
  errno = saved;
}

void onContinue(int) {
  int saved = errno;
  takeAgain();
  errno = saved;
}

// Switches echo off on the terminal that standard input is, for as long as it
// lives, and then restores the settings and ends the prompt's line, which the
// Enter key did not. Whenever the program stops or ends meanwhile, the
// terminal gets its settings back first: a stop (Ctrl-Z) hands them back and
// echo goes off again when the program continues (after fg, the shell has
// put its own settings in force); a signal that ends the program restores
// them, then ends it as it would have. Only signals left at their default
// are caught: one the caller ignores (nohup, trap '' INT) stays ignored.
// Input that is not a terminal is left alone.
class EchoOff {
 public:
  EchoOff() {
    if (::isatty(STDIN_FILENO) == 0) return;
    Blocked during(handled_);
    if (::tcgetattr(STDIN_FILENO, &gSaved) != 0) return;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig == SIGTSTP) {
        catchIfDefault(sig, onStop);
      } else if (sig == SIGCONT) {
        catchIfDefault(sig, onContinue);
      } else if (sigismember(&handled_, sig) == 1) {
        catchIfDefault(sig, onEndingSignal);
      }
    }
    gEcho = kQuiet;
    quieten();
    termios now{};
    active_ = ::tcgetattr(STDIN_FILENO, &now) == 0 && (now.c_lflag & ECHO) == 0;
    if (!active_) putBack();
  }
  ~EchoOff() {
    if (!active_) return;
    {
      // A signal that comes meanwhile is taken after, as the caller would take it.
      Blocked during(handled_);
      giveBack();
      putBack();
    }
    errOut("\n");
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  // The signals in `set` held back for as long as it lives.
  struct Blocked {
    explicit Blocked(sigset_t& set) {
      set = promptSignals();
      ::sigprocmask(SIG_BLOCK, &set, &before);
    }
    ~Blocked() { ::sigprocmask(SIG_SETMASK, &before, nullptr); }
    sigset_t before;
  };

  void catchIfDefault(int sig, void (*handler)(int)) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) return;
    struct sigaction act {};
    act.sa_handler = handler;
    // Handlers do not run inside each other, and the read at the prompt
    // goes on after one returns.
    act.sa_mask = handled_;
    act.sa_flags = SA_RESTART;
    if (::sigaction(sig, &act, nullptr) == 0) caught_.push_back(sig);
  }

  // Gives the caught signals their default handling back.
  void putBack() {
    gEcho = kEchoing;
    for (int sig : caught_) setSignal(sig, SIG_DFL);
    caught_.clear();
  }

  sigset_t handled_{};
  std::vector<int> caught_;  // the signals whose handler is in place
  bool active_ = false;
};

}  // namespace

base::Result<std::string> readPassword(std::string_view label) {
  if (const char* env = std::getenv("REGISTRY_PASSWORD"); env != nullptr && *env != '\0') return std::string(env);
  std::string line;
  {
    // Echo goes off before the prompt shows, so nothing typed at it is seen.
    EchoOff quiet;
    errOut(fmt::format("{}: ", label));
    for (;;) {
      int c = std::getc(stdin);
      if (c == EOF) {
        if (std::ferror(stdin)) {
          int e = errno;
          return base::Fail(base::SysError("read", "/dev/stdin", e));
        }
        break;  // end of input: what was read so far is the line
      }
      line.push_back(static_cast<char>(c));
      if (c == '\n') break;
    }
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty()) return base::Fail(base::Error::New("password is empty"));
  return line;
}

std::string formatOwnerTime(base::Time t) {
  // The zero time stands for "no creation time" and shows as year 1, as the
  // owner view writes it.
  if (t == base::Time{}) return "0001-01-01T00:00:00Z";
  return base::FormatRFC3339(t);
}

}  // namespace cli
