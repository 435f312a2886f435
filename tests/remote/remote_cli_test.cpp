// The command line against a running registry through its management API
// (REGISTRY_REMOTE): the same commands give the same output, exit codes and
// stored state as on the local data directory.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/seed.hpp"
#include "remote/client.hpp"
#include "store/store.hpp"
#include "support/harness.hpp"
#include "support/terminal.hpp"

namespace {

using testing_support::Env;
using testing_support::ListTree;
using testing_support::ReadFileOr;
using testing_support::RunLodestow;
using testing_support::RunResult;
using testing_support::ServerProcess;
using testing_support::TempDir;
using testing_support::WriteFile;

// The server process receives this value as REGISTRY_ADMIN_TOKEN in SetUp, and runRemote sends the
// same value, so remote commands authenticate unless a test overrides the token.
constexpr const char* kAdminToken = "mgmt-token-for-tests";

// One command line for expectSame, with the bytes it reads from standard input; for the owner
// commands these carry the password, and the empty string gives the command no input at all.
struct Step {
  std::vector<std::string> args;
  std::string stdinData;
};

// Each test gets two data directories in separate temporary trees: local_ is the store that
// runLocal's command line opens, and remote_ is the store the server process serves. Tests can
// therefore seed and inspect server state directly through remote_, while the command line reaches
// that state only over HTTP.
class RemoteCli : public ::testing::Test {
 protected:
  // The stores are created before the server starts, so the server process opens a directory that
  // already exists; if a store cannot be created, ASSERT_TRUE ends the test here.
  void SetUp() override {
    localData_ = localTmp_ / "data";
    remoteData_ = remoteTmp_ / "data";
    auto l = store::New(localData_);
    ASSERT_TRUE(l.has_value());
    local_ = *l;
    auto r = store::New(remoteData_);
    ASSERT_TRUE(r.has_value());
    remote_ = *r;
    // Only this server gets the admin token, which enables its management API; the server started
    // in AccessAndTransportFailures without one answers 503.
    server_ = std::make_unique<ServerProcess>(remoteData_, Env{{"REGISTRY_ADMIN_TOKEN", kAdminToken}});
  }

  // Extra variables are appended after USER_DATA_DIR rather than merged into it as runRemote does.
  RunResult runLocal(const std::vector<std::string>& args, const std::string& in = "", const Env& extra = {}) {
    Env env = {{"USER_DATA_DIR", localData_}};
    env.insert(env.end(), extra.begin(), extra.end());
    return RunLodestow(args, env, in);
  }
  // The remote command line never opens a data directory; USER_DATA_DIR points
  // at one that must stay absent.
  RunResult runRemote(const std::vector<std::string>& args, const std::string& in = "", const Env& extra = {},
                      const std::string& base = "") {
    // An empty base selects the running server's address; tests pass another base to reach a bad
    // path prefix, a closed port or a second server.
    Env env = {{"REGISTRY_REMOTE", base.empty() ? server_->base() : base},
               {"REGISTRY_ADMIN_TOKEN", kAdminToken},
               {"USER_DATA_DIR", remoteTmp_ / "never-created"}};
    // An extra key replaces the value of the matching default entry instead of adding a second
    // entry, so {"REGISTRY_ADMIN_TOKEN", ""} really sends an empty token; a key not among the
    // defaults is appended.
    for (const auto& kv : extra) {
      bool replaced = false;
      for (auto& e : env) {
        if (e.first == kv.first) e.second = kv.second, replaced = true;
      }
      if (!replaced) env.push_back(kv);
    }
    return RunLodestow(args, env, in);
  }

  // Runs each step on both backends and compares what they printed.
  void expectSame(const std::vector<Step>& steps) {
    // Both backends run a step before the next one starts, so later steps see the state earlier
    // ones left on each side; for example, the second "owner add alice" meets an existing owner on
    // both.
    for (const auto& s : steps) {
      std::string label;
      // Label for failure messages: {"owner","add","alice"} becomes "owner add alice ".
      for (const auto& a : s.args) label += a + " ";
      RunResult l = runLocal(s.args, s.stdinData);
      RunResult r = runRemote(s.args, s.stdinData);
      // The exit code is compared raw, while standard output and standard error are compared only
      // after both sides pass through cli_testing::Normalize.
      EXPECT_EQ(r.exitCode, l.exitCode) << label << "\nremote stderr: " << r.err << "\nlocal stderr: " << l.err;
      EXPECT_EQ(cli_testing::Normalize(r.out), cli_testing::Normalize(l.out)) << label;
      EXPECT_EQ(cli_testing::Normalize(r.err), cli_testing::Normalize(l.err)) << label;
    }
  }

