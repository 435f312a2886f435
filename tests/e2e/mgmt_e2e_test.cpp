// The management API over loopback against the real binary.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <regex>

#include <openssl/sha.h>

#include "store/store.hpp"
#include "support/harness.hpp"
#include "support/locks.hpp"

namespace ts = testing_support;

namespace {

// The token the fixture hands the server through REGISTRY_ADMIN_TOKEN; the guard test also sends
// it to a server that has no token configured.
constexpr const char* kAdmin = "s3cret-admin-token";

// Returns the SHA-256 of `s` as 64 lowercase hex characters; prefixed with "sha256:" it forms the
// blob digests that the garbage collection check expects back.
std::string sha256Hex(const std::string& s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Each byte becomes two characters, high nibble first, so the byte 0x3a gives "3a".
  for (unsigned char c : md) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

struct Route {
  std::string method, path;
};

// Every route behind the admin guard, one per method and path. The federation ids are 32 hex
// characters, the shape the binding routes accept.
const std::vector<Route> kGuarded = {
    {"GET", "/_mgmt/owners"},
    {"POST", "/_mgmt/owners"},
    {"GET", "/_mgmt/owners/alice"},
    {"DELETE", "/_mgmt/owners/alice"},
    {"PUT", "/_mgmt/owners/alice/password"},
    {"PUT", "/_mgmt/owners/alice/permissions"},
    {"GET", "/_mgmt/repos"},
    {"DELETE", "/_mgmt/repos/alice/app"},
    {"GET", "/_mgmt/repos/alice/app/tags"},
    {"DELETE", "/_mgmt/repos/alice/app/tags/v1"},
    {"POST", "/_mgmt/gc"},
    {"GET", "/_mgmt/federation"},
    {"POST", "/_mgmt/federation"},
    {"GET", "/_mgmt/federation/0123456789abcdef0123456789abcdef"},
    {"DELETE", "/_mgmt/federation/0123456789abcdef0123456789abcdef"},
};

// The server runs without REGISTRY_ADMIN_TOKEN. Even a well-formed Bearer header gets 503 with the
// plain-text notice on every guarded route, while health stays reachable with no header at all.
TEST(MgmtGuardTest, WithoutAdminTokenEveryGuardedRouteIs503) {
  ts::TempDir dir;
  ts::ServerProcess srv(dir / "data");
  for (const auto& r : kGuarded) {
    auto rep = srv.Call({r.method, r.path, {{"Authorization", std::string("Bearer ") + kAdmin}}});
    EXPECT_EQ(rep.status, 503) << r.method << " " << r.path;
    EXPECT_EQ(rep.body, "management API disabled (REGISTRY_ADMIN_TOKEN unset)\n");
    EXPECT_EQ(rep.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(srv.Call({"GET", "/_mgmt/health"}).status, 200);
}

// Each test gets a fresh temporary data directory and a server started with kAdmin as its admin
// token. The store opened by st() lets tests seed records or check what the server wrote.
class MgmtTest : public ::testing::Test {
 protected:
  ts::TempDir dir;
  std::string data = dir / "data";
  // Members are initialised in declaration order, so `dir` and `data` already exist when the
  // server starts on `data`.
  ts::ServerProcess srv{data, {{"REGISTRY_ADMIN_TOKEN", kAdmin}}};

  ts::HttpReply call(const std::string& method, const std::string& path,
                     std::optional<std::string> body = std::nullopt) {
    ts::HttpCall c{method, path, {{"Authorization", std::string("Bearer ") + kAdmin}}};
    // Content-Type is sent only with a body. A nullopt sends neither, while an empty-string body
    // still goes out as JSON, which the "EOF" failure cases rely on.
    if (body) {
      c.headers.emplace_back("Content-Type", "application/json");
      c.body = body;
    }
    return srv.Call(c);
  }
  // Opens a new store handle on each call, so every check reads what is on disk at that moment.
  std::shared_ptr<store::Store> st() { return *store::New(data); }
};

// In these cases `challenge` marks a header that is absent or not a well-formed Bearer header
// (lowercase scheme, no space, empty token, Basic). Those get a WWW-Authenticate challenge and no
// log line. A well-formed Bearer header with a wrong token gets no challenge and one logged
// failure.
TEST_F(MgmtTest, GuardRefusesMissingAndWrongTokens) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool challenge;
    bool logged;
  } cases[] = {
      {{}, "admin token required\n", true, false},
      {{{"Authorization", std::string("bearer ") + kAdmin}}, "admin token required\n", true, false},
      {{{"Authorization", std::string("Bearer") + kAdmin}}, "admin token required\n", true, false},
      {{{"Authorization", "Bearer "}}, "admin token required\n", true, false},
      {{{"Authorization", ts::BasicAuth("admin", kAdmin)}}, "admin token required\n", true, false},
      {{{"Authorization", "Bearer wrong"}}, "invalid admin token\n", false, true},
      {{{"Authorization", std::string("Bearer  ") + kAdmin}}, "invalid admin token\n", false, true},
      {{{"Authorization", std::string("Bearer ") + kAdmin + "x"}}, "invalid admin token\n", false, true},
      // Only the first header counts.
      {{{"Authorization", "Bearer wrong"}, {"Authorization", std::string("Bearer ") + kAdmin}},
       "invalid admin token\n", false, true},
  };
  for (const auto& c : cases) {
    // The log's length before the request, so that only this request's lines are examined below.
    size_t before = srv.log().size();
    ts::HttpCall call{"GET", "/_mgmt/owners%2Fx/../owners", c.headers};
    // Overwrites the target given above, so every case requests plain /_mgmt/owners, which the
    // logged path= check expects.
    call.target = "/_mgmt/owners";
    auto rep = srv.Call(call);
    EXPECT_EQ(rep.status, 401);
    EXPECT_EQ(rep.body, c.body);
    EXPECT_EQ(rep.Has("WWW-Authenticate"), c.challenge);
    if (c.challenge) {
      EXPECT_EQ(rep.Header("WWW-Authenticate"), "Bearer realm=\"registry-mgmt\"");
    }
    std::string logged = srv.log().substr(before);
    if (c.logged) {
      EXPECT_NE(logged.find("auth failed: reason=bad-admin-token ip=127.0.0.1:"), std::string::npos) << logged;
      // The logged path ends the line, so the match on the trailing newline pins the whole path
      // value.
      EXPECT_NE(logged.find(" path=/_mgmt/owners\n"), std::string::npos) << logged;
    } else {
      EXPECT_EQ(logged, "");
    }
    // "wrong" is the rejected token's text; it must not reach the log. The check after the loop
    // does the same for the real token.
    EXPECT_EQ(logged.find("wrong"), std::string::npos) << "the token is never logged";
  }
  EXPECT_EQ(srv.log().find(kAdmin), std::string::npos);
}

TEST_F(MgmtTest, OwnerCreateKeepsNotGivenApartFromFalseAndEmpty) {
  struct Case {
    std::string name, extra, permissions;  // permissions: the view's member, "" for none
  } cases[] = {
      {"full", "", ""},
      {"pushnull", ",\"push\":null", ""},
      {"pushfalse", ",\"push\":false", ",\"permissions\":{\"push\":false,\"pullScopes\":null}"},
      {"emptyscopes", ",\"pullScopes\":[]", ",\"permissions\":{\"push\":false,\"pullScopes\":[]}"},
      {"both", ",\"PUSH\":true,\"pullscopes\":[\"a/*\",\"<b>&\"],\"unknown\":1",
       ",\"permissions\":{\"push\":true,\"pullScopes\":[\"a/*\",\"\\u003cb\\u003e\\u0026\"]}"},
  };
  // Captures the name, a createdAt in whole seconds with a Z suffix, and everything after it,
  // which is either empty or the permissions member.
  std::regex view(R"re(\{"name":"([a-z]+)","createdAt":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"(.*)\}\n)re");
  for (const auto& c : cases) {
    // " junk" follows the JSON object, yet the create succeeds: only the first value of the body
    // is decoded.
    auto rep = call("POST", "/_mgmt/owners", "{\"name\":\"" + c.name + "\",\"password\":\"pw\"" + c.extra + "} junk");
    ASSERT_EQ(rep.status, 201) << c.name << ": " << rep.body;
    EXPECT_EQ(rep.Header("Content-Type"), "application/json");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(rep.body, m, view)) << rep.body;
    EXPECT_EQ(m[1], c.name);
    EXPECT_EQ(m[3], c.permissions);
    auto got = call("GET", "/_mgmt/owners/" + c.name);
    EXPECT_EQ(got.status, 200);
    // GET must return byte for byte the view that the create returned.
    EXPECT_EQ(got.body, rep.body) << "get shows the same view";
  }
  EXPECT_TRUE(st()->CheckPassword("full", "pw"));
}

