// The dispatcher of the administration command line and its help text.
#include <cstdio>

#include "cli/cli.hpp"
#include "cli/commands.hpp"

namespace cli {

// The text printHelp writes. The raw string keeps its layout as it stands and has no final
// newline; printHelp adds that newline.
const std::string_view kHelpText = R"HELP(lodestow — OCI registry + admin CLI

Usage:
  lodestow serve                                      Run the registry server (default)
  lodestow owner add <name> [--no-push] [--pull <scope>]...
                                                      Create an owner (password from REGISTRY_PASSWORD or stdin).
                                                      With no flags the owner gets full access; --no-push makes it
                                                      pull-only; --pull adds a cross-namespace pull scope glob
                                                      (e.g. tarnwick/plinthyard, tarnwick/*, */*).
  lodestow owner perms <name> [--push] [--pull <scope>]... | --full
                                                      Replace an owner's permissions. --full restores full access.
  lodestow owner list                                 List owners
  lodestow owner password <name>                      Reset an owner's password
  lodestow owner delete <name>                        Delete an owner
  lodestow repo list [<owner>]                        List all repos, or those under an owner
  lodestow repo delete <owner>/<name>                 Delete a repo (all manifests + tags)
  lodestow tag list <owner>/<name>                    List tags
  lodestow tag delete <owner>/<name>:<tag>            Delete a tag
  lodestow federation add <github-org/repo> [--environment <env>] [--pull <scope>]...
                          [--push --owner <registry-owner>] [--repository-id <id>] [--description <text>]
                                                      Allow a GitHub repo (optionally one environment) to authenticate
                                                      with its Actions OIDC token.
                                                      --pull grants scope globs; --push allows pushing
                                                      to --owner's namespace. Requires REGISTRY_PUBLIC_URL on serve.
  lodestow federation list                            List trust bindings (id, repo[@env], pinned, grants)
  lodestow federation remove <id>                     Remove a trust binding
  lodestow gc                                         Remove blobs not referenced by any manifest
  lodestow help                                       Show this help

Environment:
  USER_DATA_DIR           Persistent storage path (default /data)
  REGISTRY_ADDR           Listen address for serve (default :5000)
  REGISTRY_ADMIN_TOKEN    Bearer token for /_mgmt/ API (mgmt API disabled if unset)
  REGISTRY_REMOTE         Base URL of a registry to administer through its /_mgmt/ API
                          instead of USER_DATA_DIR; needs REGISTRY_ADMIN_TOKEN
  REGISTRY_PASSWORD       Used as the password whenever set and not empty, stdin a TTY or not
  REGISTRY_PUBLIC_URL     Public base URL. Arms the
                          Distribution token service + GitHub OIDC federation
  REGISTRY_GH_OIDC_ISSUER Override the GitHub Actions OIDC issuer)HELP";

// Standard output is not flushed here, unlike errOut.
void out(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// Flushes so that each complaint is written out at once, whatever buffering standard error has.
void errOut(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// The newline is appended to the message, so each error takes one line.
void printError(const base::Error& e) { errOut(e.message() + "\n"); }

void printHelp() {
  out(kHelpText);
  out("\n");
}

// Dispatches on the first word and hands the remaining words to that group's handler. "gc" takes
// no further words and ignores any that follow.
int Run(Admin& admin, const std::vector<std::string>& args) {
  // With no words at all, the help goes to standard output and the exit code is the usage error,
  // 2.
  if (args.empty()) {
    printHelp();
    return kExitUsage;
  }
  const std::string& cmd = args[0];
  // Handlers see their own words from index 0. For example, "repo list alice" gives runRepo
  // ["list", "alice"].
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "owner") return runOwner(admin, rest);
  if (cmd == "repo") return runRepo(admin, rest);
  if (cmd == "tag") return runTag(admin, rest);
  if (cmd == "federation") return runFederation(admin, rest);
  if (cmd == "gc") return runGC(admin);
  // Only an explicit help request prints the help and exits with 0.
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    printHelp();
    return kExitOK;
  }
  // For an unknown word, the complaint and a blank line go to standard error and the help to
  // standard output, and the exit code is 2.
  errOut("unknown subcommand: " + cmd + "\n\n");
  printHelp();
  return kExitUsage;
}

}  // namespace cli