  void TearDown() override {
    // Every runRemote call points USER_DATA_DIR here, so this check covers every remote command
    // the test ran.
    EXPECT_FALSE(testing_support::Exists(remoteTmp_ / "never-created"));
  }

  // Members are destroyed in reverse order of declaration, so the server process and the stores go
  // before the strings and the temporary trees they name.
  TempDir localTmp_, remoteTmp_;
  std::string localData_, remoteData_;
  std::shared_ptr<store::Store> local_, remote_;
  std::unique_ptr<ServerProcess> server_;
};

// The steps mix valid commands with an unknown command, missing arguments, duplicate and unknown
// owners, and passwords ending in "\n", "\r\n", nothing at all or given no input. Both the success
// texts and the refusal texts must agree between backends.
TEST_F(RemoteCli, OwnerCommandsMatchTheLocalBackend) {
  expectSame({
      {{"help"}, ""},
      {{"bogus"}, ""},
      {{"owner"}, ""},
      {{"owner", "add", "x", "--pull"}, "pw\n"},
      {{"owner", "list"}, ""},
      {{"owner", "add", "alice"}, "pw\n"},
      {{"owner", "add", "alice"}, "pw\n"},
      {{"owner", "add", "bob", "--pull", "alice/*"}, "pw\n"},
      {{"owner", "add", "carol", "--push"}, "pw\r\n"},
      {{"owner", "add", "dave", "--no-push", "--pull", "a/*", "--pull", "b/*"}, "pw"},
      {{"owner", "add", "--push"}, "pw\n"},
      {{"owner", "add", "erin"}, ""},
      {{"owner", "add", "erin"}, "\r\n"},
      {{"owner", "list"}, ""},
      {{"owner", "perms", "bob", "--push", "--pull", "x/y"}, ""},
      {{"owner", "perms", "dave"}, ""},
      {{"owner", "perms", "alice", "--no-push"}, ""},
      {{"owner", "perms", "alice", "--full"}, ""},
      {{"owner", "perms", "ghost", "--push"}, ""},
      {{"owner", "perms", "ghost", "--full"}, ""},
      {{"owner", "password", "bob"}, "n3w pw\r\n"},
      {{"owner", "password", "bob"}, "\n"},
      {{"owner", "password", "ghost"}, "unused\n"},
      {{"owner", "delete", "carol", "extra"}, ""},
      {{"owner", "delete", "carol"}, ""},
      {{"owner", "list"}, ""},
  });
  // The same records on both sides.
  auto names = remote_->ListOwners();
  // Beyond the printed output, the stored owner records must agree name by name and permission by
  // permission.
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, local_->ListOwners().value_or(std::vector<std::string>{}));
  for (const auto& n : *names) {
    auto r = remote_->GetOwner(n), l = local_->GetOwner(n);
    ASSERT_TRUE(r.has_value() && l.has_value()) << n;
    EXPECT_EQ(r->Permissions, l->Permissions) << n;
  }
  // alice was set to --no-push and then --full, and an absent Permissions stands for full access.
  EXPECT_FALSE(remote_->GetOwner("alice")->Permissions.has_value());  // --full restored full access
  // "n3w pw\r\n" was stored as "n3w pw", so the line ending is stripped, and the later empty-line
  // attempt left that password in place.
  EXPECT_TRUE(remote_->CheckPassword("bob", "n3w pw"));
  // The second "owner add alice" did not replace the password given by the first.
  EXPECT_TRUE(remote_->CheckPassword("alice", "pw"));
}