// Empty or blank bodies give the decoder's "EOF" and a cut-off object gives "unexpected EOF". A
// 73-byte password exceeds bcrypt's 72-byte limit and surfaces as 500 with bcrypt's message.
TEST_F(MgmtTest, OwnerCreateFailures) {
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"", 400, "EOF"},
      {"  \n", 400, "EOF"},
      {"{\"name\":\"a\"", 400, "unexpected EOF"},
      {"{\"name\":\"bob\"}", 400, "name and password required"},
      {"null", 400, "name and password required"},
      {"{\"name\":\"Bob\",\"password\":\"x\"}", 400, "invalid owner name"},
      {"{\"name\":\"x\",\"password\":\"" + std::string(73, 'p') + "\"}", 500,
       "bcrypt: password length exceeds 72 bytes"},
  };
  for (const auto& c : cases) {
    auto rep = call("POST", "/_mgmt/owners", c.body);
    EXPECT_EQ(rep.status, c.status) << c.body;
    EXPECT_EQ(rep.body, c.message + "\n") << c.body;
  }
  // A wrongly typed member is a decoding error (our own wording, status 400).
  EXPECT_EQ(call("POST", "/_mgmt/owners", "{\"name\":1,\"password\":\"x\"}").status, 400);
  // An existing owner is a conflict whatever the password.
  ASSERT_EQ(call("POST", "/_mgmt/owners", "{\"name\":\"carol\",\"password\":\"x\"}").status, 201);
  // The duplicate carries a 73-byte password yet gets 409, not the bcrypt 500.
  auto dup = call("POST", "/_mgmt/owners", "{\"name\":\"carol\",\"password\":\"" + std::string(73, 'p') + "\"}");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.body, "owner already exists\n");
  // The failed 73-byte create for "x" left no record behind.
  EXPECT_FALSE(ts::Exists(data + "/owners/x.json"));
}

