// Owner commands (add, list, perms, password, delete), the permission flags
// and their one-line summary, and password input.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>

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

// The terminal settings to put back when a signal ends the program while
// echo is off (Ctrl-C at the prompt), so the shell is not left without echo.
termios gEchoSaved{};
volatile sig_atomic_t gEchoOff = 0;
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restoreEchoAndDie(int sig) {
  if (gEchoOff) ::tcsetattr(STDIN_FILENO, TCSANOW, &gEchoSaved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Switches echo off on the terminal that standard input is, for as long as it
// lives, and then restores the settings and ends the prompt's line, which the
// Enter key did not. A signal that ends the program meanwhile restores them
// too; a signal the caller ignores (nohup, trap '' INT) stays ignored, so it
// does not end the program at the prompt either. Input that is not a
// terminal is left alone.
class EchoOff {
 public:
  EchoOff() {
    if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &gEchoSaved) != 0) return;
    struct sigaction restore {};
    restore.sa_handler = restoreEchoAndDie;
    sigemptyset(&restore.sa_mask);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], nullptr, &previous_[i]);
      caught_[i] = previous_[i].sa_handler != SIG_IGN;
      if (caught_[i]) ::sigaction(kEndingSignals[i], &restore, nullptr);
    }
    termios quiet = gEchoSaved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    gEchoOff = 1;
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    if (!active_) putBack();
  }
  ~EchoOff() {
    if (!active_) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &gEchoSaved);
    putBack();
    errOut("\n");
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  // Gives the signals back their earlier handling.
  void putBack() {
    gEchoOff = 0;
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      if (caught_[i]) ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
    }
  }

  struct sigaction previous_[std::size(kEndingSignals)] {};
  bool caught_[std::size(kEndingSignals)] {};  // the handler that restores echo is in place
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