TEST_F(RemoteCli, OwnerAddPrintsTheServersCreationTime) {
  // REGISTRY_PASSWORD supplies the password, so standard input stays empty and no prompt is
  // needed.
  RunResult r = runRemote({"owner", "add", "alice"}, "", {{"REGISTRY_PASSWORD", "pw"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto o = remote_->GetOwner("alice");
  ASSERT_TRUE(o.has_value());
  // The printed time must equal the CreatedAt the server stored, formatted as RFC 3339, so the
  // client reports the server's timestamp rather than its own clock.
  EXPECT_EQ(r.out, "created owner \"alice\" at " + base::FormatRFC3339(o->CreatedAt) + " (full access)\n");
}

TEST_F(RemoteCli, RepoTagAndGcCommandsMatchTheLocalBackend) {
  std::vector<cli_testing::Image> web;
  // Both stores get the same four images. web collects the web image of each store, local first,
  // so web[0] is the local store's push.
  for (const auto& st : {local_, remote_}) {
    cli_testing::PushImage(*st, "alice", "app", "v1", "app-1");
    cli_testing::PushImage(*st, "alice", "app", "v2", "app-2");
    web.push_back(cli_testing::PushImage(*st, "alice", "web", "latest", "web"));
    cli_testing::PushImage(*st, "bob", "tool", "1.0", "tool");
  }
  // The first gc runs while alice/web still references its blobs; the repository is deleted only
  // afterwards.
  expectSame({
      {{"repo", "list"}, ""},
      {{"repo", "list", "alice"}, ""},
      {{"repo", "list", "nobody"}, ""},
      {{"repo", "delete", "noslash"}, ""},
      {{"tag", "list", "alice/app"}, ""},
      {{"tag", "list", "ghost/none"}, ""},
      {{"tag", "list", "a/b/c"}, ""},
      {{"tag", "delete", "alice/app:v1"}, ""},
      {{"tag", "delete", "alice/app:v1"}, ""},
      {{"tag", "delete", "alice/app"}, ""},
      {{"tag", "list", "alice/app"}, ""},
      {{"gc"}, ""},
      {{"repo", "delete", "alice/web"}, ""},
      {{"repo", "delete", "ghost/none"}, ""},
      {{"repo", "list"}, ""},
      {{"repo", "list", "bob"}, ""},
  });
  for (const auto& st : {local_, remote_}) {
    // The local push's blob list is used for both stores, which relies on identical pushes giving
    // the same digests on each side.
    for (const auto& d : web[0].blobs) cli_testing::Backdate(*st, d);
  }
  // "gc extra" checks that a stray argument is refused; the plain gc then runs on both sides after
  // the backdating.
  expectSame({{{"gc", "extra"}, ""}, {{"gc"}, ""}});
  // After the repository deletion and the backdating, gc removed the web image's blobs from the
  // server's data directory.
  for (const auto& d : web[0].blobs) EXPECT_FALSE(testing_support::Exists(remote_->blobPath(d))) << d;
}

TEST_F(RemoteCli, FederationCommandsMatchTheLocalBackend) {
  // alice must exist on both sides so that the "--owner alice" step is judged the same way on
  // each.
  for (const auto& st : {local_, remote_}) ASSERT_TRUE(st->CreateOwner("alice", "pw", std::nullopt).has_value());
  expectSame({
      {{"federation", "list"}, ""},
      {{"federation", "add", "org/plain"}, ""},
      {{"federation", "add", "org/pinned", "--repository-id", "123", "--environment", "prod"}, ""},
      {{"federation", "add", "org/push", "--push", "--owner", "alice", "--pull", "x/*", "--description", "ci"}, ""},
      {{"federation", "add", "org/scope", "--pull", "--push"}, ""},
      {{"federation", "add", "org/repo", "--push"}, ""},
      {{"federation", "add", "--pull", "org/repo"}, ""},
      {{"federation", "list"}, ""},
      {{"federation", "remove"}, ""},
      {{"federation", "remove", "0123456789abcdef0123456789abcdef"}, ""},
  });
  // Remove by the ids each backend assigned.
  auto ids = [](const std::shared_ptr<store::Store>& st) {
    std::vector<std::string> out;
    for (const auto& b : st->ListTrustBindings().value_or(std::vector<store::TrustBinding>{})) out.push_back(b.ID);
    return out;
  };
  auto lids = ids(local_), rids = ids(remote_);
  // Four of the adds above stored a binding on each side.
  ASSERT_EQ(lids.size(), 4u);
  ASSERT_EQ(rids.size(), 4u);
  // IDs differ between backends, so expectSame cannot be used here. The first two bindings are
  // removed, once with each verb, and removing the same ID a second time must fail with "not
  // found".
  for (size_t i = 0; i < 2; ++i) {
    std::string verb = i == 0 ? "remove" : "delete";
    RunResult l = runLocal({"federation", verb, lids[i]});
    RunResult r = runRemote({"federation", verb, rids[i]});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(l.exitCode, 0) << l.err;
    EXPECT_EQ(r.out, "removed trust binding " + rids[i] + "\n");
    // Only the remote output is checked exactly against its own ID; the local output is compared
    // after Normalize.
    EXPECT_EQ(cli_testing::Normalize(r.out), cli_testing::Normalize(l.out));
    RunResult again = runRemote({"federation", verb, rids[i]});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(again.err, "not found\n");
  }
  expectSame({{{"federation", "list"}, ""}});
  auto stored = remote_->ListTrustBindings();
  ASSERT_TRUE(stored.has_value());
  // No step passed an issuer, so every remaining binding holds this one.
  for (const auto& b : *stored) EXPECT_EQ(b.Issuer, "https://token.actions.githubusercontent.com");
}

TEST_F(RemoteCli, FederationRefusalsFromTheServer) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A refusal from the server prints "remote:", the HTTP status and the server's message, while a
  // missing binding prints plain "not found".
  const std::vector<Case> cases = {
      {{"federation", "add", "noslash"},
       "remote: 400 Bad Request \xe2\x80\x94 invalid repository or owner name\n"},
      {{"federation", "add", "org/repo", "--push", "--owner", "ghost"},
       "remote: 400 Bad Request \xe2\x80\x94 owner namespace does not exist\n"},
      {{"federation", "remove", "not-an-id"}, "not found\n"},
      {{"federation", "remove", "a/b"}, "not found\n"},
  };
  for (const auto& c : cases) {
    RunResult r = runRemote(c.args);
    // Every case has at least three arguments, so c.args[2] can label it.
    EXPECT_EQ(r.exitCode, 1) << c.args[2];
    EXPECT_EQ(r.out, "") << c.args[2];
    EXPECT_EQ(r.err, c.err) << c.args[2];
  }
}

TEST_F(RemoteCli, AccessAndTransportFailures) {
  // A wrong token gets the server's 401 message, no output and exit code 1.
  RunResult wrong = runRemote({"owner", "list"}, "", {{"REGISTRY_ADMIN_TOKEN", "not-the-token"}});
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err, "remote: 401 Unauthorized \xe2\x80\x94 invalid admin token\n");

  // An empty token stops the command line with exit code 2 before any request is made, even for
  // help.
  RunResult noToken = runRemote({"help"}, "", {{"REGISTRY_ADMIN_TOKEN", ""}});
  EXPECT_EQ(noToken.exitCode, 2);
  EXPECT_EQ(noToken.out, "");
  EXPECT_EQ(noToken.err,
            "REGISTRY_REMOTE is set but REGISTRY_ADMIN_TOKEN is not \xe2\x80\x94 the management API requires a "
            "bearer token\n");

  // Trailing slashes on the base address are tolerated.
  RunResult slashes = runRemote({"owner", "list"}, "", {}, server_->base() + "///");
  EXPECT_EQ(slashes.exitCode, 0) << slashes.err;

  // Under a prefix where no management route exists, everything is "not found".
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"owner", "list"}, {"repo", "list"}, {"tag", "delete", "a/b:c"}, {"gc"}, {"federation", "list"}}) {
    RunResult r = runRemote(args, "", {}, server_->base() + "/elsewhere");
    EXPECT_EQ(r.exitCode, 1) << args[0];
    EXPECT_EQ(r.err, "not found\n") << args[0];
  }

  // FreePort supplies a port with no server listening on it; only a non-empty error is required,
  // not its wording.
  std::string closed = "http://127.0.0.1:" + std::to_string(testing_support::FreePort());
  RunResult unreachable = runRemote({"owner", "list"}, "", {}, closed);
  EXPECT_EQ(unreachable.exitCode, 1);
  EXPECT_EQ(unreachable.out, "");
  EXPECT_FALSE(unreachable.err.empty());

  TempDir otherTmp;
  // This second server has no admin token, so its management API answers 503.
  ServerProcess disabled(otherTmp / "data");  // no admin token: the API is off
  RunResult off = runRemote({"owner", "list"}, "", {}, disabled.base());
  EXPECT_EQ(off.exitCode, 1);
  EXPECT_EQ(off.err,
            "remote: 503 Service Unavailable \xe2\x80\x94 management API disabled (REGISTRY_ADMIN_TOKEN unset)\n");
}

