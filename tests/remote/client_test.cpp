// The management-API client against a small scripted HTTP server on
// 127.0.0.1: the requests it sends, how it reads replies, and its errors.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "remote/client.hpp"
#include "store/store.hpp"
#include "support/harness.hpp"
#include "support/local_http.hpp"

namespace {

using testing_support::LocalServer;
using Req = LocalServer::Request;

// A whole HTTP/1.1 reply. Without `announceLength` the body is delimited by
// closing the connection.
std::string Reply(int status, std::string_view reason, std::string_view body,
                  std::string_view contentType = "application/json", bool announceLength = true) {
  // Every reply asks for the connection to be closed, so a reply without Content-Length still ends
  // and the client sees the end of the body when the socket closes. For example, Reply(204, "No
  // Content", "", "") gives "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n".
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\nConnection: close\r\n";
  // An empty content type leaves the header out entirely, which the bodiless 204 replies and the
  // empty-body cases use.
  if (!contentType.empty()) r += "Content-Type: " + std::string(contentType) + "\r\n";
  // The length counts bytes of the body as given, so Reply(200, "OK", "null") announces
  // Content-Length: 4.
  if (announceLength) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // A blank line ends the headers, and the body follows raw with no transfer encoding.
  r += "\r\n";
  r += body;
  return r;
}

// The reply is copied into the lambda, so the handler owns it and does not depend on the caller's
// string. Every request gets the same reply, so the tests that check received().size() can catch
// extra requests.
LocalServer::Handler Always(std::string reply) {
  return [reply](const Req&) { return reply; };
}

// Every client built by clientFor sends this value, and RequestsForEveryOperation checks that the
// Authorization header is "Bearer " followed by it.
constexpr const char* kToken = "s3cr3t-admin";

// The error of a result; success when it holds a value.
template <class T>
base::Error errOf(const base::Result<T>& r) {
  // Turns value-returning operations into a base::Error so they fit in one vector with the
  // operations that already return one. A default base::Error stands for success, which
  // RemoteSetPassword shows as false with an empty message.
  return r ? base::Error() : r.error();
}

// Points a client at the scripted server's own URL with the shared token.
std::unique_ptr<remote::Client> clientFor(const LocalServer& srv) { return remote::New(srv.url(), kToken); }

// ---- construction ----

TEST(RemoteNew, StripsEveryTrailingSlash) {
  // All three trailing slashes must go, not just the last one.
  auto c = remote::New("http://registry.example:5000/prefix///", "tok");
  EXPECT_EQ(c->BaseURL, "http://registry.example:5000/prefix");
  EXPECT_EQ(c->AdminToken, "tok");
  ASSERT_NE(c->HTTP, nullptr);
  // The transport is expected to exist right after construction, with a 30 second timeout.
  EXPECT_EQ(c->HTTP->timeout(), std::chrono::seconds(30));
  // A base with no trailing slash stays as given, and an empty token is accepted.
  EXPECT_EQ(remote::New("http://h", "")->BaseURL, "http://h");
  // A base made only of slashes is stripped to the empty string rather than keeping one slash.
  EXPECT_EQ(remote::New("///", "")->BaseURL, "");
}

// ---- escaping ----

TEST(Escaping, PathSegment) {
  // Each row is an input and its expected segment. "." and ".." are fully encoded so they cannot
  // act as path steps, while "..." and "a..b" stay literal. "/" is always encoded so a name cannot
  // add a path level. Characters such as $&+:=@ stay, but space ; , ? # % are escaped. Non-ASCII
  // bytes and NUL are encoded byte by byte in uppercase hex.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"alice", "alice"},
      {"a/b", "a%2Fb"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"a..b", "a..b"},
      {"../x", "..%2Fx"},
      {"a b;c,d?e#f%g", "a%20b%3Bc%2Cd%3Fe%23f%25g"},
      {"-_.~$&+:=@", "-_.~$&+:=@"},
      {"AZaz09", "AZaz09"},
      {"\xc3\xa9", "%C3%A9"},
      {std::string("a\0b", 3), "a%00b"},
      {"", ""},
  };
  // The input is printed on failure to show which row broke.
  for (const auto& [in, want] : cases) EXPECT_EQ(remote::escapePathSegment(in), want) << in;
}