TEST_F(MgmtTest, OwnerGetDeletePasswordPermissions) {
  ASSERT_EQ(call("POST", "/_mgmt/owners", "{\"name\":\"alice\",\"password\":\"old\"}").status, 201);

  EXPECT_EQ(call("GET", "/_mgmt/owners/nobody").body, "owner not found\n");
  // A name breaking the name rule gives 500 with the store's message rather than 404.
  auto upper = call("GET", "/_mgmt/owners/Alice");
  EXPECT_EQ(upper.status, 500);
  EXPECT_EQ(upper.body, "invalid name\n");

  // Password: any unreadable body is "password required", checked before the owner.
  for (std::string body : {"", "not json", "{}", "{\"password\":\"\"}", "{\"password\":5}"}) {
    // The body is checked before the owner is looked up, so a missing owner still gets 400 here.
    auto rep = call("PUT", "/_mgmt/owners/nobody/password", body);
    EXPECT_EQ(rep.status, 400) << body;
    EXPECT_EQ(rep.body, "password required\n");
  }
  EXPECT_EQ(call("PUT", "/_mgmt/owners/nobody/password", "{\"password\":\"x\"}").status, 404);
  // "Password" with a capital P is accepted, since member names match regardless of case.
  auto pw = call("PUT", "/_mgmt/owners/alice/password", "{\"Password\":\"new\"}");
  EXPECT_EQ(pw.status, 204);
  EXPECT_EQ(pw.body, "");
  // 204 carries neither a body nor a Content-Type header.
  EXPECT_FALSE(pw.Has("Content-Type"));
  EXPECT_TRUE(st()->CheckPassword("alice", "new"));
  EXPECT_EQ(call("PUT", "/_mgmt/owners/alice/password", "{\"password\":\"" + std::string(73, 'p') + "\"}").body,
            "bcrypt: password length exceeds 72 bytes\n");

  // Permissions: malformed before missing; {} and null store a block with push false.
  EXPECT_EQ(call("PUT", "/_mgmt/owners/nobody/permissions", "{").body, "unexpected EOF\n");
  // A decodable body reaches the owner lookup, so a missing owner now yields 404, whereas the
  // malformed "{" above failed on decoding first.
  EXPECT_EQ(call("PUT", "/_mgmt/owners/nobody/permissions", "{}").status, 404);
  // A name that breaks the name rule is no "not found": the update fails with the store's message.
  for (std::string route : {"password", "permissions"}) {
    // The body is irrelevant here; both routes reject the uppercase name with the store's message.
    auto rep = call("PUT", "/_mgmt/owners/Alice/" + route, "{\"password\":\"x\"}");
    EXPECT_EQ(rep.status, 500) << route;
    EXPECT_EQ(rep.body, "invalid name\n") << route;
  }
  // Both `{}` and null store a permissions block with push false and pullScopes absent, which
  // differs from no block at all.
  for (std::string body : {"{}", "null"}) {
    ASSERT_EQ(call("PUT", "/_mgmt/owners/alice/permissions", body).status, 204);
    auto o = st()->GetOwner("alice");
    ASSERT_TRUE(o.has_value());
    ASSERT_TRUE(o->Permissions.has_value()) << body;
    EXPECT_FALSE(o->Permissions->Push);
    EXPECT_FALSE(o->Permissions->PullScopes.has_value());
  }
  ASSERT_EQ(call("PUT", "/_mgmt/owners/alice/permissions", "{\"push\":true,\"pullScopes\":[]}").status, 204);
  // An empty pullScopes list is kept as an empty vector, distinct from an absent one.
  EXPECT_EQ(st()->GetOwner("alice")->Permissions, (store::Permissions{true, std::vector<std::string>{}}));
  // Our own member restores full access.
  ASSERT_EQ(call("PUT", "/_mgmt/owners/alice/permissions", "{\"full\":true}").status, 204);
  // After `{"full":true}` the record has no permissions block, the form that means full access.
  EXPECT_FALSE(st()->GetOwner("alice")->Permissions.has_value());
  EXPECT_TRUE(st()->CheckPassword("alice", "new")) << "permissions leave the password alone";

  EXPECT_EQ(call("DELETE", "/_mgmt/owners/alice").status, 204);
  // A second delete finds nothing and answers with the not-found message.
  EXPECT_EQ(call("DELETE", "/_mgmt/owners/alice").body, "owner not found\n");
  EXPECT_EQ(call("DELETE", "/_mgmt/owners/Alice").body, "invalid name\n");
}