TEST_F(RemoteCli, SetPasswordNeverCreatesAnOwner) {
  // The client is used directly, without the command line, and with a trailing slash on the base
  // address.
  auto client = remote::New(server_->base() + "/", kAdminToken);
  base::Error missing = client->SetPassword("newbie", "pw1");
  // Setting the password of a missing owner fails with store::ErrNotFound and stores nothing.
  EXPECT_TRUE(base::Is(missing, store::ErrNotFound)) << missing.message();
  EXPECT_FALSE(remote_->GetOwner("newbie").has_value());

  // Push is off and there are no pull scopes, so the check below shows that SetPassword leaves a
  // restricted record restricted.
  ASSERT_TRUE(remote_->CreateOwner("newbie", "pw1", store::Permissions{false, std::nullopt}).has_value());
  // On an existing owner SetPassword changes only the password; the permissions set at creation
  // survive.
  ASSERT_FALSE(client->SetPassword("newbie", "pw2"));
  auto updated = remote_->GetOwner("newbie");
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->Permissions, (std::optional<store::Permissions>(store::Permissions{false, std::nullopt})));
  EXPECT_TRUE(remote_->CheckPassword("newbie", "pw2"));
}

// An owner deleted while the password prompt waits is not brought back
// through the management API either.
TEST_F(RemoteCli, OwnerDeletedWhileThePromptWaitsStaysDeleted) {
  ASSERT_TRUE(remote_->CreateOwner("alice", "old", store::Permissions{false, std::nullopt}).has_value());
  // The callback deletes alice through the store while the command waits at the password prompt.
  RunResult r = testing_support::PasswordChangeAtATerminal(
      "alice",
      {{"REGISTRY_REMOTE", server_->base()},
       {"REGISTRY_ADMIN_TOKEN", kAdminToken},
       {"USER_DATA_DIR", remoteTmp_ / "never-created"}},
      [&] { ASSERT_FALSE(remote_->DeleteOwner("alice")); });
  EXPECT_EQ(r.exitCode, 1);
  // The captured output holds the prompt followed by the refusal, and alice stays deleted.
  EXPECT_EQ(r.out, "New password: \nnot found\n");
  EXPECT_FALSE(remote_->GetOwner("alice").has_value());
  EXPECT_FALSE(std::filesystem::exists(remoteTmp_ / "never-created"));
}

