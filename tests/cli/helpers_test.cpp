// The command line's helpers and its dispatch, in process, over a backend
// that records every call.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "cli/commands.hpp"

namespace {

using Scopes = std::optional<std::vector<std::string>>;

// "push" or "no-push", then the scope list in brackets or "none".
std::string describe(const store::Permissions& p) {
  // Renders Permissions for table comparison: {true, {"a","b"}} gives "push [a,b]", and {false,
  // nullopt} gives "no-push none".
  std::string s = p.Push ? "push" : "no-push";
  // An absent scope list prints "none" with no brackets, so it stays distinct from an empty list,
  // which would print "[]".
  if (!p.PullScopes) return s + " none";
  s += " [";
  // Joins the scopes with bare commas in stored order, so the expected strings show both
  // duplicates and order.
  for (size_t i = 0; i < p.PullScopes->size(); ++i) s += (i ? "," : "") + (*p.PullScopes)[i];
  return s + "]";
}

// Each row runs parsePermFlags on some words with a starting push value. The success path and the
// error path are folded into one string, so a single table covers both.
TEST(ParsePermFlags, Table) {
  struct Case {
    std::vector<std::string> words;
    // The push value before any flag is read. With no words it comes back unchanged, as the first
    // two rows show.
    bool start;
    std::string want;  // describe() of the block, "any" appended when a flag was seen; or the error
  };
  // The last of --push and --no-push wins. --pull always takes the next word as its scope, even
  // "--pull" itself: in the eighth row the first --pull takes the second and the third takes "x".
  // Duplicate scopes are kept and flags match case-sensitively. Errors come from the first bad
  // word, so "-x" is reported before the dangling --pull, and the flag is quoted with escapes, a
  // tab written as \t.
  const std::vector<Case> cases = {
      {{}, false, "no-push none"},
      {{}, true, "push none"},
      {{"--pull", "a/b"}, false, "no-push [a/b] any"},
      {{"--pull", "a/b"}, true, "push [a/b] any"},
      {{"--no-push"}, true, "no-push none any"},
      {{"--push", "--no-push"}, false, "no-push none any"},
      {{"--no-push", "--push"}, false, "push none any"},
      {{"--pull", "--pull", "--pull", "x"}, false, "no-push [--pull,x] any"},
      {{"--pull", "a", "--pull", "a"}, false, "no-push [a,a] any"},
      {{"--pull"}, false, "error: --pull requires a scope (e.g. tarnwick/plinthyard)"},
      {{"--push", "-x", "--pull"}, false, "error: unknown flag \"-x\""},
      {{"--PUSH"}, false, "error: unknown flag \"--PUSH\""},
      {{"--full"}, true, "error: unknown flag \"--full\""},
      {{"tab\there"}, true, "error: unknown flag \"tab\\there\""},
  };
  for (const auto& c : cases) {
    auto got = cli::parsePermFlags(c.words, c.start);
    // " any" is appended when anyFlag is set. That tells {} with start false apart from
    // {"--push","--no-push"}, which ends in the same block.
    std::string desc = got ? describe(got->perms) + (got->anyFlag ? " any" : "") : "error: " + got.error().message();
    EXPECT_EQ(desc, c.want);
  }
}

TEST(PermSummary, Table) {
  EXPECT_EQ(cli::permSummary(std::nullopt), " (full access)");
  EXPECT_EQ(cli::permSummary(store::Permissions{true, std::nullopt}), " (push+pull, own namespace only)");
  EXPECT_EQ(cli::permSummary(store::Permissions{false, Scopes(std::vector<std::string>{})}),
            " (pull-only, own namespace only)");
  EXPECT_EQ(cli::permSummary(store::Permissions{false, Scopes({"b/*", "a/*"})}), " (pull-only, scopes: b/*, a/*)");
  EXPECT_EQ(cli::permSummary(store::Permissions{true, Scopes({"*/*"})}), " (push+pull, scopes: */*)");
}

// splitRepoTag cuts at the last colon, so a registry port ("host:5000/...") or an earlier colon
// stays in the repository. An empty repository or tag fails, and a trailing colon fails outright
// rather than falling back to an earlier colon ("a/b:v1:").
TEST(SplitRepoTag, CutsAtTheLastColon) {
  struct Case {
    std::string word;
    bool ok;
    std::string repo, tag;
  };
  const std::vector<Case> cases = {
      {"alice/app:v1", true, "alice/app", "v1"},
      {"alice/app:x:v1", true, "alice/app:x", "v1"},
      {"a:b", true, "a", "b"},
      {"host:5000/a/b:t", true, "host:5000/a/b", "t"},
      {"alice/app", false, "", ""},
      {":v1", false, "", ""},
      {"alice/app:", false, "", ""},
      {":", false, "", ""},
      {"", false, "", ""},
      {"a/b:v1:", false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = cli::splitRepoTag(c.word);
    // ASSERT stops the test at the first row whose success flag differs, so got-> is dereferenced
    // only when a value is present.
    ASSERT_EQ(got.has_value(), c.ok) << c.word;
    if (c.ok) {
      EXPECT_EQ(got->repo, c.repo) << c.word;
      EXPECT_EQ(got->tag, c.tag) << c.word;
    }
  }
}

// With only a repository and pull-only permissions set, the line holds the name, "pinned=no" and
// the permission summary, with no owner or description parts.
TEST(BindingSummary, Parts) {
  store::TrustBinding b;
  b.Repository = "org/repo";
  b.Permissions = store::Permissions{false, std::nullopt};
  EXPECT_EQ(cli::bindingSummary(b), "org/repo  pinned=no (pull-only, own namespace only)");
  // Setting the four optional fields together shows the full layout. "@environment" is joined to
  // the name, then two spaces, pinned=yes, the permissions, " owner=", and finally two spaces and
  // "# " before the description.
  b.Environment = "prod";
  b.RepositoryID = "42";
  b.Owner = "alice";
  b.Description = "ship it";
  b.Permissions = store::Permissions{true, Scopes({"a/*", "b/c"})};
  EXPECT_EQ(cli::bindingSummary(b), "org/repo@prod  pinned=yes (push+pull, scopes: a/*, b/c) owner=alice  # ship it");
  // Resetting only Permissions switches that part to "(full access)" and leaves every other part
  // as it was.
  b.Permissions.reset();
  EXPECT_EQ(cli::bindingSummary(b), "org/repo@prod  pinned=yes (full access) owner=alice  # ship it");
}

// A default Time prints as year 0001 at midnight. Fractions are dropped, not rounded:
// 23:59:59.987654321 on a leap day stays 23:59:59 instead of rolling into March.
TEST(FormatOwnerTime, WholeSecondsAndZero) {
  EXPECT_EQ(cli::formatOwnerTime(base::Time{}), "0001-01-01T00:00:00Z");
  auto t = base::ParseRFC3339("2024-02-29T23:59:59.987654321Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(cli::formatOwnerTime(*t), "2024-02-29T23:59:59Z");
}

// A backend that records the operations called and answers from fixed values.
class RecordingAdmin : public cli::Admin {
 public:
  // Each backend operation appends its name and key arguments here as one space-separated string.
  // Tests compare the whole list to prove which calls ran, in what order, and that usage errors
  // made none.
  std::vector<std::string> calls;
  // Starts as a sentinel rather than nullopt, so a test can tell a call that passed nullopt (full
  // access) from no call at all.
  std::optional<store::Permissions> lastPerms = store::Permissions{true, Scopes({"sentinel"})};
  base::Error fail;  // returned by every operation when set

  // Records the call first, so a failing operation still counts. It then returns the error when
  // fail is set, and otherwise the fixed value.
  template <class T>
  base::Result<T> answer(const std::string& call, T value) {
    calls.push_back(call);
    if (fail) return base::Fail(fail);
    return value;
  }
  // Serves operations that return only an error; an unset fail is handed back as their success
  // value.
  base::Error answer(const std::string& call) {
    calls.push_back(call);
    return fail;
  }

  // Keeps the given permissions in lastPerms and echoes the name and permissions back in the
  // returned owner. The password argument is ignored.
  base::Result<store::Owner> CreateOwner(const std::string& n, const std::string&,
                                         const std::optional<store::Permissions>& p) override {
    lastPerms = p;
    store::Owner o;
    o.Name = n;
    o.Permissions = p;
    return answer("CreateOwner " + n, o);
  }
  base::Result<store::TrustBinding> CreateTrustBinding(const store::TrustBinding& b) override {
    store::TrustBinding s = b;
    // A fixed id of 32 hex digits, the same shape that Normalize in seed.hpp replaces with <ID>.
    s.ID = "0123456789abcdef0123456789abcdef";
    return answer("CreateTrustBinding " + b.Repository, s);
  }
  base::Error DeleteOwner(const std::string& n) override { return answer("DeleteOwner " + n); }
  base::Error DeleteRepo(const std::string& o, const std::string& n) override {
    return answer("DeleteRepo " + o + " " + n);
  }
  base::Error DeleteTag(const std::string& o, const std::string& n, const std::string& t) override {
    return answer("DeleteTag " + o + " " + n + " " + t);
  }
  base::Error DeleteTrustBinding(const std::string& id) override { return answer("DeleteTrustBinding " + id); }
  // Answers with two digests, which the gc command prints one per line ("d1\nd2\n").
  base::Result<std::vector<std::string>> GC() override { return answer("GC", std::vector<std::string>{"d1", "d2"}); }
  base::Result<store::Owner> GetOwner(const std::string& n) override { return answer("GetOwner " + n, store::Owner{}); }
  base::Result<std::vector<std::string>> ListOwners() override { return answer("ListOwners", std::vector<std::string>{}); }
  base::Result<std::vector<std::string>> ListRepos() override { return answer("ListRepos", std::vector<std::string>{}); }
  base::Result<std::vector<std::string>> ListReposByOwner(const std::string& o) override {
    return answer("ListReposByOwner " + o, std::vector<std::string>{});
  }
  base::Result<std::vector<std::string>> ListTags(const std::string& o, const std::string& n) override {
    return answer("ListTags " + o + " " + n, std::vector<std::string>{});
  }
  base::Result<std::vector<store::TrustBinding>> ListTrustBindings() override {
    return answer("ListTrustBindings", std::vector<store::TrustBinding>{});
  }
  base::Error SetPassword(const std::string& n, const std::string&) override { return answer("SetPassword " + n); }
  // Records the permissions, nullopt included, before answering. The --full and no-flag checks at
  // the end of BackendCallsAndArguments inspect them.
  base::Error SetPermissions(const std::string& n, const std::optional<store::Permissions>& p) override {
    lastPerms = p;
    return answer("SetPermissions " + n);
  }
};

struct Captured {
  int code;
  std::string out, err;
};

// Runs the command line in process with both standard streams captured. The code is Run's return
// value; no process exits.
Captured runCaptured(cli::Admin& admin, const std::vector<std::string>& args) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = cli::Run(admin, args);
  // Flushes the C stdout buffer so everything printed through it is in the capture before it is
  // read.
  std::fflush(stdout);
  Captured c{code, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
  return c;
}

TEST(Run, NoWordsPrintsHelpAndExits2) {
  RecordingAdmin admin;
  Captured c = runCaptured(admin, {});
  EXPECT_EQ(c.code, 2);
  // Help goes to stdout with one trailing newline and nothing goes to stderr; exit code 2 marks a
  // usage error.
  EXPECT_EQ(c.out, std::string(cli::kHelpText) + "\n");
  EXPECT_EQ(c.err, "");
  EXPECT_TRUE(admin.calls.empty());
}

TEST(Run, EntryWordsAreUnknownSubcommandsHere) {
  // Run does not know these entry words. Each gets "unknown subcommand" and a blank line on
  // stderr, followed by the help on stdout.
  for (const std::string word : {"serve", "version", "-v", "--version"}) {
    RecordingAdmin admin;
    Captured c = runCaptured(admin, {word, "x"});
    EXPECT_EQ(c.code, 2) << word;
    EXPECT_EQ(c.err, "unknown subcommand: " + word + "\n\n") << word;
    EXPECT_EQ(c.out, std::string(cli::kHelpText) + "\n") << word;
  }
}

TEST(Run, UsageErrorsMakeNoBackendCall) {
  // Each row lacks a word, has a malformed repository or tag reference, or carries a flag the
  // subcommand does not take. All must fail with exit 2 before any backend call.
  const std::vector<std::vector<std::string>> cases = {
      {"owner"},
      {"owner", "add"},
      {"owner", "add", "a", "--pull"},
      {"owner", "perms", "a", "--full", "x"},
      {"repo", "delete", "a"},
      {"tag", "list", "a/b/c"},
      {"tag", "delete", "a/b"},
      {"tag", "delete", "a/b:c:d"},
      {"federation", "add", "o/r", "--push"},
      {"federation", "add", "o/r", "--owner"},
      {"federation", "remove"},
  };
  for (const auto& args : cases) {
    RecordingAdmin admin;
    Captured c = runCaptured(admin, args);
    EXPECT_EQ(c.code, 2) << args[0];
    EXPECT_EQ(c.out, "") << args[0];
    // The message, and so calls.front(), is built only when the expectation fails, which is when
    // calls is non-empty.
    EXPECT_TRUE(admin.calls.empty()) << args[0] << " " << admin.calls.front();
  }
}

TEST(Run, BackendCallsAndArguments) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> calls;
    std::string out;
  };
  // Words beyond those a subcommand needs are ignored ("c/d", "now", "b", "y"), and an owner name
  // like "../x" is passed through unchanged. A tag may hold a slash because the cut is at the last
  // colon. "federation delete" reaches DeleteTrustBinding, and empty lists print nothing.
  const std::vector<Case> cases = {
      {{"repo", "list"}, {"ListRepos"}, ""},
      {{"repo", "list", "../x"}, {"ListReposByOwner ../x"}, ""},
      {{"repo", "delete", "a/b", "c/d"}, {"DeleteRepo a b"}, "deleted repo a/b\n"},
      {{"tag", "list", "a/b"}, {"ListTags a b"}, ""},
      {{"tag", "delete", "a/b:x/y"}, {"DeleteTag a b x/y"}, "deleted tag a/b:x/y\n"},
      {{"gc", "now"}, {"GC"}, "d1\nd2\n"},
      {{"owner", "perms", "a", "--full"}, {"SetPermissions a"}, "owner \"a\" set to full access\n"},
      {{"owner", "delete", "a", "b"}, {"DeleteOwner a"}, "deleted owner \"a\"\n"},
      {{"federation", "delete", "x", "y"}, {"DeleteTrustBinding x"}, "removed trust binding x\n"},
      {{"federation", "list", "x"}, {"ListTrustBindings"}, ""},
  };
  for (const auto& c : cases) {
    RecordingAdmin admin;
    Captured got = runCaptured(admin, c.args);
    EXPECT_EQ(got.code, 0) << c.args[0] << got.err;
    EXPECT_EQ(admin.calls, c.calls) << c.args[0];
    EXPECT_EQ(got.out, c.out) << c.args[0];
  }
  // --full sends nullopt. No flags sends push with no scope list, matching parsePermFlags with
  // start true.
  RecordingAdmin full;
  runCaptured(full, {"owner", "perms", "a", "--full"});
  EXPECT_FALSE(full.lastPerms.has_value());
  RecordingAdmin none;
  runCaptured(none, {"owner", "perms", "a"});
  EXPECT_EQ(none.lastPerms, (store::Permissions{true, std::nullopt}));
}

TEST(Run, BackendFailureIsPrintedAsIsWithExit1) {
  // One row for each command form that reaches the backend. With fail set, each must stop after
  // its first call.
  const std::vector<std::vector<std::string>> cases = {
      {"owner", "list"}, {"owner", "delete", "a"}, {"owner", "perms", "a"}, {"owner", "password", "a"},
      {"repo", "list"},  {"repo", "delete", "a/b"}, {"tag", "list", "a/b"}, {"tag", "delete", "a/b:c"},
      {"gc"},            {"federation", "list"},    {"federation", "add", "o/r"}, {"federation", "remove", "x"},
  };
  for (const auto& args : cases) {
    RecordingAdmin admin;
    // The message carries non-ASCII bytes, so the check shows it is printed byte for byte on
    // stderr.
    admin.fail = base::Error::New("remote: 500 Internal Server Error \xe2\x80\x94 disk on fire");
    Captured c = runCaptured(admin, args);
    EXPECT_EQ(c.code, 1) << args[0];
    EXPECT_EQ(c.out, "") << args[0];
    EXPECT_EQ(c.err, "remote: 500 Internal Server Error \xe2\x80\x94 disk on fire\n") << args[0];
    // Exactly one call per row: nothing is retried and no later step runs after the failing one.
    EXPECT_EQ(admin.calls.size(), 1u) << args[0];
  }
}

}  // namespace
