// Route matching, redirects and method replies of the router, driven through
// the real server's route table with a recording response writer.
#include <gtest/gtest.h>

#include "server/router.hpp"
#include "server/server.hpp"
#include "support/recorder.hpp"

namespace {

using server::Request;
using server::ResponseWriter;

using testing_support::Recorder;

// The pattern of the handler that ran, and its non-empty path values.
struct Hit {
  std::string route;
  std::vector<std::pair<std::string, std::string>> values;
};

// A router with the registry's own patterns whose handlers record what matched.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* patterns[] = {
        "GET /v2/{$}",
        "GET /v2/_catalog",
        "GET /v2/{owner}/{name}/tags/list",
        "GET /v2/{owner}/{name}/manifests/{ref}",
        "HEAD /v2/{owner}/{name}/manifests/{ref}",
        "PUT /v2/{owner}/{name}/manifests/{ref}",
        "DELETE /v2/{owner}/{name}/manifests/{ref}",
        "GET /v2/{owner}/{name}/referrers/{digest}",
        "GET /v2/{owner}/{name}/blobs/{digest}",
        "HEAD /v2/{owner}/{name}/blobs/{digest}",
        "DELETE /v2/{owner}/{name}/blobs/{digest}",
        "POST /v2/{owner}/{name}/blobs/uploads/",
        "PATCH /v2/{owner}/{name}/blobs/uploads/{id}",
        "PUT /v2/{owner}/{name}/blobs/uploads/{id}",
        "DELETE /v2/{owner}/{name}/blobs/uploads/{id}",
        "GET /token",
        "GET /_mgmt/health",
        "GET /_mgmt/owners",
        "POST /_mgmt/owners",
        "DELETE /_mgmt/repos/{owner}/{name}/tags/{tag}",
    };
    for (const char* p : patterns) {
      std::string pat = p;
      // `pat` is captured by value so that each handler keeps its own pattern after the loop moves
      // on.
      router.Handle(pat, [this, pat](ResponseWriter& w, Request& r) {
        hit.route = pat;
        // Keys are checked in this fixed order and empty values are skipped, so an expected vector
        // lists only the route's wildcards, in this order.
        for (const char* k : {"owner", "name", "ref", "digest", "id", "tag"}) {
          std::string v = r.PathValue(k);
          if (!v.empty()) hit.values.emplace_back(k, v);
        }
        // A 200 tells a handler run apart from the router's own 301, 404 and 405 replies.
        w.WriteHeader(200);
      });
    }
  }

  Recorder serve(const std::string& method, const std::string& target) {
    // Cleared so that a route hit by an earlier call cannot pass as this one's.
    hit = {};
    Request r;
    r.method = method;
    r.target = target;
    size_t q = target.find('?');
    // The target is split at its first '?'. With no '?', substr(0, npos) keeps the whole target
    // and rawQuery stays empty.
    r.rawPath = target.substr(0, q);
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
    Recorder w;
    router.ServeHTTP(w, r);
    return w;
  }

  server::Router router;
  Hit hit;
};