TEST_F(RemoteCli, HostileNamesNeverReachOutsideTheDataDirectory) {
  // The seed gives each hostile name a real neighbour: an owner alice with a tagged repository,
  // plus decoy files beside the data directory that a path climbing out of it would hit.
  cli_testing::PushImage(*remote_, "alice", "app", "v1", "app");
  ASSERT_TRUE(remote_->CreateOwner("alice", "pw", std::nullopt).has_value());
  WriteFile(remoteTmp_ / "victim.json", "{\"name\":\"victim\"}");
  std::filesystem::create_directories(remoteTmp_ / "victim/app/tags");
  WriteFile(remoteTmp_ / "victim/app/tags/v1", "keep");
  WriteFile(remoteTmp_ / "victim.tag", "keep");

  // Names with "..", "." or a slash in the owner, repository, tag and binding-ID positions.
  const std::vector<std::vector<std::string>> commands = {
      {"owner", "add", ".."},
      {"owner", "add", "../victim"},
      {"owner", "delete", ".."},
      {"owner", "delete", "."},
      {"owner", "delete", "../../victim"},
      {"owner", "delete", "a/b"},
      {"owner", "perms", "../../victim", "--full"},
      {"owner", "perms", "..", "--push"},
      {"owner", "password", "../../victim"},
      {"owner", "password", ".."},
      {"repo", "list", ".."},
      {"repo", "list", "."},
      {"repo", "list", "../.."},
      {"repo", "list", "alice/app"},
      {"repo", "delete", "alice/.."},
      {"repo", "delete", "../victim"},
      {"tag", "list", "alice/.."},
      {"tag", "delete", "alice/app:.."},
      {"tag", "delete", "alice/app:."},
      {"tag", "delete", "alice/app:../../../../victim.tag"},
      {"tag", "delete", "alice/..:v1"},
      {"federation", "remove", ".."},
      {"federation", "remove", "../../victim"},
      {"federation", "delete", "../../victim.json"},
  };
  // The snapshot covers the whole temporary tree, both the data directory and the decoys, so any
  // command that writes, moves or deletes anything there fails the comparison.
  std::vector<std::string> before = ListTree(remoteTmp_.path());
  std::string victim = ReadFileOr(remoteTmp_ / "victim.json");
  for (const auto& args : commands) {
    std::string label;
    for (const auto& a : args) label += a + " ";
    // REGISTRY_PASSWORD keeps the add and password commands from waiting for input.
    RunResult r = runRemote(args, "", {{"REGISTRY_PASSWORD", "pw"}});
    EXPECT_NE(r.exitCode, 0) << label << r.out;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_FALSE(r.err.empty()) << label;
    EXPECT_EQ(ListTree(remoteTmp_.path()), before) << label;
  }
  EXPECT_EQ(ReadFileOr(remoteTmp_ / "victim.json"), victim);
  // The refusals left the real data intact: alice's tag and alice herself are still listed.
  RunResult tags = runRemote({"tag", "list", "alice/app"});
  EXPECT_EQ(tags.out, "v1\n");
  RunResult owners = runRemote({"owner", "list"});
  EXPECT_EQ(owners.out, "alice\n");
}

}  // namespace