// An owner deleted while its password or permissions change waits for the
// record's lock stays deleted, and the reply is 404 as for any missing owner.
TEST_F(MgmtTest, OwnerDeletedDuringAnUpdateIsNotFound) {
  // The test needs /proc/locks to see that the server is blocked on the record's lock, so it skips
  // without it.
  if (!ts::CanSeeLockWaiters()) GTEST_SKIP() << "no /proc/locks to see blocked lock requests";
  const std::string record = data + "/owners/alice.json";
  for (std::string route : {"password", "permissions"}) {
    SCOPED_TRACE(route);
    // Alice is created again on each pass because the previous pass deleted her record; push false
    // gives the record a permissions block.
    ASSERT_EQ(call("POST", "/_mgmt/owners", R"({"name":"alice","password":"pw","push":false})").status, 201);
    // The test holds an exclusive lock on the record, as a deleter would, so the update must wait
    // for it.
    ts::HeldLock deleter(record, LOCK_EX);
    auto reply = std::async(std::launch::async,
                            [&] { return call("PUT", "/_mgmt/owners/alice/" + route, R"({"password":"new"})"); });
    // Waits until a blocked lock request on the record shows up. The result is asserted only after
    // the lock is released, so a failed wait cannot leave the update hanging.
    bool waited = ts::WaiterOn(record);
    // The record is unlinked while still locked. After taking the lock, the update must find the
    // owner gone and must not write a new record.
    ASSERT_EQ(::unlink(record.c_str()), 0);
    deleter.Release();
    auto rep = reply.get();
    EXPECT_TRUE(waited) << "the update did not wait for the record's lock";
    EXPECT_EQ(rep.status, 404);
    EXPECT_EQ(rep.body, "owner not found\n");
    // The update did not recreate the record it waited on.
    EXPECT_FALSE(ts::Exists(record));
  }
}

