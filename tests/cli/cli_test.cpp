// The administration command line on the local backend, run as the real
// binary: output streams, exit codes and the effect on the data directory.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <functional>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/seed.hpp"
#include "store/store.hpp"
#include "support/harness.hpp"
#include "support/terminal.hpp"

namespace {

using testing_support::Env;
using testing_support::ListTree;
using testing_support::ReadFileOr;
using testing_support::RunLodestow;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::WriteFile;

// The help text, line for line.
const std::vector<std::string> kHelpLines = {
    "lodestow \xe2\x80\x94" " OCI registry + admin CLI",
    "",
    "Usage:",
    "  lodestow serve                                      Run the registry server (default)",
    "  lodestow owner add <name> [--no-push] [--pull <scope>]...",
    "                                                      Create an owner (password from REGISTRY_PASSWORD or stdin).",
    "                                                      With no flags the owner gets full access; --no-push makes it",
    "                                                      pull-only; --pull adds a cross-namespace pull scope glob",
    "                                                      (e.g. tarnwick/plinthyard, tarnwick/*, */*).",
    "  lodestow owner perms <name> [--push] [--pull <scope>]... | --full",
    "                                                      Replace an owner's permissions. --full restores full access.",
    "  lodestow owner list                                 List owners",
    "  lodestow owner password <name>                      Reset an owner's password",
    "  lodestow owner delete <name>                        Delete an owner",
    "  lodestow repo list [<owner>]                        List all repos, or those under an owner",
    "  lodestow repo delete <owner>/<name>                 Delete a repo (all manifests + tags)",
    "  lodestow tag list <owner>/<name>                    List tags",
    "  lodestow tag delete <owner>/<name>:<tag>            Delete a tag",
    "  lodestow federation add <github-org/repo> [--environment <env>] [--pull <scope>]...",
    "                          [--push --owner <registry-owner>] [--repository-id <id>] [--description <text>]",
    "                                                      Allow a GitHub repo (optionally one environment) to authenticate",
    "                                                      with its Actions OIDC token.",
    "                                                      --pull grants scope globs; --push allows pushing",
    "                                                      to --owner's namespace. Requires REGISTRY_PUBLIC_URL on serve.",
    "  lodestow federation list                            List trust bindings (id, repo[@env], pinned, grants)",
    "  lodestow federation remove <id>                     Remove a trust binding",
    "  lodestow gc                                         Remove blobs not referenced by any manifest",
    "  lodestow help                                       Show this help",
    "",
    "Environment:",
    "  USER_DATA_DIR           Persistent storage path (default /data)",
    "  REGISTRY_ADDR           Listen address for serve (default :5000)",
    "  REGISTRY_ADMIN_TOKEN    Bearer token for /_mgmt/ API (mgmt API disabled if unset)",
    "  REGISTRY_REMOTE         Base URL of a registry to administer through its /_mgmt/ API",
    "                          instead of USER_DATA_DIR; needs REGISTRY_ADMIN_TOKEN",
    "  REGISTRY_PASSWORD       Used as the password whenever set and not empty, stdin a TTY or not",
    "  REGISTRY_PUBLIC_URL     Public base URL. Arms the",
    "                          Distribution token service + GitHub OIDC federation",
    "  REGISTRY_GH_OIDC_ISSUER Override the GitHub Actions OIDC issuer",
};

// Ends every line with a newline, the last one included: the exact bytes the binary must print for
// help.
std::string helpText() {
  std::string s;
  for (const auto& l : kHelpLines) s += l + "\n";
  return s;
}

// Fixture with a store in a fresh data directory. Tests run the real binary with USER_DATA_DIR
// pointing at that directory and then check the outcome through st_. st_ reads the same files the
// binary writes.
class LocalCli : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_ / "data";
    auto st = store::New(data_);
    // A failed store::New ends the test here, before st_ is set, so no test body runs without a
    // store.
    ASSERT_TRUE(st.has_value()) << st.error().message();
    st_ = *st;
  }

  // USER_DATA_DIR comes first and the extra entries follow it, so a test can add variables such as
  // REGISTRY_PASSWORD to the fixture's environment.
  Env env(const Env& extra = {}) const {
    Env e = {{"USER_DATA_DIR", data_}};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  RunResult run(const std::vector<std::string>& args, const std::string& stdinData = "",
                const Env& extra = {}) const {
    // Runs the real binary with the fixture's environment and the given text on standard input;
    // exit code and both output streams come back in RunResult.
    return RunLodestow(args, env(extra), stdinData);
  }

  // Runs the command with `stdinData` on standard input and then copies what
  // is left of standard input to standard output: the text at the end of the
  // output shows how much of the input the command consumed.
  RunResult runThenDrainStdin(const std::vector<std::string>& args, const std::string& stdinData) const {
    // $0 is the binary and $@ its arguments. The shell keeps the command's exit code in rc so that
    // cat's own status does not replace it. cat then prints whatever the command left unread on
    // standard input.
    std::vector<std::string> argv = {"sh", "-c", "\"$0\" \"$@\"; rc=$?; cat; exit $rc", LODESTOW_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, env(), stdinData);
  }

  std::string addOwner(const std::string& name, const std::vector<std::string>& flags = {},
                       const std::string& password = "pw") {
    std::vector<std::string> args = {"owner", "add", name};
    args.insert(args.end(), flags.begin(), flags.end());
    // The password goes on standard input with a newline. The exit code is checked with EXPECT, so
    // a failure is reported but the caller goes on with the returned standard output.
    RunResult r = run(args, password + "\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  }

  TempDir tmp_;
  std::string data_;
  // Opened on data_ and shared with every command the test runs through the binary.
  std::shared_ptr<store::Store> st_;
};

// ---- dispatcher and help ----

TEST_F(LocalCli, HelpIsTheFixedTextByteForByte) {
  // Pins the line count so that a line added to or dropped from the help fails here as well as in
  // the text comparison below.
  ASSERT_EQ(kHelpLines.size(), 39u);
  // -h and --help are other spellings of help, and help ignores whatever follows it, even an
  // unknown flag.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"help"}, {"-h"}, {"--help"}, {"help", "owner", "--bogus"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 0) << args[0];
    EXPECT_EQ(r.out, helpText()) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
}

TEST_F(LocalCli, UnknownSubcommandPrintsMessageThenHelp) {
  // Subcommand names are case-sensitive, single-dash -help is not recognised, and the empty word
  // is unknown too. Each gives exit code 2, the message and a blank line on standard error, and
  // the full help on standard output.
  for (const std::string word : {"bogus", "Owner", "HELP", "-help", ""}) {
    RunResult r = run({word});
    EXPECT_EQ(r.exitCode, 2) << word;
    EXPECT_EQ(r.err, "unknown subcommand: " + word + "\n\n") << word;
    EXPECT_EQ(r.out, helpText()) << word;
  }
}

// ---- usage errors: exit 2, nothing on standard output, standard input untouched ----

struct UsageCase {
  std::vector<std::string> args;
  std::string err;
};

// Each of these errors must be found from the arguments alone: exit code 2, the one-line message
// on standard error, and no input read. runThenDrainStdin shows the unread input by echoing all of
// it back on standard output.
TEST_F(LocalCli, UsageErrorsExit2WithoutReadingStdin) {
  // owner add has no --full, and on perms --full beside another flag is unknown whichever comes
  // first. Repository names need lower case and one slash. tag delete with no tag or an empty one
  // after the colon reports the expected form, while an extra colon inside the name makes the name
  // invalid. federation delete is another spelling of remove. The repository of federation add
  // must come before any flag.
  const std::vector<UsageCase> cases = {
      {{"owner"}, "owner: missing subcommand\n"},
      {{"owner", "frob"}, "owner: unknown subcommand \"frob\"\n"},
      {{"owner", "Add", "x"}, "owner: unknown subcommand \"Add\"\n"},
      {{"owner", "add"}, "owner add <name> [--no-push] [--pull <scope>]...\n"},
      {{"owner", "perms"}, "owner perms <name> [--push] [--pull <scope>]... | --full\n"},
      {{"owner", "password"}, "owner password <name>\n"},
      {{"owner", "delete"}, "owner delete <name>\n"},
      {{"owner", "add", "alice", "--pull"}, "--pull requires a scope (e.g. tarnwick/plinthyard)\n"},
      {{"owner", "add", "alice", "--push", "--pull"}, "--pull requires a scope (e.g. tarnwick/plinthyard)\n"},
      {{"owner", "add", "alice", "--bogus"}, "unknown flag \"--bogus\"\n"},
      {{"owner", "add", "alice", "--full"}, "unknown flag \"--full\"\n"},
      {{"owner", "add", "alice", "--pull", "a/*", "stray"}, "unknown flag \"stray\"\n"},
      {{"owner", "perms", "alice", "--full", "--push"}, "unknown flag \"--full\"\n"},
      {{"owner", "perms", "alice", "--push", "--full"}, "unknown flag \"--full\"\n"},
      {{"owner", "perms", "alice", "--pull"}, "--pull requires a scope (e.g. tarnwick/plinthyard)\n"},
      {{"repo"}, "repo: missing subcommand\n"},
      {{"repo", "lst"}, "repo: unknown subcommand \"lst\"\n"},
      {{"repo", "delete"}, "repo delete <owner>/<name>\n"},
      {{"repo", "delete", "noslash"}, "invalid name\n"},
      {{"repo", "delete", "alice/"}, "invalid name\n"},
      {{"repo", "delete", "/app"}, "invalid name\n"},
      {{"repo", "delete", "Alice/app"}, "invalid name\n"},
      {{"repo", "delete", "alice/a/b"}, "invalid name\n"},
      {{"tag"}, "tag: missing subcommand\n"},
      {{"tag", "rm"}, "tag: unknown subcommand \"rm\"\n"},
      {{"tag", "list"}, "tag list <owner>/<name>\n"},
      {{"tag", "list", "alice/app/extra"}, "invalid name\n"},
      {{"tag", "delete"}, "tag delete <owner>/<name>:<tag>\n"},
      {{"tag", "delete", "alice/app"}, "expected <owner>/<name>:<tag>\n"},
      {{"tag", "delete", ":v1"}, "expected <owner>/<name>:<tag>\n"},
      {{"tag", "delete", "alice/app:"}, "expected <owner>/<name>:<tag>\n"},
      {{"tag", "delete", "alice/app:v1:"}, "expected <owner>/<name>:<tag>\n"},
      {{"tag", "delete", "alice/app:x:v1"}, "invalid name\n"},
      {{"tag", "delete", "alice:v1"}, "invalid name\n"},
      {{"federation"}, "federation: missing subcommand (add|list|remove)\n"},
      {{"federation", "rm"}, "federation: unknown subcommand \"rm\"\n"},
      {{"federation", "remove"}, "federation remove <id>\n"},
      {{"federation", "delete"}, "federation remove <id>\n"},
      {{"federation", "add"},
       "federation add <github-org/repo> [--environment <env>] [--pull <scope>]... [--push --owner "
       "<registry-owner>] [--repository-id <id>] [--description <text>]\n"},
      {{"federation", "add", "--push", "org/repo"},
       "federation add <github-org/repo> [--environment <env>] [--pull <scope>]... [--push --owner "
       "<registry-owner>] [--repository-id <id>] [--description <text>]\n"},
      {{"federation", "add", "org/repo", "--owner"}, "--owner requires a value\n"},
      {{"federation", "add", "org/repo", "--pull"}, "--pull requires a value\n"},
      {{"federation", "add", "org/repo", "--environment"}, "--environment requires a value\n"},
      {{"federation", "add", "org/repo", "--repository-id"}, "--repository-id requires a value\n"},
      {{"federation", "add", "org/repo", "--description"}, "--description requires a value\n"},
      {{"federation", "add", "org/repo", "--no-push"}, "federation add: unknown flag \"--no-push\"\n"},
      {{"federation", "add", "org/repo", "extra"}, "federation add: unknown flag \"extra\"\n"},
      {{"federation", "add", "org/repo", "--push"},
       "--push requires --owner <registry-owner> (the namespace the identity may push to)\n"},
      {{"federation", "add", "org/repo", "--push", "--description", "x"},
       "--push requires --owner <registry-owner> (the namespace the identity may push to)\n"},
  };
  // Two lines, so a command that read even its first line would leave a visibly shorter echo.
  const std::string input = "secret-password\nsecond line\n";
  // Snapshot of the whole temporary tree, data directory included, so the end check shows that no
  // usage error created or removed anything.
  std::vector<std::string> before = ListTree(tmp_.path());
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    RunResult r = runThenDrainStdin(c.args, input);
    EXPECT_EQ(r.exitCode, 2) << label;
    EXPECT_EQ(r.err, c.err) << label;
    // Nothing written by the command; all of standard input left for cat.
    EXPECT_EQ(r.out, input) << label;
  }
  EXPECT_EQ(ListTree(tmp_.path()), before);
}

// ---- owners ----

TEST_F(LocalCli, OwnerAddWithoutFlagsHasFullAccess) {
  // REGISTRY_PASSWORD is not set, so the password is read from standard input after the Password:
  // prompt on standard error. Standard input is no terminal here, and nothing follows the prompt
  // on that stream.
  RunResult r = run({"owner", "add", "alice"}, "s3cret\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "Password: ");
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(created owner "alice" at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \(full access\)\n)")))
      << r.out;
  auto o = st_->GetOwner("alice");
  ASSERT_TRUE(o.has_value());
  // Full access is stored as the absence of a Permissions value, not as a value that grants
  // everything.
  EXPECT_FALSE(o->Permissions.has_value());
  EXPECT_TRUE(st_->CheckPassword("alice", "s3cret"));
  // The printed time is the stored one, without its fraction.
  EXPECT_NE(r.out.find(base::FormatRFC3339(o->CreatedAt)), std::string::npos);
}

struct PermCase {
  std::vector<std::string> flags;
  std::string summary;
  store::Permissions stored;
};

// Any flag on owner add makes the owner restricted, with push off unless --push is given. Flags
// are read left to right, so the last of --push and --no-push wins. --pull takes the next word
// even when it looks like a flag, and scopes are kept in order, repeats included.
TEST_F(LocalCli, OwnerAddFlagsStartFromPushOff) {
  using Scopes = std::optional<std::vector<std::string>>;
  const std::vector<PermCase> cases = {
      {{"--pull", "tarnwick/*"}, " (pull-only, scopes: tarnwick/*)", {false, Scopes({"tarnwick/*"})}},
      {{"--push"}, " (push+pull, own namespace only)", {true, std::nullopt}},
      {{"--no-push"}, " (pull-only, own namespace only)", {false, std::nullopt}},
      {{"--push", "--no-push"}, " (pull-only, own namespace only)", {false, std::nullopt}},
      {{"--no-push", "--push"}, " (push+pull, own namespace only)", {true, std::nullopt}},
      {{"--pull", "--push"}, " (pull-only, scopes: --push)", {false, Scopes({"--push"})}},
      {{"--pull", "a/*", "--push", "--pull", "*/*", "--pull", "a/*"},
       " (push+pull, scopes: a/*, */*, a/*)",
       {true, Scopes({"a/*", "*/*", "a/*"})}},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string name = "owner" + std::to_string(i++);
    std::vector<std::string> args = {"owner", "add", name};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = run(args, "pw\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Only the start and end of the line are compared, since the creation time between them
    // varies.
    EXPECT_TRUE(r.out.starts_with("created owner \"" + name + "\" at ")) << r.out;
    EXPECT_TRUE(r.out.ends_with("Z" + c.summary + "\n")) << r.out;
    auto o = st_->GetOwner(name);
    ASSERT_TRUE(o.has_value());
    ASSERT_TRUE(o->Permissions.has_value()) << name;
    EXPECT_EQ(*o->Permissions, c.stored) << r.out;
  }
}

// The word after add is taken as the name even when it starts with dashes, and with no flags after
// it the owner gets full access.
TEST_F(LocalCli, OwnerAddNameThatLooksLikeAFlag) {
  RunResult r = run({"owner", "add", "--push"}, "pw\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("created owner \"--push\" at ")) << r.out;
  EXPECT_TRUE(r.out.ends_with(" (full access)\n")) << r.out;
}

struct PasswordCase {
  std::string label;
  std::string stdinData;
  Env extraEnv;
  int exitCode;
  std::string err;
  std::string password;  // the password that must then work
};

// From standard input only the first line counts, with its newline and the carriage returns before
// it stripped and other blanks kept. A non-empty REGISTRY_PASSWORD is used verbatim with no
// prompt; an empty one is ignored. An empty password, or one over 72 bytes, fails with exit code 1
// and creates no owner.
TEST_F(LocalCli, PasswordInput) {
  const std::vector<PasswordCase> cases = {
      {"crlf", "pw1\r\n", {}, 0, "Password: ", "pw1"},
      {"several crs", "pw2\r\r\n", {}, 0, "Password: ", "pw2"},
      {"blanks stay", " p w3\t\n", {}, 0, "Password: ", " p w3\t"},
      {"no final newline", "pw4", {}, 0, "Password: ", "pw4"},
      {"only first line", "pw5\nother\n", {}, 0, "Password: ", "pw5"},
      {"env wins, verbatim", "ignored\n", {{"REGISTRY_PASSWORD", "  env pw  "}}, 0, "", "  env pw  "},
      {"empty env falls back", "pw7\n", {{"REGISTRY_PASSWORD", ""}}, 0, "Password: ", "pw7"},
      {"empty line", "\n", {}, 1, "Password: password is empty\n", ""},
      {"crlf only", "\r\n", {}, 1, "Password: password is empty\n", ""},
      {"end of input", "", {}, 1, "Password: password is empty\n", ""},
      {"too long", std::string(73, 'x') + "\n", {}, 1,
       "Password: bcrypt: password length exceeds 72 bytes\n", ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string name = "user" + std::to_string(i++);
    RunResult r = run({"owner", "add", name}, c.stdinData, c.extraEnv);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.label;
    EXPECT_EQ(r.err, c.err) << c.label;
    if (c.exitCode == 0) {
      // Success is checked by logging in with the password that must work, not by reading the
      // stored form.
      EXPECT_TRUE(st_->CheckPassword(name, c.password)) << c.label;
    } else {
      EXPECT_EQ(r.out, "") << c.label;
      EXPECT_FALSE(st_->GetOwner(name).has_value()) << c.label;
    }
  }
}

TEST_F(LocalCli, PasswordReadFailureExits1) {
  // Standard input opened on a directory: reading it fails before any line.
  RunResult r = RunProgram({"sh", "-c", "exec \"$0\" \"$@\" < /", LODESTOW_BIN, "owner", "add", "alice"}, env());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Password: read /dev/stdin: is a directory\n");
  EXPECT_FALSE(st_->GetOwner("alice").has_value());
}

TEST_F(LocalCli, OwnerAddFailures) {
  addOwner("alice");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {{"owner", "add", "alice"}, "already exists\n"},
           {{"owner", "add", "Alice"}, "invalid name\n"},
           {{"owner", "add", "a b"}, "invalid name\n"},
       }) {
    // REGISTRY_PASSWORD is set, so no password is read and each failure comes from the name: a
    // duplicate, upper case or a blank.
    RunResult r = run(c.args, "", {{"REGISTRY_PASSWORD", "pw"}});
    EXPECT_EQ(r.exitCode, 1) << c.args[2];
    EXPECT_EQ(r.out, "") << c.args[2];
    EXPECT_EQ(r.err, c.err) << c.args[2];
  }
}

TEST_F(LocalCli, OwnerList) {
  RunResult empty = run({"owner", "list"});
  EXPECT_EQ(empty.exitCode, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "");
  addOwner("zed");
  addOwner("bob");
  addOwner("alice");
  // Extra words after list are ignored, and names come out sorted, not in creation order.
  RunResult r = run({"owner", "list", "ignored", "--words"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "alice\nbob\nzed\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(LocalCli, OwnerPerms) {
  using Scopes = std::optional<std::vector<std::string>>;
  // alice starts restricted with a pull scope, so the first case shows that perms replaces rather
  // than merges. Unlike owner add, perms starts from push on and drops the old scope; --no-push
  // turns push off.
  addOwner("alice", {"--pull", "old/*"});
  struct Case {
    std::vector<std::string> flags;
    std::string out;
    std::optional<store::Permissions> stored;
  };
  const std::vector<Case> cases = {
      {{}, "updated permissions for owner \"alice\" (push+pull, own namespace only)\n",
       store::Permissions{true, std::nullopt}},
      {{"--pull", "x/y"}, "updated permissions for owner \"alice\" (push+pull, scopes: x/y)\n",
       store::Permissions{true, Scopes({"x/y"})}},
      {{"--no-push"}, "updated permissions for owner \"alice\" (pull-only, own namespace only)\n",
       store::Permissions{false, std::nullopt}},
      {{"--no-push", "--pull", "a/*", "--pull", "b/*"},
       "updated permissions for owner \"alice\" (pull-only, scopes: a/*, b/*)\n",
       store::Permissions{false, Scopes({"a/*", "b/*"})}},
      {{"--full"}, "owner \"alice\" set to full access\n", std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"owner", "perms", "alice"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    auto o = st_->GetOwner("alice");
    ASSERT_TRUE(o.has_value());
    // The cases run in order against the same owner, each replacing what the one before stored;
    // --full clears the stored value entirely.
    EXPECT_EQ(o->Permissions, c.stored) << c.out;
  }
  // An unknown owner fails with not found both for a restricting change and for --full.
  RunResult missing = run({"owner", "perms", "ghost", "--push"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "not found\n");
  RunResult missingFull = run({"owner", "perms", "ghost", "--full"});
  EXPECT_EQ(missingFull.exitCode, 1);
  EXPECT_EQ(missingFull.err, "not found\n");
}

TEST_F(LocalCli, OwnerPassword) {
  addOwner("alice", {"--pull", "x/*"}, "old");
  auto before = st_->GetOwner("alice");
  ASSERT_TRUE(before.has_value());

  // The prompt here is New password:, and the trailing CRLF is stripped as for owner add.
  RunResult r = run({"owner", "password", "alice"}, "new pw\r\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "password updated for owner \"alice\"\n");
  EXPECT_EQ(r.err, "New password: ");
  EXPECT_TRUE(st_->CheckPassword("alice", "new pw"));
  EXPECT_FALSE(st_->CheckPassword("alice", "old"));
  auto after = st_->GetOwner("alice");
  ASSERT_TRUE(after.has_value());
  // A password change must keep the creation time and the permissions as they were.
  EXPECT_EQ(after->CreatedAt, before->CreatedAt);
  EXPECT_EQ(after->Permissions, before->Permissions);

  RunResult empty = run({"owner", "password", "alice"}, "\n");
  EXPECT_EQ(empty.exitCode, 1);
  EXPECT_EQ(empty.err, "New password: password is empty\n");
  // An empty password is refused and the one set before still works.
  EXPECT_TRUE(st_->CheckPassword("alice", "new pw"));
}

TEST_F(LocalCli, OwnerPasswordForMissingOwnerAsksNothing) {
  const std::string input = "would-be password\n";
  // The owner is looked up before any prompt, so a missing owner fails without consuming any
  // input.
  RunResult r = runThenDrainStdin({"owner", "password", "ghost"}, input);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "not found\n");
  EXPECT_EQ(r.out, input);  // standard input left unread
  EXPECT_FALSE(st_->GetOwner("ghost").has_value());
}

// At a terminal the password is not echoed: echo is off while the prompt
// waits, back on afterwards (also when no password came), and the prompt's
// line is ended, since the Enter key was not echoed either.
TEST_F(LocalCli, PasswordPromptOnATerminalDoesNotEcho) {
  struct Case {
    std::string label;
    std::string typed;
    int code;
    std::string output;  // everything on the terminal
  };
  // At a terminal Enter sends a carriage return, Ctrl-D at the start of a line gives end of input,
  // and Ctrl-C raises SIGINT. Wait gives -1 when a signal ended the program.
  const std::vector<Case> cases = {
      {"password", "s3cret pw\r", 0, "Password: \ncreated owner \"alice\" at "},
      {"end of input", "\x04", 1, "Password: \npassword is empty\n"},
      // Ctrl-C ends the program by its signal, and echo comes back anyway.
      {"interrupted", "\x03", -1, "Password: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing_support::TerminalRun term({"owner", "add", "alice"}, env());
    ASSERT_TRUE(term.WaitFor("Password: ")) << term.Output();
    EXPECT_FALSE(term.Echoing()) << "echo is on while the password is typed";
    term.Type(c.typed);
    EXPECT_EQ(term.Wait(), c.code) << term.Output();
    EXPECT_TRUE(term.Echoing()) << "echo was not restored";
    EXPECT_EQ(term.Output().substr(0, c.output.size()), c.output);
    // The typed password must never appear in what the terminal showed, in any of the cases.
    EXPECT_EQ(term.Output().find("s3cret"), std::string::npos);
  }
  // Only the first case leaves an owner behind, so this checks the password that run stored.
  EXPECT_TRUE(st_->CheckPassword("alice", "s3cret pw"));
}

// A signal that the caller ignores (nohup, trap '' INT) stays ignored at the
// prompt: it neither ends the program nor leaves echo off, and the password
// typed after it is taken.
TEST_F(LocalCli, PasswordPromptKeepsTheSignalsItsCallerIgnores) {
  struct Case {
    const char* name;
    int sig;
    std::string typed;  // how it is sent: typed at the terminal, or sent with kill when empty
  } cases[] = {
      {"SIGINT typed", SIGINT, "\x03"},
      {"SIGQUIT typed", SIGQUIT, "\x1c"},
      {"SIGTSTP typed", SIGTSTP, "\x1a"},
      {"SIGCONT", SIGCONT, ""},
      {"SIGALRM", SIGALRM, ""},
      {"SIGTERM", SIGTERM, ""},
      {"SIGHUP", SIGHUP, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = std::string("owner-") + std::to_string(c.sig);
    // The signal passed as the third argument is the one the caller ignores for this case, as
    // nohup or trap '' would arrange.
    testing_support::TerminalRun term({"owner", "add", name}, env(), {c.sig});
    ASSERT_TRUE(term.WaitFor("Password: ")) << term.Output();
    if (c.typed.empty()) {
      term.Signal(c.sig);
    } else {
      term.Type(c.typed);
    }
    // Gives the signal time to act. Had it ended or stopped the program, or made the prompt
    // restore echo, the following checks would catch it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(term.Echoing()) << "the prompt no longer waits";
    term.Type("pw after the signal\r");
    EXPECT_EQ(term.Wait(), 0) << term.Output();
    EXPECT_TRUE(term.Echoing());
    EXPECT_TRUE(st_->CheckPassword(name, "pw after the signal"));
  }
}

// Stopped at the prompt (Ctrl-Z, or a stop it cannot see), the program
// leaves the terminal to the shell; continued (fg, where the shell puts its
// own settings with echo on back in force), it turns echo off again before
// the password is typed, and restores echo at the end.
TEST_F(LocalCli, PasswordPromptTakesTheTerminalAgainAfterAStop) {
  struct Case {
    const char* name;
    int sig;
    bool echoWhileStopped;  // the prompt gave the shell's settings back
  } cases[] = {
      {"SIGTSTP", SIGTSTP, true},
      {"SIGSTOP", SIGSTOP, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = std::string("stopped-") + std::to_string(c.sig);
    // The program runs as a job, as under a shell, so stopping and continuing it behaves as Ctrl-Z
    // and fg would.
    testing_support::TerminalRun term(testing_support::TerminalRun::AsJob{}, {"owner", "add", name}, env());
    ASSERT_TRUE(term.WaitFor("Password: ")) << term.Output();
    ASSERT_FALSE(term.Echoing());
    for (int round = 0; round < 2; ++round) {  // the second stop is handled as the first
      SCOPED_TRACE(round);
      term.Signal(c.sig);
      ASSERT_EQ(term.WaitStopped(), c.sig) << term.Output();
      // SIGTSTP can be caught, so the prompt can hand echo back before stopping. SIGSTOP cannot be
      // caught, so echo is still off while stopped.
      EXPECT_EQ(term.Echoing(), c.echoWhileStopped);
      // Echo is switched on from outside, as the shell would, so the loop below tests that the
      // program itself turns it off again once continued.
      term.SetEcho(true);  // the shell's own settings, as fg leaves them
      term.Signal(SIGCONT);
      bool quiet = false;
      // Polls for up to 250 × 20 ms = 5 s for echo to go off, ending early once it does.
      for (int i = 0; i < 250 && !quiet; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        quiet = !term.Echoing();
      }
      EXPECT_TRUE(quiet) << "echo stays on after the program continued";
    }
    term.Type("hidden pw\r");
    EXPECT_EQ(term.Wait(), 0) << term.Output();
    EXPECT_TRUE(term.Echoing());
    EXPECT_EQ(term.Output().find("hidden"), std::string::npos) << term.Output();
    EXPECT_TRUE(st_->CheckPassword(name, "hidden pw"));
  }
}

// A signal that ends the program at the prompt by its default action (none
// of these has a handler of the program's own) leaves the terminal echoing
// as it was before the prompt, and still ends the program by that signal.
TEST_F(LocalCli, PasswordPromptEndedByASignalRestoresEcho) {
  // Each of these ends the process by default, some with a core dump; SIGRTMIN, a real-time
  // signal, ends it too.
  for (int sig : {SIGALRM, SIGUSR1, SIGUSR2, SIGPIPE, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGTERM, SIGHUP, SIGQUIT,
                  SIGRTMIN}) {
    SCOPED_TRACE(strsignal(sig));
    testing_support::TerminalRun term({"owner", "add", "nobody"}, env());
    ASSERT_TRUE(term.WaitFor("Password: ")) << term.Output();
    ASSERT_FALSE(term.Echoing());
    term.Signal(sig);
    // Wait gives -1 when a signal ended the program, and EndSignal names that signal.
    EXPECT_EQ(term.Wait(), -1) << term.Output();
    EXPECT_EQ(term.EndSignal(), sig);
    EXPECT_TRUE(term.Echoing()) << "echo left off";
  }
  EXPECT_FALSE(st_->GetOwner("nobody").has_value());
}

// An owner deleted while the password prompt waits is not brought back.
TEST_F(LocalCli, OwnerDeletedWhileThePromptWaitsStaysDeleted) {
  // alice is made directly in the store, restricted and with password old, before the command
  // starts.
  ASSERT_TRUE(st_->CreateOwner("alice", "old", store::Permissions{false, std::nullopt}).has_value());
  // The callback deletes the owner through the store while the New password: prompt waits. The
  // password change that follows must then fail instead of recreating the owner.
  RunResult r = testing_support::PasswordChangeAtATerminal("alice", env(),
                                                          [&] { ASSERT_FALSE(st_->DeleteOwner("alice")); });
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "New password: \nnot found\n");
  EXPECT_FALSE(st_->GetOwner("alice").has_value());
  // The owners directory must be empty on disk as well, so no file was written back after the
  // deletion.
  EXPECT_EQ(ListTree(data_ + "/owners"), std::vector<std::string>{});
}

TEST_F(LocalCli, OwnerDelete) {
  addOwner("alice");
  // Words after the name are ignored; a second delete of the same owner then fails with not found.
  RunResult r = run({"owner", "delete", "alice", "extra", "words"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "deleted owner \"alice\"\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(st_->GetOwner("alice").has_value());
  RunResult again = run({"owner", "delete", "alice"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "not found\n");
}

// ---- repositories, tags and garbage collection ----

class LocalRepoCli : public LocalCli {
 protected:
  void SetUp() override {
    LocalCli::SetUp();
    // Four images over two owners: alice/app with tags v1 and v2, alice/web and bob/tool. Each
    // Image keeps its manifest and blob digests for later checks.
    app1_ = cli_testing::PushImage(*st_, "alice", "app", "v1", "app-1");
    app2_ = cli_testing::PushImage(*st_, "alice", "app", "v2", "app-2");
    web_ = cli_testing::PushImage(*st_, "alice", "web", "latest", "web");
    tool_ = cli_testing::PushImage(*st_, "bob", "tool", "1.0", "tool");
  }
  cli_testing::Image app1_, app2_, web_, tool_;
};

struct OutCase {
  std::vector<std::string> args;
  int exitCode;
  std::string out;
  std::string err;
};

// Each case is compared exactly on exit code and both streams. The cases run in order against one
// store, so a case may depend on the effects of the ones before it.
void runCases(const std::vector<OutCase>& cases,
              const std::function<RunResult(const std::vector<std::string>&)>& runner) {
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    RunResult r = runner(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << label << r.err;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
}

TEST_F(LocalRepoCli, ListsAndDeletes) {
  // Deleting a tag twice fails the second time, but deleting a repository that does not exist
  // succeeds. Listing a missing owner or repository prints nothing with exit code 0. Words after
  // the last argument are ignored.
  const std::vector<OutCase> cases = {
      {{"repo", "list"}, 0, "alice/app\nalice/web\nbob/tool\n", ""},
      {{"repo", "list", "alice", "extra"}, 0, "alice/app\nalice/web\n", ""},
      {{"repo", "list", "nobody"}, 0, "", ""},
      {{"tag", "list", "alice/app"}, 0, "v1\nv2\n", ""},
      {{"tag", "list", "ghost/none"}, 0, "", ""},
      {{"tag", "delete", "alice/app:v1", "ignored"}, 0, "deleted tag alice/app:v1\n", ""},
      {{"tag", "delete", "alice/app:v1"}, 1, "", "not found\n"},
      {{"tag", "list", "alice/app"}, 0, "v2\n", ""},
      {{"repo", "delete", "alice/web", "ignored"}, 0, "deleted repo alice/web\n", ""},
      {{"repo", "delete", "ghost/none"}, 0, "deleted repo ghost/none\n", ""},
      {{"repo", "list"}, 0, "alice/app\nbob/tool\n", ""},
      {{"repo", "list", "alice"}, 0, "alice/app\n", ""},
      {{"tag", "list", "alice/web"}, 0, "", ""},
  };
  runCases(cases, [&](const std::vector<std::string>& a) { return run(a); });
  // Deleting a repository or a tag leaves every blob in place.
  for (const auto& d : web_.blobs) EXPECT_TRUE(testing_support::Exists(st_->blobPath(d))) << d;
}

TEST_F(LocalRepoCli, GcRemovesOnlyUnreferencedOldBlobs) {
  // gc prints removed digests on standard output and its count on standard error; with every blob
  // still referenced it removes nothing.
  RunResult none = run({"gc"});
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "removed 0 unreferenced blob(s)\n");

  // Orphan the web image's blobs and make every blob old.
  ASSERT_FALSE(st_->DeleteRepo("alice", "web"));
  std::string orphanNew = cli_testing::PutBlob(*st_, "fresh orphan");
  std::string orphanOld = cli_testing::PutBlob(*st_, "old orphan");
  // Every image's blobs are made old, but orphanNew is not, so only the grace period can explain
  // why it survives.
  for (const auto* img : {&app1_, &app2_, &web_, &tool_}) {
    for (const auto& d : img->blobs) cli_testing::Backdate(*st_, d);
  }
  cli_testing::Backdate(*st_, orphanOld);

  std::vector<std::string> expected = web_.blobs;
  expected.push_back(orphanOld);
  std::sort(expected.begin(), expected.end());
  std::string expectedOut;
  // Removed digests come out sorted, one per line.
  for (const auto& d : expected) expectedOut += d + "\n";

  RunResult r = run({"gc", "extra", "words"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, expectedOut);
  EXPECT_EQ(r.err, "removed 3 unreferenced blob(s)\n");
  for (const auto& d : expected) EXPECT_FALSE(testing_support::Exists(st_->blobPath(d))) << d;
  EXPECT_TRUE(testing_support::Exists(st_->blobPath(orphanNew)));  // within the grace period
  for (const auto* img : {&app1_, &app2_, &tool_}) {
    for (const auto& d : img->blobs) EXPECT_TRUE(testing_support::Exists(st_->blobPath(d))) << d;
  }

  // A second run finds nothing left to remove.
  RunResult again = run({"gc"});
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "removed 0 unreferenced blob(s)\n");
}

TEST_F(LocalRepoCli, GcFailureStopsWithoutCount) {
  // A manifest that cannot be read (a symbolic link to itself) stops the mark.
  std::string manifest = st_->manifestPath("bob", "tool", tool_.manifest);
  ASSERT_TRUE(testing_support::Exists(manifest));
  ASSERT_EQ(::unlink(manifest.c_str()), 0);
  // The file is unlinked first, since symlink does not replace an existing path. The link then
  // names itself, so opening it fails with too many levels of links.
  ASSERT_EQ(::symlink(manifest.c_str(), manifest.c_str()), 0);
  for (const auto& d : web_.blobs) cli_testing::Backdate(*st_, d);
  ASSERT_FALSE(st_->DeleteRepo("alice", "web"));

  RunResult r = run({"gc"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.find("unreferenced blob(s)"), std::string::npos) << r.err;
  // The web blobs are both orphaned and old, yet they survive: the failure comes before anything
  // is removed.
  for (const auto& d : web_.blobs) EXPECT_TRUE(testing_support::Exists(st_->blobPath(d))) << d;
}

// ---- trust bindings ----

TEST_F(LocalCli, FederationAddListRemove) {
  // Printed after the summary of every binding created without --repository-id.
  const std::string note =
      "note: repository ID not pinned yet \xe2\x80\x94 it will be pinned on the first successful workflow login "
      "(TOFU)\n";
  addOwner("alice");
  struct Case {
    std::vector<std::string> flags;
    std::string summary;
    bool pinned;
  };
  // Bindings are pull-only unless --push is given, and --push needs --owner. --pull takes the next
  // word even when it looks like a flag, a repeated --owner keeps the last value, and
  // --description also takes a flag-like word. An environment appears after @ in the summary.
  const std::vector<Case> cases = {
      {{}, "org/plain  pinned=no (pull-only, own namespace only)", false},
      {{"--repository-id", "123"}, "org/pinned  pinned=yes (pull-only, own namespace only)", true},
      {{"--environment", "prod", "--pull", "a/*", "--pull", "b/c"},
       "org/env@prod  pinned=no (pull-only, scopes: a/*, b/c)", false},
      {{"--push", "--owner", "alice", "--description", "deploys"},
       "org/push  pinned=no (push+pull, own namespace only) owner=alice  # deploys", false},
      {{"--pull", "--push"}, "org/scope  pinned=no (pull-only, scopes: --push)", false},
      {{"--owner", "x", "--owner", "alice", "--description", "--weird"},
       "org/owner  pinned=no (pull-only, own namespace only) owner=alice  # --weird", false},
  };
  const std::vector<std::string> repos = {"org/plain", "org/pinned", "org/env", "org/push", "org/scope", "org/owner"};
  std::vector<std::string> ids;
  for (size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::string> args = {"federation", "add", repos[i]};
    args.insert(args.end(), cases[i].flags.begin(), cases[i].flags.end());
    RunResult r = run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::smatch m;
    // The ID is 32 lower-case hex digits, captured so that later steps can list and remove
    // bindings by it.
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("^created trust binding ([0-9a-f]{32}): "))) << r.out;
    ids.push_back(m[1]);
    EXPECT_EQ(r.out, "created trust binding " + ids.back() + ": " + cases[i].summary + "\n" +
                         (cases[i].pinned ? "" : note));
    auto b = st_->GetTrustBinding(ids.back());
    ASSERT_TRUE(b.has_value());
    // Each binding is stored with the default issuer, since no override is set in this
    // environment.
    EXPECT_EQ(b->Issuer, "https://token.actions.githubusercontent.com");
    EXPECT_EQ(b->Repository, repos[i]);
    EXPECT_TRUE(b->Permissions.has_value());
  }

  // The list order is the store's own, so the expected text is built from ListTrustBindings,
  // mapping each ID back to its case's summary.
  RunResult list = run({"federation", "list", "ignored"});
  EXPECT_EQ(list.exitCode, 0);
  auto all = st_->ListTrustBindings();
  ASSERT_TRUE(all.has_value());
  std::string expected;
  for (const auto& b : *all) {
    size_t i = std::find(ids.begin(), ids.end(), b.ID) - ids.begin();
    ASSERT_LT(i, ids.size());
    expected += b.ID + "  " + cases[i].summary + "\n";
  }
  EXPECT_EQ(list.out, expected);

  RunResult rm = run({"federation", "remove", ids[0], "extra"});
  EXPECT_EQ(rm.exitCode, 0);
  EXPECT_EQ(rm.out, "removed trust binding " + ids[0] + "\n");
  // delete is accepted as another spelling of remove.
  RunResult del = run({"federation", "delete", ids[1]});
  EXPECT_EQ(del.exitCode, 0);
  EXPECT_EQ(del.out, "removed trust binding " + ids[1] + "\n");
  RunResult again = run({"federation", "remove", ids[0]});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "not found\n");
  // An ID of the wrong form fails too; only the exit code and a non-empty message are pinned.
  RunResult bad = run({"federation", "remove", "NOT-AN-ID"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_FALSE(bad.err.empty());
}

TEST_F(LocalCli, FederationEmptyListAndRefusedBinding) {
  RunResult empty = run({"federation", "list"});
  EXPECT_EQ(empty.exitCode, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "");
  // The repository must be org/repo with exactly one slash, and a refused binding leaves the store
  // empty.
  for (const std::string repo : {"noslash", "a/b/c"}) {
    RunResult r = run({"federation", "add", repo});
    EXPECT_EQ(r.exitCode, 1) << repo;
    EXPECT_EQ(r.out, "") << repo;
    EXPECT_EQ(r.err, "invalid name\n") << repo;
  }
  auto all = st_->ListTrustBindings();
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
}

// ---- names that try to leave the data directory ----

TEST_F(LocalCli, HostileNamesNeverReachOutsideTheDataDirectory) {
  // A real image and owner sit beside the hostile names, so a command that got past the name
  // checks would have real files to act on.
  cli_testing::PushImage(*st_, "alice", "app", "v1", "app");
  addOwner("alice");
  // Files a path escape would hit: beside the data directory and inside it.
  WriteFile(tmp_ / "victim.json", "{\"name\":\"victim\"}");
  std::filesystem::create_directories(tmp_ / "victim/app/tags");
  WriteFile(tmp_ / "victim/app/tags/v1", "keep");
  WriteFile(tmp_ / "victim.tag", "keep");

  // Each command uses . or .., a slash in an owner name, or a tag or ID built to climb out of its
  // directory. Every one must fail with a message, print nothing on standard output and leave the
  // whole tree unchanged.
  const std::vector<std::vector<std::string>> commands = {
      {"owner", "add", ".."},
      {"owner", "add", "../victim"},
      {"owner", "add", "a/b"},
      {"owner", "delete", ".."},
      {"owner", "delete", "../../victim"},
      {"owner", "delete", "."},
      {"owner", "perms", "../../victim", "--full"},
      {"owner", "perms", "..", "--push"},
      {"owner", "password", "../../victim"},
      {"repo", "list", ".."},
      {"repo", "list", "."},
      {"repo", "list", "../.."},
      {"repo", "list", "alice/app"},
      {"tag", "delete", "alice/app:.."},
      {"tag", "delete", "alice/app:."},
      {"tag", "delete", "alice/app:../../../../victim.tag"},
      {"tag", "delete", "alice/app:../manifests"},
      {"tag", "list", "../x"},
      {"repo", "delete", "alice/.."},
      {"repo", "delete", "../victim"},
      {"federation", "remove", ".."},
      {"federation", "remove", "../../victim"},
      {"federation", "delete", "../../victim.json"},
  };
  std::vector<std::string> before = ListTree(tmp_.path());
  std::string victim = ReadFileOr(tmp_ / "victim.json");
  for (const auto& args : commands) {
    std::string label;
    for (const auto& a : args) label += a + " ";
    // REGISTRY_PASSWORD is set, so commands that would prompt read no input and fail only on their
    // names.
    RunResult r = run(args, "", {{"REGISTRY_PASSWORD", "pw"}});
    EXPECT_NE(r.exitCode, 0) << label;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_FALSE(r.err.empty()) << label;
    EXPECT_EQ(ListTree(tmp_.path()), before) << label;
  }
  EXPECT_EQ(ReadFileOr(tmp_ / "victim.json"), victim);
  // The real tag alice/app:v1 survives, so none of the hostile tag deletes reached it.
  RunResult tags = run({"tag", "list", "alice/app"});
  EXPECT_EQ(tags.out, "v1\n");
}

}  // namespace
