// The scope grammar of token requests and the rules that cut requested access
// down to what a caller may do.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/auth.hpp"
#include "server/server.hpp"

namespace {

struct Entry {
  std::string name;
  std::vector<std::string> actions;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> entries(const std::vector<token::Access>& in) {
  std::vector<Entry> out;
  for (const auto& a : in) {
    EXPECT_EQ(a.Type, "repository");
    out.push_back({a.Name, a.Actions});
  }
  return out;
}

std::vector<Entry> scopesOf(const std::string& rawQuery) {
  server::Request r;
  r.method = "GET";
  r.rawPath = "/token";
  r.rawQuery = rawQuery;
  return entries(server::parseScopes(r));
}

TEST(ParseScopesTest, Grammar) {
  struct Case {
    std::string query;
    std::vector<Entry> want;
  } cases[] = {
      {"", {}},
      {"scope=repository:alice/app:pull,push", {{"alice/app", {"pull", "push"}}}},
      {"scope=repository:alice/app:push,pull", {{"alice/app", {"push", "pull"}}}},
      {"scope=repository:alice/app:pull,pull", {{"alice/app", {"pull", "pull"}}}},
      {"scope=repository:alice/app:*", {}},
      {"scope=repository:alice/app:", {}},
      {"scope=repository:alice/app", {}},  // one ":" only: no name between two
      {"scope=repository::pull", {}},
      {"scope=registry:catalog:*", {}},
      {"scope=Repository:alice/app:pull", {}},
      {"scope=repository:alice/app:PULL,push", {{"alice/app", {"push"}}}},
      {"scope=repository:alice/app:pull,delete,,push", {{"alice/app", {"pull", "push"}}}},
      {"scope=repository:alice/app:%20pull", {}},  // no trimming
      {"scope=repository:alice/app:delete", {}},
      // The grammar does not check names; the grant does.
      {"scope=repository:Alice/app:pull", {{"Alice/app", {"pull"}}}},
      {"scope=repository:a:b/c:pull", {{"a:b/c", {"pull"}}}},
      // Several values keep their order; other parameters are ignored.
      {"scope=repository:alice/app:pull&service=x&scope=repository:bob/app:push",
       {{"alice/app", {"pull"}}, {"bob/app", {"push"}}}},
      {"scope=repository%3Aalice%2Fapp%3Apull", {{"alice/app", {"pull"}}}},
      // Pairs that do not parse are skipped.
      {"scope=%zz&scope=repository:alice/app:pull", {{"alice/app", {"pull"}}}},
      {"scope&scope=repository:alice/app:pull", {{"alice/app", {"pull"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(scopesOf(c.query), c.want) << c.query;
}

TEST(ParseScopesTest, BlankSeparatedScopesInOneValueGrantNothing) {
  // One value holding two scopes is one scope whose name runs from the first
  // to the last ":"; no repository has such a name, so nothing is granted.
  for (std::string q : {"scope=repository:alice/app:pull+repository:bob/app:pull",
                        "scope=repository:alice/app:pull%20repository:bob/app:pull"}) {
    auto got = scopesOf(q);
    ASSERT_EQ(got.size(), 1u) << q;
    EXPECT_EQ(got[0].name, "alice/app:pull repository:bob/app");
    server::principal p{"alice", "alice", std::nullopt};
    server::Request r;
    r.rawQuery = q;
    EXPECT_TRUE(server::grantAccess(p, server::parseScopes(r)).empty());
  }
}

TEST(GrantAccessTest, Rules) {
  using Perms = store::Permissions;
  const server::principal fullAlice{"alice", "alice", std::nullopt};
  const server::principal readOnlyBob{"bob", "bob", Perms{false, std::vector<std::string>{}}};
  const server::principal pushingBob{"bob", "bob", Perms{true, std::vector<std::string>{"alice/*"}}};
  const server::principal fedNoOwner{"fed:org/repo", "", Perms{true, std::vector<std::string>{"*"}}};
  const server::principal fedEmptyBlock{"fed:org/repo", "team", Perms{}};

  struct Case {
    const server::principal* p;
    std::vector<token::Access> req;
    std::vector<Entry> want;
  } cases[] = {
      {&fullAlice, {{"repository", "alice/app", {"pull", "push"}}}, {{"alice/app", {"pull", "push"}}}},
      {&fullAlice, {{"repository", "bob/app", {"pull", "push"}}}, {{"bob/app", {"pull"}}}},
      {&fullAlice, {{"repository", "Alice/app", {"pull"}}}, {}},
      {&fullAlice, {{"repository", "alice/app/x", {"pull"}}}, {}},
      {&fullAlice, {{"repository", "alice", {"pull"}}}, {}},
      {&fullAlice, {{"repository", "alice/app", {"push", "pull", "push"}}}, {{"alice/app", {"push", "pull", "push"}}}},
      {&readOnlyBob, {{"repository", "bob/app", {"pull", "push"}}}, {{"bob/app", {"pull"}}}},
      {&readOnlyBob, {{"repository", "alice/app", {"pull", "push"}}}, {}},
      {&pushingBob,
       {{"repository", "bob/x", {"pull", "push"}},
        {"repository", "alice/y", {"pull", "push"}},
        {"repository", "carol/z", {"pull"}}},
       {{"bob/x", {"pull", "push"}}, {"alice/y", {"pull"}}}},
      // A federated caller without owner namespace never gets push.
      {&fedNoOwner, {{"repository", "alice/app", {"pull", "push"}}}, {{"alice/app", {"pull"}}}},
      // An empty block: its own namespace to read, nothing to push.
      {&fedEmptyBlock,
       {{"repository", "team/app", {"pull", "push"}}, {"repository", "alice/app", {"pull"}}},
       {{"team/app", {"pull"}}}},
      {&fullAlice, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entries(server::grantAccess(*c.p, c.req)), c.want) << c.p->sub;
  }
}

TEST(PrincipalTest, AsOwner) {
  server::principal p{"fed:org/repo", "team", store::Permissions{true, std::vector<std::string>{"a/*"}}};
  store::Owner o = p.asOwner();
  EXPECT_EQ(o.Name, "team");
  EXPECT_EQ(o.PasswordHash, "");
  EXPECT_EQ(o.CreatedAt, base::Time{});
  EXPECT_EQ(o.Permissions, p.perms);
}

}  // namespace