// A password change never replaces a record it cannot read: a fresh record
// in its place would give the owner full access.
TEST_F(MgmtTest, PasswordChangeLeavesAnUndecodableRecordAlone) {
  const std::string record = data + "/owners/mallory.json";
  // Valid JSON whose permissions member has the wrong type, so the record cannot be decoded as an
  // owner.
  ts::WriteFile(record, R"({"permissions": 3})");
  auto rep = call("PUT", "/_mgmt/owners/mallory/password", R"({"password":"new"})");
  EXPECT_EQ(rep.status, 500);
  // The record is byte-for-byte unchanged and the new password does not check.
  EXPECT_EQ(ts::ReadFileOr(record), R"({"permissions": 3})");
  EXPECT_FALSE(st()->CheckPassword("mallory", "new"));
}

TEST_F(MgmtTest, OwnersListSkipsUndecodableRecords) {
  // With no owners the list is an empty array, not null.
  EXPECT_EQ(call("GET", "/_mgmt/owners").body, "{\"owners\":[]}\n");
  ASSERT_EQ(call("POST", "/_mgmt/owners", "{\"name\":\"b\",\"password\":\"x\"}").status, 201);
  ASSERT_EQ(call("POST", "/_mgmt/owners", "{\"name\":\"a\",\"password\":\"x\",\"push\":true}").status, 201);
  // Not JSON at all, so it must be missing from the list.
  ts::WriteFile(data + "/owners/broken.json", "{not json");
  // A record without a creation time shows the zero time.
  ts::WriteFile(data + "/owners/c.json", "{\"name\":\"c\",\"passwordHash\":\"x\"}");
  // A fraction of a second is cut, not rounded.
  ts::WriteFile(data + "/owners/d.json",
                "{\"name\":\"d\",\"passwordHash\":\"x\",\"createdAt\":\"2024-05-06T07:08:09.999999999Z\"}");
  auto rep = call("GET", "/_mgmt/owners");
  ASSERT_EQ(rep.status, 200);
  // Owners are listed by name. `a` shows push true with pullScopes null. createdAt has 20
  // characters, as in 2024-05-06T07:08:09Z. `c` shows the zero time, and `d` loses its .999999999
  // fraction instead of rounding up to :10.
  std::regex list(
      R"re(\{"owners":\[\{"name":"a","createdAt":"[0-9T:Z-]{20}","permissions":\{"push":true,"pullScopes":null\}\},)re"
      R"re(\{"name":"b","createdAt":"[0-9T:Z-]{20}"\},\{"name":"c","createdAt":"0001-01-01T00:00:00Z"\},)re"
      R"re(\{"name":"d","createdAt":"2024-05-06T07:08:09Z"\}\]\}\n)re");
  EXPECT_TRUE(std::regex_match(rep.body, list)) << rep.body;
}

