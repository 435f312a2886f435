// Repository and tag commands (list, delete) and garbage collection.
#include <cstdio>

#include <fmt/format.h>

#include "base/quote.hpp"
#include "cli/commands.hpp"

namespace cli {

namespace {

// Shared by the list commands: an error prints and exits with kExitFailed, otherwise each item
// goes on its own line and an empty list prints nothing.
int printLines(const base::Result<std::vector<std::string>>& items) {
  if (!items) {
    printError(items.error());
    return kExitFailed;
  }
  for (const auto& s : *items) out(s + "\n");
  return kExitOK;
}

int repoDelete(Admin& admin, const std::vector<std::string>& args) {
  if (args.empty()) {
    errOut("repo delete <owner>/<name>\n");
    return kExitUsage;
  }
  // A malformed reference is the caller's input error, so it exits with kExitUsage; only a failure
  // of the delete itself gives kExitFailed.
  auto ref = store::ParseRepo(args[0]);
  if (!ref) {
    printError(ref.error());
    return kExitUsage;
  }
  const auto& [owner, name] = *ref;
  if (base::Error err = admin.DeleteRepo(owner, name)) {
    printError(err);
    return kExitFailed;
  }
  out(fmt::format("deleted repo {}/{}\n", owner, name));
  return kExitOK;
}

int tagList(Admin& admin, const std::vector<std::string>& args) {
  if (args.empty()) {
    errOut("tag list <owner>/<name>\n");
    return kExitUsage;
  }
  auto ref = store::ParseRepo(args[0]);
  if (!ref) {
    printError(ref.error());
    return kExitUsage;
  }
  return printLines(admin.ListTags(ref->first, ref->second));
}

int tagDelete(Admin& admin, const std::vector<std::string>& args) {
  if (args.empty()) {
    errOut("tag delete <owner>/<name>:<tag>\n");
    return kExitUsage;
  }
  // The tag is split off first, and only the part before the colon is checked as a repository
  // reference.
  auto parts = splitRepoTag(args[0]);
  if (!parts) {
    errOut("expected <owner>/<name>:<tag>\n");
    return kExitUsage;
  }
  auto ref = store::ParseRepo(parts->repo);
  if (!ref) {
    printError(ref.error());
    return kExitUsage;
  }
  const auto& [owner, name] = *ref;
  if (base::Error err = admin.DeleteTag(owner, name, parts->tag)) {
    printError(err);
    return kExitFailed;
  }
  out(fmt::format("deleted tag {}/{}:{}\n", owner, name, parts->tag));
  return kExitOK;
}

}  // namespace

int runRepo(Admin& admin, const std::vector<std::string>& args) {
  if (args.empty()) {
    errOut("repo: missing subcommand\n");
    return kExitUsage;
  }
  const std::string& sub = args[0];
  if (sub == "list") {
    // A second word narrows the list to that owner; any words after it are ignored.
    if (args.size() >= 2) return printLines(admin.ListReposByOwner(args[1]));
    return printLines(admin.ListRepos());
  }
  if (sub == "delete") return repoDelete(admin, std::vector<std::string>(args.begin() + 1, args.end()));
  errOut(fmt::format("repo: unknown subcommand {}\n", base::Quote(sub)));
  return kExitUsage;
}

int runTag(Admin& admin, const std::vector<std::string>& args) {
  if (args.empty()) {
    errOut("tag: missing subcommand\n");
    return kExitUsage;
  }
  const std::string& sub = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (sub == "list") return tagList(admin, rest);
  if (sub == "delete") return tagDelete(admin, rest);
  errOut(fmt::format("tag: unknown subcommand {}\n", base::Quote(sub)));
  return kExitUsage;
}

// Names of removed blobs go to standard output, one per line, and the count goes through errOut,
// so a script can capture the names alone.
int runGC(Admin& admin) {
  auto removed = admin.GC();
  if (!removed) {
    printError(removed.error());
    return kExitFailed;
  }
  for (const auto& d : *removed) out(d + "\n");
  // Flushed so the buffered names are written before the count goes out through errOut.
  std::fflush(stdout);
  errOut(fmt::format("removed {} unreferenced blob(s)\n", removed->size()));
  return kExitOK;
}

// Splits at the last colon: "org/app:v1" gives repo "org/app" and tag "v1". No colon, a leading
// colon (":v1") or a trailing one ("org/app:") gives nullopt.
std::optional<RepoTag> splitRepoTag(std::string_view word) {
  size_t i = word.rfind(':');
  if (i == std::string_view::npos || i == 0 || i == word.size() - 1) return std::nullopt;
  return RepoTag{std::string(word.substr(0, i)), std::string(word.substr(i + 1))};
}

}  // namespace cli