TEST(Escaping, QueryComponent) {
  // The query form differs from the path form. A space becomes "+", so a literal "+" must become
  // %2B. "&" and "=" are encoded so a value cannot start a new parameter. "$@:" are encoded here
  // although path segments keep them. ".." is left alone because dot steps only matter in paths.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"alice", "alice"},     {"a b", "a+b"},       {"a+b", "a%2Bb"},   {"a/b", "a%2Fb"},
      {"a&b=c", "a%26b%3Dc"}, {"-_.~", "-_.~"},     {"..", ".."},       {"$@:", "%24%40%3A"},
      {"\xc3\xa9", "%C3%A9"}, {"#?%", "%23%3F%25"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(remote::escapeQuery(in), want) << in;
}

TEST(ViewTime, FormAndFallback) {
  // A UTC time with a "Z" suffix parses and formats back unchanged.
  auto t = remote::parseViewTime("2024-05-06T07:08:09Z");
  EXPECT_EQ(base::FormatRFC3339Nano(t), "2024-05-06T07:08:09Z");
  // Every other form falls back to the zero base::Time instead of failing: empty, free text, a
  // space for T, a numeric offset, no zone, and month 13. The last row is the zero time itself, so
  // a fallback and a real zero time cannot be told apart.
  for (const std::string bad : {"", "yesterday", "2024-05-06 07:08:09Z", "2024-05-06T07:08:09+02:00",
                                "2024-05-06T07:08:09", "2024-13-06T07:08:09Z", "0001-01-01T00:00:00Z"}) {
    EXPECT_EQ(remote::parseViewTime(bad), base::Time{}) << bad;
  }
}

// ---- requests on the wire ----

struct WireCase {
  // Printed with every failed expectation to name the case.
  std::string label;
  // Runs one operation and discards its result; only the requests that reach the server are
  // checked.
  std::function<void(remote::Client&)> call;
  // The reply given to every request of the case; it must decode so the call completes normally.
  std::string reply;
  std::vector<std::string> lines;  // "METHOD target" of each request, in order
  std::vector<std::string> bodies;  // body of each request ("" for none)
};

TEST(RemoteWire, RequestsForEveryOperation) {
  // A decodable owner reply, shared by the CreateOwner and GetOwner cases.
  const std::string ownerJson = R"({"name":"alice","createdAt":"2024-05-06T07:08:09Z"})";
  using Scopes = std::optional<std::vector<std::string>>;
  const std::vector<WireCase> cases = {
      {"CreateOwner full access", [](remote::Client& c) { (void)c.CreateOwner("alice", "pw", std::nullopt); },
       Reply(201, "Created", ownerJson), {"POST /_mgmt/owners"}, {R"({"name":"alice","password":"pw"})"}},
      {"CreateOwner with block",
       [](remote::Client& c) { (void)c.CreateOwner("alice", "p\"<w>", store::Permissions{true, std::nullopt}); },
       Reply(201, "Created", ownerJson),
       {"POST /_mgmt/owners"},
       {R"({"name":"alice","password":"p\"\u003cw\u003e","pullScopes":null,"push":true})"}},
      {"CreateOwner with scopes",
       [](remote::Client& c) { (void)c.CreateOwner("a", "p", store::Permissions{false, Scopes({"x/*", "*/*"})}); },
       Reply(201, "Created", ownerJson),
       {"POST /_mgmt/owners"},
       {R"({"name":"a","password":"p","pullScopes":["x/*","*/*"],"push":false})"}},
      {"CreateTrustBinding without block",
       [](remote::Client& c) {
         // Issuer and ID are filled in only to show that the request body leaves them out.
         store::TrustBinding b;
         b.Repository = "org/repo";
         b.Issuer = "ignored";
         b.ID = "ignored";
         (void)c.CreateTrustBinding(b);
       },
       Reply(201, "Created", "{}"),
       {"POST /_mgmt/federation"},
       {R"({"createdBy":"","description":"","environment":"","owner":"","pullScopes":null,"push":false,)"
        R"("repository":"org/repo","repositoryId":"","repositoryOwnerId":""})"}},
      {"CreateTrustBinding full",
       [](remote::Client& c) {
         // Every field the request carries is set, to fix the name and place of each JSON key.
         store::TrustBinding b;
         b.Repository = "org/repo";
         b.RepositoryID = "42";
         b.RepositoryOwnerID = "7";
         b.Environment = "prod";
         b.Owner = "alice";
         b.Description = "d";
         b.CreatedBy = "me";
         b.Permissions = store::Permissions{true, Scopes({"a/*"})};
         (void)c.CreateTrustBinding(b);
       },
       Reply(201, "Created", "{}"),
       {"POST /_mgmt/federation"},
       {R"({"createdBy":"me","description":"d","environment":"prod","owner":"alice","pullScopes":["a/*"],)"
        R"("push":true,"repository":"org/repo","repositoryId":"42","repositoryOwnerId":"7"})"}},
      {"DeleteOwner", [](remote::Client& c) { (void)c.DeleteOwner("a b"); }, Reply(204, "No Content", "", ""),
       {"DELETE /_mgmt/owners/a%20b"}, {""}},
      {"DeleteRepo", [](remote::Client& c) { (void)c.DeleteRepo("..", "x/y"); }, Reply(204, "No Content", "", ""),
       {"DELETE /_mgmt/repos/%2E%2E/x%2Fy"}, {""}},
      {"DeleteTag", [](remote::Client& c) { (void)c.DeleteTag("alice", "app", "../.."); },
       Reply(204, "No Content", "", ""), {"DELETE /_mgmt/repos/alice/app/tags/..%2F.."}, {""}},
      {"DeleteTag dots", [](remote::Client& c) { (void)c.DeleteTag(".", "..", ".."); },
       Reply(204, "No Content", "", ""), {"DELETE /_mgmt/repos/%2E/%2E%2E/tags/%2E%2E"}, {""}},
      {"DeleteTrustBinding", [](remote::Client& c) { (void)c.DeleteTrustBinding("ab/cd"); },
       Reply(204, "No Content", "", ""), {"DELETE /_mgmt/federation/ab%2Fcd"}, {""}},
      {"GC", [](remote::Client& c) { (void)c.GC(); }, Reply(200, "OK", R"({"count":0,"deleted":null})"),
       {"POST /_mgmt/gc"}, {""}},
      {"GetOwner", [](remote::Client& c) { (void)c.GetOwner("al?ce"); }, Reply(200, "OK", ownerJson),
       {"GET /_mgmt/owners/al%3Fce"}, {""}},
      {"ListOwners", [](remote::Client& c) { (void)c.ListOwners(); }, Reply(200, "OK", R"({"owners":[]})"),
       {"GET /_mgmt/owners"}, {""}},
      {"ListRepos", [](remote::Client& c) { (void)c.ListRepos(); }, Reply(200, "OK", R"({"repositories":null})"),
       {"GET /_mgmt/repos"}, {""}},
      {"ListReposByOwner", [](remote::Client& c) { (void)c.ListReposByOwner("a b&c"); },
       Reply(200, "OK", R"({"repositories":[]})"), {"GET /_mgmt/repos?owner=a+b%26c"}, {""}},
      {"ListTags", [](remote::Client& c) { (void)c.ListTags("alice", "a#b"); },
       Reply(200, "OK", R"({"repository":"alice/a#b","tags":[]})"), {"GET /_mgmt/repos/alice/a%23b/tags"}, {""}},
      {"ListTrustBindings", [](remote::Client& c) { (void)c.ListTrustBindings(); },
       Reply(200, "OK", R"({"bindings":[]})"), {"GET /_mgmt/federation"}, {""}},
      {"SetPassword", [](remote::Client& c) { (void)c.SetPassword("a/b", "new pw"); },
       Reply(204, "No Content", "", ""), {"PUT /_mgmt/owners/a%2Fb/password"}, {R"({"password":"new pw"})"}},
      {"SetPermissions block",
       [](remote::Client& c) { (void)c.SetPermissions("alice", store::Permissions{true, Scopes({"x/y"})}); },
       Reply(204, "No Content", "", ""), {"PUT /_mgmt/owners/alice/permissions"},
       {R"({"pullScopes":["x/y"],"push":true})"}},
      {"SetPermissions empty block",
       [](remote::Client& c) { (void)c.SetPermissions("alice", store::Permissions{false, std::nullopt}); },
       Reply(204, "No Content", "", ""), {"PUT /_mgmt/owners/alice/permissions"},
       {R"({"pullScopes":null,"push":false})"}},
      {"SetPermissions full access", [](remote::Client& c) { (void)c.SetPermissions("alice", std::nullopt); },
       Reply(204, "No Content", "", ""), {"PUT /_mgmt/owners/alice/permissions"}, {R"({"full":true})"}},
  };
  // A fresh server for each case, so received() holds only that case's requests.
  for (const auto& c : cases) {
    LocalServer srv(Always(c.reply));
    auto client = clientFor(srv);
    c.call(*client);
    auto reqs = srv.received();
    // The count is checked first so the index loop cannot run past either table when the client
    // sends more or fewer requests than expected.
    ASSERT_EQ(reqs.size(), c.lines.size()) << c.label;
    for (size_t i = 0; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].method + " " + reqs[i].target, c.lines[i]) << c.label;
      EXPECT_EQ(reqs[i].body, c.bodies[i]) << c.label;
      // Every request carries the bearer header, with or without a body.
      EXPECT_EQ(reqs[i].Header("Authorization"), std::string("Bearer ") + kToken) << c.label;
      // Content-Type goes only with a body; a bodiless GET, DELETE or POST must not claim JSON.
      if (c.bodies[i].empty()) {
        EXPECT_FALSE(reqs[i].HasHeader("Content-Type")) << c.label;
      } else {
        EXPECT_EQ(reqs[i].Header("Content-Type"), "application/json") << c.label;
      }
    }
  }
}

// One request checks two things: a base path is kept, and an empty token sends no header.
TEST(RemoteWire, BasePathPrefixAndNoTokenHeaderWhenEmpty) {
  LocalServer srv(Always(Reply(200, "OK", R"({"owners":[]})")));
  // A base path ending in "//" keeps "/sub/dir" in front of /_mgmt, and the extra slashes are
  // dropped.
  auto client = remote::New(srv.url() + "/sub/dir//", "");
  ASSERT_TRUE(client->ListOwners().has_value());
  auto reqs = srv.received();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/sub/dir/_mgmt/owners");
  // An empty token means no Authorization header at all, not "Bearer " with nothing after it.
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
}

// ---- reading replies ----

TEST(RemoteReplies, NotFoundForEveryOperation) {
  // A 404 means "not found" whatever its body, including a router's own page.
  for (const std::string& reply : {Reply(404, "Not Found", "owner not found\n", "text/plain; charset=utf-8"),
                                   Reply(404, "Not Found", "404 page not found\n", "text/plain"),
                                   Reply(404, "Not Found", R"({"errors":[]})")}) {
    // Each operation runs once against a server that answers 404 to everything.
    LocalServer srv(Always(reply));
    auto c = clientFor(srv);
    // Creation, SetPassword and SetPermissions are included too: a 404 means not found for every
    // operation, not only for reads.
    std::vector<base::Error> errs = {
        errOf(c->CreateOwner("a", "p", std::nullopt)),
        errOf(c->CreateTrustBinding(store::TrustBinding{})),
        c->DeleteOwner("a"),
        c->DeleteRepo("a", "b"),
        c->DeleteTag("a", "b", "c"),
        c->DeleteTrustBinding("x"),
        errOf(c->GC()),
        errOf(c->GetOwner("a")),
        errOf(c->ListOwners()),
        errOf(c->ListRepos()),
        errOf(c->ListReposByOwner("a")),
        errOf(c->ListTags("a", "b")),
        errOf(c->ListTrustBindings()),
        c->SetPassword("a", "p"),
        c->SetPermissions("a", std::nullopt),
    };
    for (size_t i = 0; i < errs.size(); ++i) {
      // The index names the failing operation by its place in the vector.
      EXPECT_TRUE(base::Is(errs[i], store::ErrNotFound)) << i << ": " << errs[i].message();
      // The message is exactly "not found"; the server's body, whether plain text, a router page
      // or JSON, is dropped.
      EXPECT_EQ(errs[i].message(), "not found") << i;
    }
  }
}

TEST(RemoteReplies, ConflictOnCreationIsAlreadyExists) {
  // A plain-text conflict body, as a server might send for a duplicate name.
  LocalServer srv(Always(Reply(409, "Conflict", "owner already exists\n", "text/plain; charset=utf-8")));
  auto c = clientFor(srv);
  auto created = c->CreateOwner("alice", "pw", std::nullopt);
  ASSERT_FALSE(created.has_value());
  // For a create call, a 409 becomes ErrAlreadyExists with a fixed message, and the body is
  // dropped.
  EXPECT_TRUE(base::Is(created.error(), store::ErrAlreadyExists));
  EXPECT_EQ(created.error().message(), "already exists");
  // Elsewhere a 409 is just a refused reply.
  base::Error del = c->DeleteOwner("alice");
  EXPECT_FALSE(base::Is(del, store::ErrAlreadyExists));
  // For a delete, the same 409 takes the general refused form: "remote: ", the status code and
  // reason, a separator, then the trimmed body.
  EXPECT_EQ(del.message(), "remote: 409 Conflict \xe2\x80\x94 owner already exists");
}

TEST(RemoteReplies, RefusedRepliesCarryStatusAndTrimmedBody) {
  struct Case {
    std::string reply;
    std::string message;
  };
  // Each reply goes to DeleteOwner. The body is trimmed of ASCII and Unicode white space at both
  // ends, but an inner newline stays, as the 502 case shows. An empty body still leaves the
  // separator and its trailing space. The second Unicode case shows trimming stops at the first
  // sequence that is not white space, at either end. The 502 body has no length and is read until
  // the close.
  const std::vector<Case> cases = {
      {Reply(401, "Unauthorized", "invalid admin token\n", "text/plain; charset=utf-8"),
       "remote: 401 Unauthorized \xe2\x80\x94 invalid admin token"},
      {Reply(503, "Service Unavailable", "management API disabled (REGISTRY_ADMIN_TOKEN unset)\n", "text/plain"),
       "remote: 503 Service Unavailable \xe2\x80\x94 management API disabled (REGISTRY_ADMIN_TOKEN unset)"},
      {Reply(500, "Internal Server Error", " \t boom\r\n  \n", "text/plain"),
       "remote: 500 Internal Server Error \xe2\x80\x94 boom"},
      {Reply(400, "Bad Request", "", ""), "remote: 400 Bad Request \xe2\x80\x94 "},
      // Unicode white space (no-break space, ideographic space, line separator,
      // next line) goes too; other bytes, an invalid one included, stay.
      {Reply(500, "Internal Server Error", "\xc2\xa0\xe3\x80\x80 boom\xe2\x80\xa8\xc2\x85\n", "text/plain"),
       "remote: 500 Internal Server Error \xe2\x80\x94 boom"},
      {Reply(500, "Internal Server Error", "\xe2\x80\x8a\xe2\x80\x8bzero-width\xa0 ", "text/plain"),
       "remote: 500 Internal Server Error \xe2\x80\x94 \xe2\x80\x8bzero-width\xa0"},
      {Reply(502, "Bad Gateway", "<html><body>upstream\ndown</body></html>", "text/html", false),
       "remote: 502 Bad Gateway \xe2\x80\x94 <html><body>upstream\ndown</body></html>"},
      {Reply(200, "OK", R"({"owners":[]})"), "remote: 200 OK \xe2\x80\x94 {\"owners\":[]}"},  // 204 expected
  };
  for (const auto& c : cases) {
    LocalServer srv(Always(c.reply));
    // DeleteOwner is used because it expects a 204 with no body, so even a 200 with JSON is
    // reported as refused.
    base::Error err = clientFor(srv)->DeleteOwner("alice");
    EXPECT_EQ(err.message(), c.message);
    // A refused reply is never mistaken for not found.
    EXPECT_FALSE(base::Is(err, store::ErrNotFound));
  }
}

TEST(RemoteReplies, AcceptedRepliesThatAreNotJSON) {
  // Each of these 200 replies is rejected by the decoder: HTML, truncated JSON, an empty body
  // ended by the close, a string where a list belongs, and a top-level array. The empty body ended
  // by the close fails here, while an empty body with Content-Length 0 decodes as an empty record
  // in the next test.
  for (const std::string& reply : {Reply(200, "OK", "<html>hello</html>", "text/html"),
                                   Reply(200, "OK", "{\"owners\":[", "application/json"),
                                   Reply(200, "OK", "", "application/json", false),
                                   Reply(200, "OK", R"({"owners":"alice"})"),
                                   Reply(200, "OK", R"([1,2])")}) {
    LocalServer srv(Always(reply));
    auto got = clientFor(srv)->ListOwners();
    ASSERT_FALSE(got.has_value()) << reply;
    EXPECT_FALSE(got.error().message().empty());
    EXPECT_FALSE(base::Is(got.error(), store::ErrNotFound));
    // Decode errors do not take the refused-reply form, so they have no "remote: " prefix.
    EXPECT_FALSE(got.error().message().starts_with("remote: ")) << got.error().message();
  }
}

TEST(RemoteReplies, ZeroLengthAndNullRepliesGiveEmptyRecords) {
  // "", "null" and "{}" all decode to zero values, for single records and for lists alike.
  for (const std::string& reply : {Reply(200, "OK", ""), Reply(200, "OK", "null"), Reply(200, "OK", "{}")}) {
    LocalServer srv(Always(reply));
    auto c = clientFor(srv);
    auto owner = c->GetOwner("alice");
    ASSERT_TRUE(owner.has_value()) << reply;
    EXPECT_EQ(owner->Name, "");
    EXPECT_FALSE(owner->Permissions.has_value());
    // A missing createdAt leaves the zero time.
    EXPECT_EQ(owner->CreatedAt, base::Time{});
    auto owners = c->ListOwners();
    ASSERT_TRUE(owners.has_value());
    // A missing list becomes an empty vector, not an error.
    EXPECT_TRUE(owners->empty());
    auto tags = c->ListTags("a", "b");
    ASSERT_TRUE(tags.has_value());
    EXPECT_TRUE(tags->empty());
    auto repos = c->ListRepos();
    ASSERT_TRUE(repos.has_value());
    EXPECT_TRUE(repos->empty());
    auto gc = c->GC();
    ASSERT_TRUE(gc.has_value());
    EXPECT_TRUE(gc->empty());
    auto bindings = c->ListTrustBindings();
    ASSERT_TRUE(bindings.has_value());
    EXPECT_TRUE(bindings->empty());
  }
}

TEST(RemoteReplies, DecodedRecords) {
  // Two distinct values shaped like sha256 digests, so list order can be checked.
  const std::string d1 = "sha256:" + std::string(64, 'a'), d2 = "sha256:" + std::string(64, 'b');
  // The handler routes by exact target. Any other path gets a router-style 404, so a wrong path
  // shows up as a not-found error in the checks below.
  LocalServer srv([&](const Req& r) {
    if (r.target == "/_mgmt/owners/alice") {
      // The reply carries a passwordHash, which the client must ignore; the check below expects
      // PasswordHash to stay empty.
      return Reply(200, "OK",
                   R"({"name":"alice","createdAt":"2024-05-06T07:08:09Z","permissions":{"push":true,"pullScopes":["x/*"]},"passwordHash":"ignored"})");
    }
    if (r.target == "/_mgmt/owners/bob") {
      // "NAME" still fills Name, so keys match without regard to case. An unreadable createdAt
      // falls back to zero, and null permissions leave the optional empty.
      return Reply(200, "OK", R"({"NAME":"bob","createdAt":"last tuesday","permissions":null})");
    }
    if (r.target == "/_mgmt/owners") {
      // The owners come as objects, and only their names are returned, in server order with no
      // sorting.
      return Reply(200, "OK", R"({"owners":[{"name":"zed"},{"name":"amy","createdAt":"x"}]})");
    }
    // "count" says 7 but only two digests are listed.
    if (r.target == "/_mgmt/gc") return Reply(200, "OK", R"({"count":7,"deleted":[")" + d1 + "\",\"" + d2 + "\"]}");
    // Repositories are also returned in server order.
    if (r.target == "/_mgmt/repos") return Reply(200, "OK", R"({"repositories":["b/x","a/y"]})");
    // A null tags list decodes as empty.
    if (r.target == "/_mgmt/repos/a/b/tags") return Reply(200, "OK", R"({"repository":"a/b","tags":null})");
    if (r.target == "/_mgmt/federation") {
      return Reply(200, "OK",
                   R"({"bindings":[{"id":"0123456789abcdef0123456789abcdef","issuer":"https://i","repository":"org/r",)"
                   R"("repositoryId":"42","permissions":{"push":false,"pullScopes":null},)"
                   R"("createdAt":"2024-05-06T07:08:09.5Z","pinned":true}]})");
    }
    return Reply(404, "Not Found", "404 page not found\n", "text/plain");
  });
  auto c = clientFor(srv);

  auto alice = c->GetOwner("alice");
  // The error message is printed if decoding failed.
  ASSERT_TRUE(alice.has_value()) << alice.error().message();
  EXPECT_EQ(alice->Name, "alice");
  EXPECT_EQ(alice->PasswordHash, "");
  EXPECT_EQ(base::FormatRFC3339Nano(alice->CreatedAt), "2024-05-06T07:08:09Z");
  ASSERT_TRUE(alice->Permissions.has_value());
  EXPECT_TRUE(alice->Permissions->Push);
  // The pull scopes come through as an engaged optional holding the list.
  EXPECT_EQ(alice->Permissions->PullScopes, (std::optional<std::vector<std::string>>({"x/*"})));

  auto bob = c->GetOwner("bob");
  ASSERT_TRUE(bob.has_value());
  EXPECT_EQ(bob->Name, "bob");
  EXPECT_EQ(bob->CreatedAt, base::Time{});
  EXPECT_FALSE(bob->Permissions.has_value());

  // The result keeps the server's order, zed before amy.
  EXPECT_EQ(c->ListOwners().value_or(std::vector<std::string>{}), (std::vector<std::string>{"zed", "amy"}));
  // The list counts, whatever "count" claims.
  EXPECT_EQ(c->GC().value_or(std::vector<std::string>{}), (std::vector<std::string>{d1, d2}));
  EXPECT_EQ(c->ListRepos().value_or(std::vector<std::string>{}), (std::vector<std::string>{"b/x", "a/y"}));
  auto tags = c->ListTags("a", "b");
  ASSERT_TRUE(tags.has_value());
  EXPECT_TRUE(tags->empty());

  auto bindings = c->ListTrustBindings();
  ASSERT_TRUE(bindings.has_value()) << bindings.error().message();
  ASSERT_EQ(bindings->size(), 1u);
  EXPECT_EQ((*bindings)[0].ID, "0123456789abcdef0123456789abcdef");
  // Pinned() reflects the "pinned":true field of the reply.
  EXPECT_TRUE((*bindings)[0].Pinned());
  EXPECT_EQ((*bindings)[0].Repository, "org/r");
  ASSERT_TRUE((*bindings)[0].Permissions.has_value());
  // "push":false is kept as false.
  EXPECT_FALSE((*bindings)[0].Permissions->Push);
}

// The result is the record the server returns, not a copy of the binding that was sent.
TEST(RemoteReplies, CreateTrustBindingReturnsTheStoredBinding) {
  LocalServer srv(Always(Reply(
      201, "Created",
      R"({"id":"fedcba9876543210fedcba9876543210","issuer":"https://token.actions.githubusercontent.com",)"
      R"("repository":"org/repo","permissions":{"push":false,"pullScopes":null},"createdAt":"2024-01-02T03:04:05Z","pinned":false})")));
  store::TrustBinding b;
  b.Repository = "org/repo";
  // Default permissions, so the request body is well formed.
  b.Permissions = store::Permissions{};
  auto got = clientFor(srv)->CreateTrustBinding(b);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The ID comes only from the reply; the binding sent had none.
  EXPECT_EQ(got->ID, "fedcba9876543210fedcba9876543210");
  EXPECT_FALSE(got->Pinned());
  // The time is parsed from the reply's createdAt.
  EXPECT_EQ(base::FormatRFC3339Nano(got->CreatedAt), "2024-01-02T03:04:05Z");
}

// ---- setting a password ----

// A password change is one request and never creates an owner: a missing
// owner is "not found", and no creation is tried.
TEST(RemoteSetPassword, OneRequestAndNoCreation) {
  struct Case {
    std::string reply;
    std::string err;  // "" for success
  };
  const std::vector<Case> cases = {
      {Reply(204, "No Content", "", ""), ""},
      {Reply(404, "Not Found", "owner not found\n", "text/plain"), "not found"},
      {Reply(400, "Bad Request", "password required\n", "text/plain"),
       "remote: 400 Bad Request \xe2\x80\x94 password required"},
  };
  for (const auto& c : cases) {
    LocalServer srv(Always(c.reply));
    base::Error err = clientFor(srv)->SetPassword("alice", "new pw");
    EXPECT_EQ(err.message(), c.err);
    // An error tests true only on failure; an empty message goes with success.
    EXPECT_EQ(static_cast<bool>(err), !c.err.empty()) << c.reply;
    auto reqs = srv.received();
    // Exactly one request in every case, including 404, so no creation is tried after a missing
    // owner.
    ASSERT_EQ(reqs.size(), 1u) << c.reply;
    EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "PUT /_mgmt/owners/alice/password");
    EXPECT_EQ(reqs[0].body, R"({"password":"new pw"})");
  }
}

// ---- the commands over the client ----

// The command line run in this process against the fake server, with
// REGISTRY_PASSWORD set so that no command reads standard input.
TEST(RemoteCommands, RepliesAsTheCommandsPrintThem) {
  // Two distinct digests for the gc output.
  const std::string d1 = "sha256:" + std::string(64, '1'), d2 = "sha256:" + std::string(64, '2');
  // The text expected after a binding is created without a pinned repository ID.
  const std::string note =
      "note: repository ID not pinned yet \xe2\x80\x94 it will be pinned on the first successful workflow login "
      "(TOFU)\n";
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string reply;
    int code;
    std::string out, err;
  };
  // The output shows the fallback time for unreadable or offset times. Push with no scopes prints
  // "push+pull, own namespace only". A conflict prints only "already exists" and exits with 1. gc
  // prints each digest on stdout and, on stderr, the count taken from the list rather than
  // "count". A binding reply of zero length prints empty fields. A refused reply prints the
  // remote: form on stderr.
  const std::vector<Case> cases = {
      {"creation time of another form",
       {"owner", "add", "alice"},
       Reply(201, "Created", R"({"name":"alice","createdAt":"last tuesday"})"),
       0,
       "created owner \"alice\" at 0001-01-01T00:00:00Z (full access)\n",
       ""},
      {"creation time with an offset",
       {"owner", "add", "alice", "--push"},
       Reply(201, "Created", R"({"name":"alice","createdAt":"2024-05-06T07:08:09+02:00","permissions":{"push":true}})"),
       0,
       "created owner \"alice\" at 0001-01-01T00:00:00Z (push+pull, own namespace only)\n",
       ""},
      {"owner reply of zero length",
       {"owner", "add", "alice"},
       Reply(201, "Created", ""),
       0,
       "created owner \"\" at 0001-01-01T00:00:00Z (full access)\n",
       ""},
      {"existing owner", {"owner", "add", "alice"}, Reply(409, "Conflict", "owner already exists\n", "text/plain"), 1,
       "", "already exists\n"},
      {"count disagrees with the list",
       {"gc"},
       Reply(200, "OK", R"({"count":7,"deleted":[")" + d1 + "\",\"" + d2 + "\"]}"),
       0,
       d1 + "\n" + d2 + "\n",
       "removed 2 unreferenced blob(s)\n"},
      {"nothing deleted", {"gc"}, Reply(200, "OK", R"({"count":3,"deleted":null})"), 0, "",
       "removed 0 unreferenced blob(s)\n"},
      {"binding reply of zero length",
       {"federation", "add", "org/repo"},
       Reply(201, "Created", ""),
       0,
       "created trust binding :   pinned=no (full access)\n" + note,
       ""},
      {"guard refusal",
       {"owner", "list"},
       Reply(401, "Unauthorized", "admin token required\n", "text/plain; charset=utf-8"),
       1,
       "",
       "remote: 401 Unauthorized \xe2\x80\x94 admin token required\n"},
  };
  // The test stops if setenv fails, since every command must read the password from the
  // environment. The 1 overwrites any value already set.
  ASSERT_EQ(::setenv("REGISTRY_PASSWORD", "pw", 1), 0);
  for (const auto& c : cases) {
    LocalServer srv(Always(c.reply));
    auto client = clientFor(srv);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Runs the command line in this process; its return value is the exit code.
    int code = cli::Run(*client, c.args);
    // Flushes stdio before the capture ends, so output still buffered by the command is included.
    std::fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.code) << c.label;
    EXPECT_EQ(out, c.out) << c.label;
    EXPECT_EQ(err, c.err) << c.label;
    // Each command sends exactly one request.
    EXPECT_EQ(srv.received().size(), 1u) << c.label;
  }
  ::unsetenv("REGISTRY_PASSWORD");
}

// ---- transport failures ----

TEST(RemoteTransport, UnreachableAndMalformedURLs) {
  // The port is free at this moment, so the connection is refused.
  int port = testing_support::FreePort();  // nothing listens there
  // Three ways to fail before any HTTP reply: a refused connection, an IPv6 host missing its
  // closing bracket, and a scheme other than http.
  for (const std::string& base : {"http://127.0.0.1:" + std::to_string(port), std::string("http://[::1"),
                                  std::string("ftp://127.0.0.1:1")}) {
    auto c = remote::New(base, "tok");
    auto got = c->ListOwners();
    ASSERT_FALSE(got.has_value()) << base;
    EXPECT_FALSE(got.error().message().empty()) << base;
    EXPECT_FALSE(base::Is(got.error(), store::ErrNotFound)) << base;
    // Transport errors do not take the refused-reply form either.
    EXPECT_FALSE(got.error().message().starts_with("remote: ")) << got.error().message();
    // An operation that returns base::Error also reports the failure.
    EXPECT_FALSE(c->DeleteOwner("a").ok()) << base;
  }
}

}  // namespace