TEST_F(MgmtTest, RepositoriesTagsAndGarbageCollection) {
  // With nothing stored the all-owner listing is null, while a filter for an unknown owner gives
  // an empty array.
  EXPECT_EQ(call("GET", "/_mgmt/repos").body, "{\"repositories\":null}\n");
  EXPECT_EQ(call("GET", "/_mgmt/repos?owner=ghost").body, "{\"repositories\":[]}\n");
  EXPECT_EQ(call("GET", "/_mgmt/repos/a/b/tags").body, "{\"repository\":\"a/b\",\"tags\":[]}\n");
  // Deleting a repository that does not exist still answers 204, whereas a missing tag gives 404.
  EXPECT_EQ(call("DELETE", "/_mgmt/repos/a/b").status, 204);
  auto missingTag = call("DELETE", "/_mgmt/repos/a/b/tags/v1");
  EXPECT_EQ(missingTag.status, 404);
  EXPECT_EQ(missingTag.body, "tag not found\n");
  // The body is ignored. With nothing to collect, count is 0 and deleted is null.
  EXPECT_EQ(call("POST", "/_mgmt/gc", "ignored body").body, "{\"count\":0,\"deleted\":null}\n");

  std::string manifest = R"re({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json"})re";
  auto s = st();
  // Manifests are written through the store directly, so no blob upload is needed.
  for (auto [o, n] : {std::pair{"alice", "app"}, {"alice", "web"}, {"bob", "tool"}}) {
    ASSERT_TRUE(s->PutManifest(o, n, "v1", "application/vnd.oci.image.index.v1+json", manifest).has_value());
  }
  ASSERT_TRUE(s->PutManifest("alice", "app", "v2", "application/vnd.oci.image.index.v1+json", manifest));
  EXPECT_EQ(call("GET", "/_mgmt/repos").body, "{\"repositories\":[\"alice/app\",\"alice/web\",\"bob/tool\"]}\n");
  // Only the first owner value counts: an empty first value means every owner, and
  // owner=bob&owner=alice below lists only bob.
  EXPECT_EQ(call("GET", "/_mgmt/repos?owner=&owner=bob").body,
            "{\"repositories\":[\"alice/app\",\"alice/web\",\"bob/tool\"]}\n");
  EXPECT_EQ(call("GET", "/_mgmt/repos?owner=bob&owner=alice").body, "{\"repositories\":[\"bob/tool\"]}\n");
  EXPECT_EQ(call("GET", "/_mgmt/repos/alice/app/tags").body, "{\"repository\":\"alice/app\",\"tags\":[\"v1\",\"v2\"]}\n");
  EXPECT_EQ(call("DELETE", "/_mgmt/repos/alice/app/tags/v1").status, 204);
  EXPECT_EQ(call("GET", "/_mgmt/repos/alice/app/tags").body, "{\"repository\":\"alice/app\",\"tags\":[\"v2\"]}\n");
  EXPECT_EQ(call("DELETE", "/_mgmt/repos/bob/tool").status, 204);
  // Once bob's only repository is deleted, his listing is null again.
  EXPECT_EQ(call("GET", "/_mgmt/repos?owner=bob").body, "{\"repositories\":null}\n");

  // Blobs that nothing names, older than the grace period, are collected and listed.
  std::vector<std::string> orphans;
  // Each orphan goes through the store's upload steps, so its blob is laid out as the server
  // expects.
  for (std::string content : {"orphan one", "orphan two"}) {
    auto id = s->StartUpload();
    ASSERT_TRUE(id.has_value());
    store::StringReader r(content);
    ASSERT_TRUE(s->AppendUpload(*id, r).has_value());
    std::string d = "sha256:" + sha256Hex(content);
    ASSERT_FALSE(s->FinalizeUpload(*id, d));
    // Access and modification times are set 7200 seconds back, beyond the grace period named
    // above, so collection may take the blob.
    struct timeval tv[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
    ASSERT_EQ(::utimes(s->blobPath(d).c_str(), tv), 0);
    orphans.push_back(d);
  }
  // The expected deleted array is in sorted digest order.
  std::sort(orphans.begin(), orphans.end());
  EXPECT_EQ(call("POST", "/_mgmt/gc").body,
            "{\"count\":2,\"deleted\":[\"" + orphans[0] + "\",\"" + orphans[1] + "\"]}\n");

  // Without a "repos" directory at all, the listing of every owner is empty, not null.
  std::filesystem::remove_all(data + "/repos");
  // With the repos directory removed, the all-owner listing is an empty array, unlike the null
  // seen at the start.
  EXPECT_EQ(call("GET", "/_mgmt/repos").body, "{\"repositories\":[]}\n");
}

