// The commands of the administration command line and the helpers they share.
// Every command writes its results on standard output and its complaints on
// standard error, and returns the process's exit code:
//   0 success, 1 a failed backend operation or password input, 2 a usage error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "cli/admin.hpp"
#include "store/store.hpp"

namespace cli {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// The help text, without its final newline.
extern const std::string_view kHelpText;
// Writes the help text and one newline on standard output.
void printHelp();

// ---- owners (owner.cpp) ----

int runOwner(Admin& admin, const std::vector<std::string>& args);

struct PermFlags {
  store::Permissions perms;
  bool anyFlag = false;
};
// Reads "--push", "--no-push" and "--pull <scope>" left to right, push
// starting at `push`. A flag error ("--pull" without its scope, any other
// word) returns no block.
base::Result<PermFlags> parsePermFlags(const std::vector<std::string>& words, bool push);
// " (full access)", " (push+pull, own namespace only)", " (pull-only, scopes: a/b, c/*)".
std::string permSummary(const std::optional<store::Permissions>& perms);
// The password: REGISTRY_PASSWORD when set and not empty; otherwise one line
// read from standard input after the prompt "<label>: " on standard error,
// without echo when standard input is a terminal.
base::Result<std::string> readPassword(std::string_view label);
// A creation time as the owner view shows it: "2006-01-02T15:04:05Z", the
// fraction dropped; the zero time is year 1.
std::string formatOwnerTime(base::Time t);

// ---- repositories, tags and garbage collection (repo.cpp) ----

int runRepo(Admin& admin, const std::vector<std::string>& args);
int runTag(Admin& admin, const std::vector<std::string>& args);
int runGC(Admin& admin);

struct RepoTag {
  std::string repo;
  std::string tag;
};
// Cuts "<owner>/<name>:<tag>" at its last ":"; nothing when there is no ":",
// or when the last one is the word's first or last character.
std::optional<RepoTag> splitRepoTag(std::string_view word);

// ---- trust bindings (federation.cpp) ----

int runFederation(Admin& admin, const std::vector<std::string>& args);
int runFederationAdd(Admin& admin, const std::vector<std::string>& args);
int runFederationList(Admin& admin);
// "org/repo[@env]  pinned=yes|no (mode, ...)[ owner=x][  # description]".
std::string bindingSummary(const store::TrustBinding& b);

// ---- output helpers (cli.cpp) ----

// Writes text on standard output / standard error as is.
void out(std::string_view s);
void errOut(std::string_view s);
// Writes the error's message and a newline on standard error.
void printError(const base::Error& e);

}  // namespace cli