// HEAD falls back to the GET route when it has no route of its own. "{$}" matches only "/v2/"
// exactly. A pattern ending in "uploads/" also matches deeper paths such as "uploads/x/y". Escapes
// are decoded after the path is split, so "%2F" stays inside one value.
TEST_F(RouterTest, MatchesRoutesAndDecodesWildcards) {
  struct Case {
    std::string method, target, route;
    std::vector<std::pair<std::string, std::string>> values;
  } cases[] = {
      {"GET", "/v2/", "GET /v2/{$}", {}},
      {"HEAD", "/v2/", "GET /v2/{$}", {}},
      {"GET", "/v2/_catalog", "GET /v2/_catalog", {}},
      {"GET", "/v2/alice/app/tags/list", "GET /v2/{owner}/{name}/tags/list", {{"owner", "alice"}, {"name", "app"}}},
      {"HEAD", "/v2/a/b/manifests/latest", "HEAD /v2/{owner}/{name}/manifests/{ref}",
       {{"owner", "a"}, {"name", "b"}, {"ref", "latest"}}},
      {"HEAD", "/v2/a/b/blobs/sha256:x", "HEAD /v2/{owner}/{name}/blobs/{digest}",
       {{"owner", "a"}, {"name", "b"}, {"digest", "sha256:x"}}},
      {"POST", "/v2/a/b/blobs/uploads/", "POST /v2/{owner}/{name}/blobs/uploads/", {{"owner", "a"}, {"name", "b"}}},
      {"POST", "/v2/a/b/blobs/uploads/x/y", "POST /v2/{owner}/{name}/blobs/uploads/", {{"owner", "a"}, {"name", "b"}}},
      {"PATCH", "/v2/a/b/blobs/uploads/abc", "PATCH /v2/{owner}/{name}/blobs/uploads/{id}",
       {{"owner", "a"}, {"name", "b"}, {"id", "abc"}}},
      // A blobs path whose last segment is "uploads" is a digest value.
      {"DELETE", "/v2/a/b/blobs/uploads", "DELETE /v2/{owner}/{name}/blobs/{digest}",
       {{"owner", "a"}, {"name", "b"}, {"digest", "uploads"}}},
      // Escapes are decoded per segment: "/" and ".." may appear in values.
      {"GET", "/v2/a%2Fb/c/manifests/t", "GET /v2/{owner}/{name}/manifests/{ref}",
       {{"owner", "a/b"}, {"name", "c"}, {"ref", "t"}}},
      {"GET", "/v2/%2E%2E/c/manifests/t", "GET /v2/{owner}/{name}/manifests/{ref}",
       {{"owner", ".."}, {"name", "c"}, {"ref", "t"}}},
      {"DELETE", "/_mgmt/repos/o/n/tags/%2E%2E", "DELETE /_mgmt/repos/{owner}/{name}/tags/{tag}",
       {{"owner", "o"}, {"name", "n"}, {"tag", ".."}}},
      {"HEAD", "/_mgmt/health", "GET /_mgmt/health", {}},
      {"HEAD", "/v2/a/b/tags/list", "GET /v2/{owner}/{name}/tags/list", {{"owner", "a"}, {"name", "b"}}},
      // Literal segments are compared decoded too.
      {"GET", "/v2/%5Fcatalog", "GET /v2/_catalog", {}},
      {"GET", "/token?scope=a&service=b", "GET /token", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Recorder w = serve(c.method, c.target);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(hit.route, c.route);
    EXPECT_EQ(hit.values, c.values);
  }
}

// Unclean paths and slashless forms of a "/"-ending route get a 301 to the cleaned path. The query
// is carried over as sent ("%2F" stays escaped), and no handler runs.
TEST_F(RouterTest, RedirectsUncleanAndSlashlessPaths) {
  struct Case {
    std::string method, target, location;
  } cases[] = {
      {"GET", "/v2", "/v2/"},
      {"HEAD", "/v2", "/v2/"},
      {"GET", "/v2?x=1", "/v2/?x=1"},
      {"POST", "/v2/a/b/blobs/uploads", "/v2/a/b/blobs/uploads/"},
      {"GET", "/v2/a/../b", "/v2/b"},
      {"GET", "/v2/a/./b/manifests/c?q=%2F", "/v2/a/b/manifests/c?q=%2F"},
      {"GET", "//v2//a/b/tags/list", "/v2/a/b/tags/list"},
      {"GET", "/v2/a/b/manifests/../../c/tags/list", "/v2/a/c/tags/list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Recorder w = serve(c.method, c.target);
    EXPECT_EQ(w.status, 301);
    EXPECT_EQ(w.h.Get("Location"), c.location);
    EXPECT_EQ(hit.route, "") << "no handler runs on a redirect";
  }
}

// How a browser reads the path part of a Location: tabs and line breaks
// dropped, "\" taken for "/". A result that begins with "//" names a host.
std::string asBrowserReadsIt(const std::string& location) {
  // Example: "/\t/x" reads as "//x", and "/\\x" reads as "//x"; either would name a host.
  std::string out;
  for (char c : location) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    out += c == '\\' ? '/' : c;
  }
  return out;
}

// A redirect never sends its reader to another host, whatever the cleaned
// path holds: backslashes, controls, spaces and non-ASCII bytes are escaped
// in the Location, which still leads to the same route here.
TEST_F(RouterTest, RedirectsStayOnThisHost) {
  struct Case {
    std::string method, target, location;
  } cases[] = {
      {"GET", "/./\\evil.example/x", "/%5Cevil.example/x"},
      {"HEAD", "/./\\evil.example/x", "/%5Cevil.example/x"},
      {"GET", "//\\evil.example", "/%5Cevil.example"},
      {"GET", "/a/../\\\\evil.example/", "/%5C%5Cevil.example/"},
      {"GET", "/./\\/evil.example/x", "/%5C/evil.example/x"},
      {"GET", "/.//\\//evil.example?next=/x", "/%5C/evil.example?next=/x"},
      {"GET", "/./\t/evil.example", "/%09/evil.example"},
      {"GET", "/./\n/evil.example", "/%0A/evil.example"},
      {"GET", "/./\r\\evil.example", "/%0D%5Cevil.example"},
      {"GET", "/./ /evil.example", "/%20/evil.example"},
      {"GET", "/./\xC3\xA9/x", "/%C3%A9/x"},
      // Escaped forms stay escaped: a browser decodes none of them into a separator.
      {"GET", "/./%5Cevil.example", "/%5Cevil.example"},
      {"GET", "/./%2F%2Fevil.example", "/%2F%2Fevil.example"},
      {"GET", "/./%09/evil.example", "/%09/evil.example"},
      // The added "/" of a route's directory form escapes the same way.
      {"POST", "/v2/\\evil/b/blobs/uploads", "/v2/%5Cevil/b/blobs/uploads/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Recorder w = serve(c.method, c.target);
    EXPECT_EQ(w.status, 301);
    std::string location = w.h.Get("Location");
    EXPECT_EQ(location, c.location);
    // Only the first two characters decide whether a browser would leave this host.
    EXPECT_NE(asBrowserReadsIt(location).substr(0, 2), "//") << location;
    EXPECT_EQ(w.body.find('\\'), std::string::npos) << w.body;
  }
  // The escaped Location leads to the route the unclean path named.
  Recorder first = serve("POST", "/v2/\\evil/b/blobs/uploads");
  Recorder second = serve("POST", first.h.Get("Location"));
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(hit.route, "POST /v2/{owner}/{name}/blobs/uploads/");
  EXPECT_EQ(hit.values, (std::vector<std::pair<std::string, std::string>>{{"owner", "\\evil"}, {"name", "b"}}));
}

// The 405 lists the allowed methods in sorted order, separated by ", ", and HEAD appears wherever
// GET does. For PUT on "/v2/a/b/blobs/uploads", blobs/{digest} gives DELETE, GET and HEAD, and the
// "uploads/" form adds POST.
TEST_F(RouterTest, MethodNotAllowedListsTheOtherMethods) {
  struct Case {
    std::string method, target, allow;
  } cases[] = {
      {"POST", "/v2/a/b/manifests/x", "DELETE, GET, HEAD, PUT"},
      {"POST", "/_mgmt/health", "GET, HEAD"},
      {"DELETE", "/v2/a/b/blobs/uploads/", "POST"},
      {"PUT", "/v2/a/b/blobs/sha256:x", "DELETE, GET, HEAD"},
      {"DELETE", "/_mgmt/owners", "GET, HEAD, POST"},
      {"POST", "/v2/", "GET, HEAD"},
      // The methods of the path with one "/" appended count too.
      {"PUT", "/v2/a/b/blobs/uploads", "DELETE, GET, HEAD, POST"},
      {"DELETE", "/v2", "GET, HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Recorder w = serve(c.method, c.target);
    EXPECT_EQ(w.status, 405);
    EXPECT_EQ(w.h.Get("Allow"), c.allow);
    EXPECT_EQ(w.body, "Method Not Allowed\n");
    EXPECT_EQ(w.h.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.h.Get("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(RouterTest, UnknownPathsAre404) {
  for (std::string target : {"/v2/x", "/v2/a/b/c/manifests/x", "/nope", "/v2/a/b/tags/list/", "/v2/a/b/manifests/",
                             "/v2/a%zz/b/tags/list", "/v2/a/b/blobs/uploads/x/y/z/../../.."}) {
    SCOPED_TRACE(target);
    Recorder w = serve("GET", target);
    // Targets such as "/v2/a/b/blobs/uploads/x/y/z/../../.." are cleaned and redirected before any
    // 404 could apply.
    if (w.status == 301) continue;  // unclean forms redirect first
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, "404 page not found\n");
  }
}

// httpError drops a Content-Length set earlier, keeps other headers, and writes the message plus a
// newline.
TEST(HttpErrorTest, DropsAnEarlierContentLengthAndKeepsOtherHeaders) {
  Recorder w;
  w.h.Set("Content-Length", "999");
  w.h.Add("WWW-Authenticate", "Bearer realm=\"x\"");
  server::httpError(w, "admin token required", 401);
  EXPECT_FALSE(w.h.Has("Content-Length"));
  EXPECT_EQ(w.h.Get("WWW-Authenticate"), "Bearer realm=\"x\"");
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.body, "admin token required\n");
}

TEST(WriteErrorTest, EnvelopeEscapesAndEndsWithNewline) {
  Recorder w;
  w.h.Set("Location", "/x");
  server::writeError(w, 400, "NAME_INVALID", "bad <name> & more");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.h.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.h.Get("Location"), "/x");
  EXPECT_EQ(w.body,
            "{\"errors\":[{\"code\":\"NAME_INVALID\",\"message\":\"bad \\u003cname\\u003e \\u0026 more\"}]}\n");
}

// Empty becomes "/", and a trailing "/" is kept. ".." never climbs above the root ("/a/../../b"
// gives "/b"), and a relative path gains a leading "/". Escapes are not decoded, so "%2E%2E" is
// left as it is.
TEST(CleanPathTest, Cases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "/"},          {"/", "/"},           {"/a/b/", "/a/b/"},      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/../../b", "/b"}, {"/a/b/..", "/a"},       {"/a/b/../", "/a/"},
      {"a/b", "/a/b"},    {"/%2E%2E/x", "/%2E%2E/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(server::cleanPath(c.in), c.out) << c.in;
}

TEST(ServiceNameTest, HostWithPortOrWholeURL) {
  struct Case {
    std::string url, service;
  } cases[] = {
      {"https://registry.example.com", "registry.example.com"},
      {"https://registry.example.com:5000/x?y", "registry.example.com:5000"},
      {"https://user:pw@host:1/", "host:1"},
      {"http://[::1]:5000", "[::1]:5000"},
      {"https://", "https://"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(server::serviceName(c.url), c.service) << c.url;
}

// The first letter and each letter after "-" become upper case, and the rest become lower case. A
// key containing a space comes back unchanged.
TEST(CanonicalHeaderKeyTest, Cases) {
  EXPECT_EQ(server::CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(server::CanonicalHeaderKey("WWW-AUTHENTICATE"), "Www-Authenticate");
  EXPECT_EQ(server::CanonicalHeaderKey("docker-content-digest"), "Docker-Content-Digest");
  EXPECT_EQ(server::CanonicalHeaderKey("bad header"), "bad header");
}

}  // namespace