// Percent-encoded dots and slashes in path segments and query values must not reach outside their
// place. No attempt may succeed, any 5xx must carry the name-rule message, and the whole temporary
// tree must end up unchanged.
TEST_F(MgmtTest, EscapedPathValuesNeverLeaveTheirPlace) {
  std::string manifest = R"re({"schemaVersion":2})re";
  auto s = st();
  ASSERT_TRUE(s->PutManifest("alice", "app", "v1", "application/vnd.oci.image.index.v1+json", manifest));
  ASSERT_EQ(call("POST", "/_mgmt/owners", "{\"name\":\"alice\",\"password\":\"x\"}").status, 201);
  // A file outside the data directory, so an escape that deletes or touches it would show in the
  // tree comparison.
  ts::WriteFile(dir / "outside/keep", "x");
  auto before = ts::ListTree(dir.path());
  const char* attempts[][2] = {
      {"DELETE", "/_mgmt/repos/%2E%2E/owners"},
      {"DELETE", "/_mgmt/repos/alice/%2E%2E"},
      {"DELETE", "/_mgmt/repos/%2E/%2E%2E"},
      {"DELETE", "/_mgmt/repos/alice%2F..%2F..%2F..%2Foutside/keep"},
      {"DELETE", "/_mgmt/repos/alice/app/tags/%2E%2E"},
      {"DELETE", "/_mgmt/repos/alice/app/tags/..%2Fmanifests"},
      {"DELETE", "/_mgmt/repos/alice/app/tags/%2E%2E%2F%2E%2E%2F%2E%2E%2F%2E%2E%2Fowners%2Falice.json"},
      {"GET", "/_mgmt/repos/%2E%2E/%2E%2E/tags"},
      {"GET", "/_mgmt/repos?owner=.."},
      {"GET", "/_mgmt/repos?owner=..%2F..%2Foutside"},
      {"DELETE", "/_mgmt/owners/%2E%2E%2Fowners%2Falice"},
      {"DELETE", "/_mgmt/owners/..%2F..%2Foutside%2Fkeep"},
      {"PUT", "/_mgmt/owners/%2E%2E/password"},
      {"DELETE", "/_mgmt/federation/%2E%2E%2Fowners%2Falice"},
      {"GET", "/_mgmt/federation/%2E%2E"},
  };
  for (const auto& a : attempts) {
    // The PUT carries a valid password body so it passes the body check and reaches name
    // validation.
    auto rep = call(a[0], a[1], std::string(a[0]) == "PUT" ? std::optional<std::string>("{\"password\":\"x\"}")
                                                          : std::nullopt);
    EXPECT_NE(rep.status, 204) << a[0] << " " << a[1];
    EXPECT_NE(rep.status, 200) << a[0] << " " << a[1] << ": " << rep.body;
    if (rep.status >= 500) {
      EXPECT_EQ(rep.body, "invalid name\n") << a[0] << " " << a[1];
    }
  }
  EXPECT_EQ(ts::ListTree(dir.path()), before);
}

TEST_F(MgmtTest, TrustBindingRoutes) {
  EXPECT_EQ(call("GET", "/_mgmt/federation").body, "{\"bindings\":[]}\n");

  // The issuer in the body is ignored: the view shows the fixed GitHub Actions issuer, push false,
  // pullScopes null and pinned false.
  auto created = call("POST", "/_mgmt/federation", "{\"repository\":\"Org/Repo\",\"issuer\":\"https://evil\"}");
  ASSERT_EQ(created.status, 201) << created.body;
  std::regex view(
      R"re(\{"id":"([0-9a-f]{32})","issuer":"https://token\.actions\.githubusercontent\.com","repository":"Org/Repo",)re"
      R"re("permissions":\{"push":false,"pullScopes":null\},"createdAt":"[^"]+","pinned":false\}\n)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(created.body, m, view)) << created.body;
  // The 32-hex-character id assigned by the server, used for the later get and delete.
  std::string id = m[1];
  EXPECT_EQ(call("GET", "/_mgmt/federation/" + id).body, created.body);

  struct Case {
    std::string body;
    std::string message;
  } failures[] = {
      {"", "EOF"},
      {"{\"description\":\"x\"}", "repository required"},
      {"{\"repository\":\"noslash\"}", "invalid repository or owner name"},
      {"{\"repository\":\"a/b/c\"}", "invalid repository or owner name"},
      {"{\"repository\":\"a/b\",\"push\":true}", "push bindings require an owner namespace"},
      {"{\"repository\":\"a/b\",\"push\":true,\"owner\":\"ghost\"}", "owner namespace does not exist"},
      {"{\"repository\":\"a/b\",\"push\":true,\"owner\":\"Ghost\"}", "owner namespace does not exist"},
      {"[1]", ""},  // not an object: the decoder's own wording
  };
  // Every failure is 400. Where a message is given, the body must equal it exactly; "[1]" is
  // checked only for status.
  for (const auto& f : failures) {
    auto rep = call("POST", "/_mgmt/federation", f.body);
    EXPECT_EQ(rep.status, 400) << f.body;
    if (!f.message.empty()) {
      EXPECT_EQ(rep.body, f.message + "\n") << f.body;
    }
  }
  // A repository that ends in its only "/" is accepted; an owner is looked up only for push.
  for (std::string body : {"{\"repository\":\"org/\"}", "{\"repository\":\"org/x\",\"owner\":\"Ghost\"}"}) {
    // "org/" ends at its only slash yet is accepted, and "Ghost" is not looked up because push is
    // false. Each binding is deleted again so the later list holds only the first and the pinned
    // binding.
    auto rep = call("POST", "/_mgmt/federation", body);
    EXPECT_EQ(rep.status, 201) << body << ": " << rep.body;
    if (rep.status == 201) {
      std::smatch idm;
      ASSERT_TRUE(std::regex_search(rep.body, idm, std::regex("\"id\":\"([0-9a-f]{32})\""))) << rep.body;
      EXPECT_EQ(call("DELETE", "/_mgmt/federation/" + idm[1].str()).status, 204);
    }
  }

  ASSERT_EQ(call("POST", "/_mgmt/owners", "{\"name\":\"alice\",\"password\":\"x\"}").status, 201);
  // With a repositoryId the view shows it and pinned true, and createdBy is echoed just before
  // pinned.
  auto pinned = call("POST", "/_mgmt/federation",
                     "{\"repository\":\"org/app\",\"repositoryId\":\"42\",\"owner\":\"alice\",\"push\":true,"
                     "\"pullScopes\":[\"alice/*\"],\"environment\":\"prod\",\"createdBy\":\"ops\"}");
  ASSERT_EQ(pinned.status, 201) << pinned.body;
  EXPECT_NE(pinned.body.find("\"repositoryId\":\"42\""), std::string::npos);
  EXPECT_NE(pinned.body.find("\"createdBy\":\"ops\",\"pinned\":true}"), std::string::npos) << pinned.body;

  auto list = call("GET", "/_mgmt/federation");
  // The list must begin with the first binding's view, without its newline, followed by a comma
  // for the pinned binding.
  EXPECT_EQ(list.body.rfind("{\"bindings\":[" + created.body.substr(0, created.body.size() - 1) + ",", 0), 0u)
      << list.body;

  // Uppercase hex, a short id and a 33-character id are all answered as not found, on read and on
  // delete.
  for (std::string bad : {std::string(32, 'A'), std::string("abc"), id + "0"}) {
    EXPECT_EQ(call("GET", "/_mgmt/federation/" + bad).body, "trust binding not found\n");
    EXPECT_EQ(call("DELETE", "/_mgmt/federation/" + bad).status, 404);
  }
  EXPECT_EQ(call("DELETE", "/_mgmt/federation/" + id).status, 204);
  // A second delete of the same id gives 404.
  EXPECT_EQ(call("DELETE", "/_mgmt/federation/" + id).status, 404);

  // An undecodable record: 500 on read, left out of the list.
  std::string brokenID(32, 'e');
  // An undecodable record with a valid id, written straight to disk.
  ts::WriteFile(data + "/federation/" + brokenID + ".json", "{oops");
  EXPECT_EQ(call("GET", "/_mgmt/federation/" + brokenID).status, 500);
  // The broken record is left out of the list instead of failing it.
  EXPECT_EQ(call("GET", "/_mgmt/federation").body.find(brokenID), std::string::npos);
}

}  // namespace
