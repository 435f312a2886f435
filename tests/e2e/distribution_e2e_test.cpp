// The distribution API end to end: the real binary on a loopback port, owners
// created in its data directory beforehand, Basic credentials on every call.
// Covers the upload state table, blob routes, manifests and referrers, path
// values that try to leave the data directory, and bodies that are cut short.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/server.hpp"
#include "store/manifests.hpp"
#include "store/store.hpp"
#include "support/files.hpp"
#include "support/harness.hpp"

namespace {

using namespace testing_support;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr const char* kPass = "s3cret-pass";
const std::string kManifestType = "application/vnd.oci.image.manifest.v1+json";
// A type the registry stores without reading the body.
const std::string kArtifactType = "application/vnd.example.artifact+json";
const std::string kIndexType = "application/vnd.oci.image.index.v1+json";

// An image manifest whose config is `configDigest` and which has no layers.
std::string ImageManifest(const std::string& configDigest, const std::string& extra = "") {
  // The `extra` text is spliced in after the empty layers array and before the closing brace, so a
  // caller passes it with its own leading comma, as in `,"subject":{...}`. The config's size field
  // is 2 whatever the length of the blob that `configDigest` names.
  return R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
         configDigest + R"(","size":2},"layers":[])" + extra + "}";
}

// These read the code and message fields of the reply's JSON error body through
// HttpReply::ErrorField. Tests compare them with exact strings such as "BLOB_UPLOAD_UNKNOWN" and
// "upload not found", so any change to the server's wording shows up here.
std::string ErrorCode(const HttpReply& r) { return r.ErrorField("code"); }
std::string ErrorMessage(const HttpReply& r) { return r.ErrorField("message"); }

// A data directory with four owners and the server running on it:
// alice and bob with full access, reader, who may pull alice/* only and may
// not push, and carol, who may push but reads only her own namespace.
class Registry {
 public:
  // data_ is built from tmp_ in the initializer list, which works only because tmp_ is declared
  // before data_. The store is opened and every owner is written before the server process starts,
  // so the server finds all four owners on disk from its first request. Any failure throws with
  // the store's message.
  Registry() : data_(tmp_ / "data") {
    auto st = store::New(data_);
    if (!st) throw std::runtime_error(st.error().message());
    // The store handle is kept for the Registry's whole life, so the store opened here stays open
    // next to the running server.
    store_ = *st;
    // alice and bob are created with no permission record (std::nullopt), which the class comment
    // describes as full access.
    for (const char* name : {"alice", "bob"}) {
      auto o = store_->CreateOwner(name, kPass, std::nullopt);
      if (!o) throw std::runtime_error(o.error().message());
    }
    // One Permissions value is reused: it is first set up for reader, then Push and PullScopes are
    // overwritten for carol. Any field added later would carry over from reader to carol unless it
    // is reset.
    store::Permissions perms;
    perms.Push = false;
    perms.PullScopes = std::vector<std::string>{"alice/*"};
    auto o = store_->CreateOwner("reader", kPass, perms);
    if (!o) throw std::runtime_error(o.error().message());
    // carol may push her own namespace; her one pull scope matches no repository.
    perms.Push = true;
    perms.PullScopes = std::vector<std::string>{"nobody/*"};
    o = store_->CreateOwner("carol", kPass, perms);
    if (!o) throw std::runtime_error(o.error().message());
    // The server is started last. Members are destroyed in reverse order of declaration, so srv_
    // goes before store_ and before the temporary directory that holds the data.
    srv_ = std::make_unique<ServerProcess>(data_);
  }

  const std::string& data() const { return data_; }
  // root() is the temporary directory above data(); the path tests list it so that a write outside
  // the data directory is caught.
  const std::string& root() const { return tmp_.path(); }
  int port() const { return srv_->port(); }
  const ServerProcess& server() const { return *srv_; }

  // An empty `user` sends no Authorization header, which is how the refused-caller, health and
  // token cases call. Otherwise Basic credentials with the shared password are appended after any
  // given headers. A nullopt body sends no body at all, while std::string() sends an empty one.
  // `chunked` selects chunked transfer coding instead of Content-Length.
  HttpReply Call(const std::string& method, const std::string& target, std::optional<std::string> body = std::nullopt,
                 std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& user = "alice",
                 bool chunked = false) const {
    HttpCall c;
    c.method = method;
    c.target = target;
    c.headers = std::move(headers);
    if (!user.empty()) c.headers.emplace_back("Authorization", BasicAuth(user, kPass));
    c.body = std::move(body);
    c.chunked = chunked;
    return Http(port(), c);
  }

  std::string uploadFile(const std::string& id) const { return data_ + "/uploads/" + id; }
  // Strips the 7-character "sha256:" prefix and shards by the first two hex digits. For example,
  // sha256:ab12… maps to <data>/blobs/sha256/ab/ab12…. The digest is not checked, so it must
  // already be well formed.
  std::string blobFile(const std::string& digest) const {
    std::string hex = digest.substr(7);
    return data_ + "/blobs/sha256/" + hex.substr(0, 2) + "/" + hex;
  }
  // A snapshot of every file below uploads. Tests compare one taken before and one taken after a
  // request to prove that no upload file was left or created.
  std::vector<std::string> uploads() const { return ListTree(data_ + "/uploads"); }

  // Opens a session through `repo` and returns its id.
  std::string OpenSession(const std::string& repo = "alice/app") const {
    // A POST with no body and no digest opens an empty session. A non-202 answer is recorded as a
    // failure but does not stop the test, and the header is returned all the same.
    auto r = Call("POST", "/v2/" + repo + "/blobs/uploads/");
    EXPECT_EQ(r.status, 202) << r.body;
    return r.Header("Docker-Upload-UUID");
  }

  // Stores `content` as a blob in one POST and returns its digest.
  std::string PutBlob(const std::string& content, const std::string& repo = "alice/app") const {
    // A whole-blob upload in one POST: the digest goes in the query and the content is the body. A
    // failed upload is recorded by EXPECT, so the digest is returned even then.
    std::string dg = Sha256Of(content);
    auto r = Call("POST", "/v2/" + repo + "/blobs/uploads/?digest=" + dg, content);
    EXPECT_EQ(r.status, 201) << r.body;
    return dg;
  }

 private:
  // The declaration order matters. tmp_ must precede data_ for the initializer, and srv_ comes
  // last so it is destroyed first.
  TempDir tmp_;
  std::string data_;
  std::shared_ptr<store::Store> store_;
  std::unique_ptr<ServerProcess> srv_;
};

// One registry shared by the tests of a suite; tests use their own
// repositories and blobs so they do not see each other.
class DistributionE2E : public ::testing::Test {
 protected:
  // The registry is created once for the suite and held through a raw static pointer. Tests
  // sharing it use distinct repository names and blob contents so they do not see each other's
  // data.
  static void SetUpTestSuite() { reg_ = new Registry(); }
  // Deleting the Registry stops its server and then releases the store and the temporary
  // directory. The pointer is reset so that no later suite reaches a freed object.
  static void TearDownTestSuite() {
    delete reg_;
    reg_ = nullptr;
  }
  // Tests get only a const reference, so they can use Call and the path helpers but cannot reach
  // the Registry's internals.
  static const Registry& reg() { return *reg_; }

  static Registry* reg_;
};
Registry* DistributionE2E::reg_ = nullptr;

// An upload id here is exactly 32 lowercase hex characters. For example, std::string(32, 'a')
// passes, while "NOT-AN-ID" or the same text in upper case fails.
bool IsUploadID(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ---------------------------------------------------------------- uploads

TEST_F(DistributionE2E, PostWithoutDigestOpensEmptySessionAndLeavesBodyUnread) {
  // A body is sent although the POST names no digest. The checks below show it was never written:
  // the reply body is empty and the upload file exists with no bytes.
  auto r = reg().Call("POST", "/v2/alice/up1/blobs/uploads/", std::string("ignored body"));
  ASSERT_EQ(r.status, 202) << r.body;
  std::string id = r.Header("Docker-Upload-UUID");
  EXPECT_TRUE(IsUploadID(id)) << id;
  EXPECT_EQ(r.Header("Location"), "/v2/alice/up1/blobs/uploads/" + id);
  // Range on an empty session reads "0-0" even though no byte is stored yet. After the 3-byte
  // PATCH below it reads "0-2", the inclusive index of the last byte.
  EXPECT_EQ(r.Header("Range"), "0-0");
  EXPECT_EQ(r.Header("Docker-Distribution-Api-Version"), "registry/2.0");
  EXPECT_EQ(r.body, "");
  // The "<missing>" fallback tells an absent upload file apart from an empty one; only the empty
  // file is accepted.
  EXPECT_EQ(ReadFileOr(reg().uploadFile(id), "<missing>"), "");

  // The first PATCH starts at byte 0.
  auto p = reg().Call("PATCH", "/v2/alice/up1/blobs/uploads/" + id, std::string("abc"));
  EXPECT_EQ(p.status, 202);
  EXPECT_EQ(p.Header("Range"), "0-2");
}

TEST_F(DistributionE2E, PostWithDigestAndZeroLengthOpensSessionThenEmptyPutStoresEmptyBlob) {
  std::string empty = Sha256Of("");
  // std::string() sends an empty body with a length of zero. With a digest present and nothing to
  // check, the POST still opens a session (202) instead of storing the blob.
  auto r = reg().Call("POST", "/v2/alice/up2/blobs/uploads/?digest=" + empty, std::string());
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.Header("Range"), "0-0");
  std::string id = r.Header("Docker-Upload-UUID");

  // A PUT with no body completes the empty session. The digest of the empty string must match the
  // zero bytes the session holds.
  auto put = reg().Call("PUT", "/v2/alice/up2/blobs/uploads/" + id + "?digest=" + empty);
  ASSERT_EQ(put.status, 201) << put.body;
  EXPECT_EQ(put.Header("Location"), "/v2/alice/up2/blobs/" + empty);
  EXPECT_EQ(put.Header("Docker-Content-Digest"), empty);
  // Completion removes the upload file.
  EXPECT_FALSE(Exists(reg().uploadFile(id)));

  auto get = reg().Call("GET", "/v2/alice/up2/blobs/" + empty);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.Header("Content-Length"), "0");
  EXPECT_EQ(get.body, "");
}

TEST_F(DistributionE2E, WholeBlobPostStoresBlobAndLeavesNoUpload) {
  // The same upload is run once with Content-Length and once with chunked coding. The two contents
  // differ in length by one byte, so the second run stores a new blob instead of finding the
  // first.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    std::string content = Pattern(100000 + (chunked ? 1 : 0), 11);
    std::string dg = Sha256Of(content);
    auto before = reg().uploads();
    auto r = reg().Call("POST", "/v2/alice/up3/blobs/uploads/?digest=" + dg, content, {}, "alice", chunked);
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.Header("Location"), "/v2/alice/up3/blobs/" + dg);
    EXPECT_EQ(r.Header("Docker-Content-Digest"), dg);
    // A POST that completes in one request answers with the blob's location and digest but with no
    // session id.
    EXPECT_FALSE(r.Has("Docker-Upload-UUID"));
    EXPECT_EQ(ReadFileOr(reg().blobFile(dg)), content);
    // Equal listings before and after show that the whole-blob POST used no upload file that
    // outlives it.
    EXPECT_EQ(reg().uploads(), before);
  }
}

TEST_F(DistributionE2E, WholeBlobPostFailuresRemoveTheirUpload) {
  std::string content = "twelve bytes";
  std::string wrong = Sha256Of("something else");
  auto before = reg().uploads();

  // The message has the form "digest mismatch: got <digest of the body>, expected <digest from the
  // query>". After the failure neither an upload nor a blob remains.
  auto mismatch = reg().Call("POST", "/v2/alice/up4/blobs/uploads/?digest=" + wrong, content);
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_EQ(ErrorCode(mismatch), "DIGEST_INVALID");
  EXPECT_EQ(ErrorMessage(mismatch), "digest mismatch: got " + Sha256Of(content) + ", expected " + wrong);
  EXPECT_EQ(reg().uploads(), before);
  EXPECT_FALSE(Exists(reg().blobFile(Sha256Of(content))));

  // "sha256:abc" is too short to be a digest. This is answered as 500 BLOB_UPLOAD_INVALID "invalid
  // name" rather than DIGEST_INVALID, and still leaves no upload behind.
  auto malformed = reg().Call("POST", "/v2/alice/up4/blobs/uploads/?digest=sha256:abc", content);
  EXPECT_EQ(malformed.status, 500);
  EXPECT_EQ(ErrorCode(malformed), "BLOB_UPLOAD_INVALID");
  EXPECT_EQ(ErrorMessage(malformed), "invalid name");
  EXPECT_EQ(reg().uploads(), before);
}

TEST_F(DistributionE2E, PatchAppendsAtTheEndWhateverContentRangeSays) {
  std::string id = reg().OpenSession("alice/up5");
  std::string url = "/v2/alice/up5/blobs/uploads/" + id;

  // One PATCH per step: its body, extra headers, whether it is sent chunked, and the Range
  // expected in the reply.
  struct Step {
    std::string chunk;
    std::vector<std::pair<std::string, std::string>> headers;
    bool chunked;
    std::string range;
  };
  // Traced: "" keeps 0 bytes (0-0); "abc" gives 3 bytes (0-2); "defg" gives 7 bytes (0-6) despite
  // claiming 100-103; "hij" gives 10 bytes (0-9) despite its stale 0-2. Content-Range is ignored
  // and every chunk is appended at the end.
  std::vector<Step> steps = {
      {"", {}, false, "0-0"},
      {"abc", {{"Content-Range", "0-2"}}, false, "0-2"},
      {"defg", {{"Content-Range", "100-103"}}, false, "0-6"},  // disagrees: appended all the same
      {"hij", {{"Content-Range", "0-2"}}, true, "0-9"},        // chunked coding, stale range
  };
  for (const auto& s : steps) {
    auto r = reg().Call("PATCH", url, s.chunk, s.headers, "alice", s.chunked);
    ASSERT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(r.Header("Range"), s.range);
    // Each PATCH reply repeats the session's own URL and id.
    EXPECT_EQ(r.Header("Location"), url);
    EXPECT_EQ(r.Header("Docker-Upload-UUID"), id);
  }
  EXPECT_EQ(ReadFileOr(reg().uploadFile(id)), "abcdefghij");

  // The digest of the ten bytes completes the session, proving that the stored bytes are exactly
  // the concatenation.
  auto put = reg().Call("PUT", url + "?digest=" + Sha256Of("abcdefghij"));
  EXPECT_EQ(put.status, 201) << put.body;
  EXPECT_EQ(ReadFileOr(reg().blobFile(Sha256Of("abcdefghij"))), "abcdefghij");
}

TEST_F(DistributionE2E, PutMismatchKeepsUploadWithItsFinalChunk) {
  std::string id = reg().OpenSession("alice/up6");
  std::string url = "/v2/alice/up6/blobs/uploads/" + id;
  ASSERT_EQ(reg().Call("PATCH", url, std::string("first-")).status, 202);

  std::string wrong = Sha256Of("nope");
  // The final chunk "last" is appended before the digest is compared. The 400 therefore reports
  // the digest of "first-last", and the upload keeps all ten bytes for a retry.
  auto bad = reg().Call("PUT", url + "?digest=" + wrong, std::string("last"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(ErrorCode(bad), "DIGEST_INVALID");
  EXPECT_EQ(ErrorMessage(bad), "digest mismatch: got " + Sha256Of("first-last") + ", expected " + wrong);
  EXPECT_EQ(ReadFileOr(reg().uploadFile(id), "<missing>"), "first-last");

  // A second PUT without a body and with the digest of everything completes it.
  auto good = reg().Call("PUT", url + "?digest=" + Sha256Of("first-last"));
  EXPECT_EQ(good.status, 201) << good.body;
  EXPECT_FALSE(Exists(reg().uploadFile(id)));

  // The upload is gone now.
  auto again = reg().Call("PUT", url + "?digest=" + Sha256Of("first-last"));
  // A completed session is gone: a PUT with the same id is now an unknown upload.
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(ErrorCode(again), "BLOB_UPLOAD_UNKNOWN");
  EXPECT_EQ(ErrorMessage(again), "upload not found");
}

TEST_F(DistributionE2E, PutWithChunkedFinalChunkAppendsBeforeTheCheck) {
  std::string id = reg().OpenSession("alice/up7");
  std::string content = Pattern(5000, 3);
  // A chunked final chunk is appended before the check, just like one sent with Content-Length.
  auto r = reg().Call("PUT", "/v2/alice/up7/blobs/uploads/" + id + "?digest=" + Sha256Of(content), content, {},
                      "alice", true);
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(ReadFileOr(reg().blobFile(Sha256Of(content))), content);
}

TEST_F(DistributionE2E, UploadStateTableFailures) {
  std::string live = reg().OpenSession("alice/up8");
  // A well-formed id that no session of this test opened.
  const std::string unknown(32, 'a');
  // A digest of valid form, used where a row must get past the digest check.
  const std::string good = Sha256Of("x");
  // Each row gives the expected status together with the exact error code and message.
  struct Case {
    std::string name, method, target;
    std::optional<std::string> body;
    int status;
    std::string code, message;
  };
  // The rows pin the order of checks. The repository name is checked before anything else. An
  // empty or absent digest is refused before the session is looked up. A malformed digest with no
  // body is 500 even for an unknown id, but with a body the unknown session is found first and the
  // answer is 404.
  std::vector<Case> cases = {
      {"put without digest, unknown id", "PUT", "/v2/alice/up8/blobs/uploads/" + unknown, std::nullopt, 400,
       "DIGEST_INVALID", "digest query parameter required"},
      {"put with empty digest", "PUT", "/v2/alice/up8/blobs/uploads/" + live + "?digest=", std::nullopt, 400,
       "DIGEST_INVALID", "digest query parameter required"},
      {"put with empty digest and a body, unknown id", "PUT", "/v2/alice/up8/blobs/uploads/" + unknown + "?digest=",
       std::string("data"), 400, "DIGEST_INVALID", "digest query parameter required"},
      {"put malformed digest, live id", "PUT", "/v2/alice/up8/blobs/uploads/" + live + "?digest=sha256:zz",
       std::nullopt, 500, "BLOB_UPLOAD_INVALID", "invalid name"},
      {"put malformed digest, unknown id", "PUT", "/v2/alice/up8/blobs/uploads/" + unknown + "?digest=sha256:zz",
       std::nullopt, 500, "BLOB_UPLOAD_INVALID", "invalid name"},
      {"put malformed digest with body, unknown id", "PUT",
       "/v2/alice/up8/blobs/uploads/" + unknown + "?digest=sha256:zz", std::string("data"), 404,
       "BLOB_UPLOAD_UNKNOWN", "upload not found"},
      {"put unknown id", "PUT", "/v2/alice/up8/blobs/uploads/" + unknown + "?digest=" + good, std::nullopt, 404,
       "BLOB_UPLOAD_UNKNOWN", "upload not found"},
      {"patch unknown id", "PATCH", "/v2/alice/up8/blobs/uploads/" + unknown, std::string("x"), 404,
       "BLOB_UPLOAD_UNKNOWN", "upload not found"},
      {"patch id of another form", "PATCH", "/v2/alice/up8/blobs/uploads/NOT-AN-ID", std::string("x"), 404,
       "BLOB_UPLOAD_UNKNOWN", "upload not found"},
      {"delete unknown id", "DELETE", "/v2/alice/up8/blobs/uploads/" + unknown, std::nullopt, 404,
       "BLOB_UPLOAD_UNKNOWN", "upload not found"},
      {"post with bad repository name", "POST", "/v2/alice/UP8/blobs/uploads/", std::nullopt, 400, "NAME_INVALID",
       "invalid repository name"},
      {"patch with bad repository name", "PATCH", "/v2/alice/UP8/blobs/uploads/" + live, std::string("x"), 400,
       "NAME_INVALID", "invalid repository name"},
      {"put with bad repository name", "PUT", "/v2/alice/UP8/blobs/uploads/" + live + "?digest=" + good,
       std::nullopt, 400, "NAME_INVALID", "invalid repository name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = reg().Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ErrorCode(r), c.code);
    EXPECT_EQ(ErrorMessage(r), c.message);
    // Every one of these failures carries a JSON error body and no Location header.
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_FALSE(r.Has("Location"));
  }
  // None of these touched the live upload, and none created a file for the unknown id.
  EXPECT_EQ(ReadFileOr(reg().uploadFile(live), "<missing>"), "");
  // No file was created for the unknown id.
  EXPECT_FALSE(Exists(reg().uploadFile(unknown)));

  // Abandoning a session answers 204 with an empty body and removes its file. A second DELETE of
  // the same id is 404.
  auto del = reg().Call("DELETE", "/v2/alice/up8/blobs/uploads/" + live);
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  EXPECT_FALSE(Exists(reg().uploadFile(live)));
  auto del2 = reg().Call("DELETE", "/v2/alice/up8/blobs/uploads/" + live);
  EXPECT_EQ(del2.status, 404);
}

TEST_F(DistributionE2E, PostsThatOpenAFreshEmptySession) {
  // A blob already stored in alice/up9, which the mount rows name.
  std::string existing = reg().PutBlob("mount me", "alice/up9");
  std::string live = reg().OpenSession("alice/up9");
  // Each row is a POST that must open a new, empty session.
  struct Case {
    std::string name, target;
    std::optional<std::string> body;
  } cases[] = {
      // A longer path below the upload start path is routed to it.
      {"path ending in an upload id", "/v2/alice/up9/blobs/uploads/" + live, std::nullopt},
      {"path ending in a made-up id", "/v2/alice/up9/blobs/uploads/" + std::string(32, 'b'), std::nullopt},
      // A cross-repository mount is not done: only "digest" is read.
      {"mount request", "/v2/alice/mnt/blobs/uploads/?mount=" + existing + "&from=alice/up9", std::nullopt},
      {"mount request with a body", "/v2/alice/mnt/blobs/uploads/?mount=" + existing + "&from=alice/up9",
       std::string("mount me")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = reg().Call("POST", c.target, c.body);
    ASSERT_EQ(r.status, 202) << r.body;
    std::string id = r.Header("Docker-Upload-UUID");
    EXPECT_TRUE(IsUploadID(id)) << id;
    EXPECT_NE(id, live);
    // The expected Location is built from the path before "/blobs/uploads/". For example, the
    // mount row gives "/v2/alice/mnt", so the new session's URL uses the repository named in the
    // request path.
    std::string repo = c.target.substr(0, c.target.find("/blobs/uploads/"));
    EXPECT_EQ(r.Header("Location"), repo + "/blobs/uploads/" + id);
    EXPECT_EQ(r.Header("Range"), "0-0");
    // No mount happens, so no digest header is returned even though the named blob exists.
    EXPECT_FALSE(r.Has("Docker-Content-Digest"));
    EXPECT_EQ(ReadFileOr(reg().uploadFile(id), "<missing>"), "");
  }
  // The session named in the path is untouched.
  EXPECT_EQ(ReadFileOr(reg().uploadFile(live), "<missing>"), "");
}

TEST_F(DistributionE2E, UploadContinuesThroughAnotherRepositoryURL) {
  // A session is not tied to the repository that opened it. A PATCH and a PUT through other
  // repositories' URLs continue it, and each reply's Location follows the request's own path.
  std::string id = reg().OpenSession("alice/one");
  auto p = reg().Call("PATCH", "/v2/alice/two/blobs/uploads/" + id, std::string("cross"));
  EXPECT_EQ(p.status, 202);
  EXPECT_EQ(p.Header("Location"), "/v2/alice/two/blobs/uploads/" + id);
  auto put = reg().Call("PUT", "/v2/alice/three/blobs/uploads/" + id + "?digest=" + Sha256Of("cross"));
  EXPECT_EQ(put.status, 201);
  EXPECT_EQ(put.Header("Location"), "/v2/alice/three/blobs/" + Sha256Of("cross"));

  // Abandoned through a path whose name breaks the name rule: no NAME_INVALID there.
  std::string id2 = reg().OpenSession("alice/one");
  // Abandoning a session does not check the repository name: an invalid name in the path still
  // gives 204, and the file is removed.
  auto del = reg().Call("DELETE", "/v2/alice/NOT_VALID/blobs/uploads/" + id2);
  EXPECT_EQ(del.status, 204) << del.body;
  EXPECT_FALSE(Exists(reg().uploadFile(id2)));
}

// ---------------------------------------------------------------- blobs

TEST_F(DistributionE2E, BlobHeadGetDelete) {
  std::string content = Pattern(300000, 5);
  // A 300000-byte blob, large enough that the reply takes many reads.
  std::string dg = reg().PutBlob(content, "alice/blobs1");

  auto head = reg().Call("HEAD", "/v2/alice/blobs1/blobs/" + dg);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(head.Header("Docker-Content-Digest"), dg);

  // Found through any repository the caller may read, even one whose name breaks the rule.
  for (const std::string repo : {"alice/blobs1", "bob/elsewhere", "alice/Not_Checked", "%2E%2E/%2E"}) {
    SCOPED_TRACE(repo);
    // A Range header for 10 bytes is sent, but the reply is a plain 200 with the whole blob and
    // its full length.
    auto get = reg().Call("GET", "/v2/" + repo + "/blobs/" + dg, std::nullopt, {{"Range", "bytes=0-9"}});
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.Header("Content-Length"), std::to_string(content.size()));
    EXPECT_EQ(get.Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(get.Header("Docker-Content-Digest"), dg);
    // Comparing with == keeps a 300 KB body out of the failure message.
    EXPECT_TRUE(get.body == content) << "body differs, " << get.body.size() << " bytes";
    auto h = reg().Call("HEAD", "/v2/" + repo + "/blobs/" + dg);
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.Header("Content-Length"), std::to_string(content.size()));
    EXPECT_EQ(h.Header("Docker-Content-Digest"), dg);
    // HEAD returns length and digest but, unlike GET, no Content-Type.
    EXPECT_FALSE(h.Has("Content-Type"));
  }

  // Removed through another repository of the caller's, here one whose name breaks the rule.
  auto del = reg().Call("DELETE", "/v2/alice/Other/blobs/" + dg);
  EXPECT_EQ(del.status, 202);
  EXPECT_EQ(del.body, "");
  auto gone = reg().Call("GET", "/v2/alice/blobs1/blobs/" + dg);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(ErrorCode(gone), "BLOB_UNKNOWN");
  EXPECT_EQ(ErrorMessage(gone), "blob not found");
  auto del2 = reg().Call("DELETE", "/v2/alice/blobs1/blobs/" + dg);
  EXPECT_EQ(del2.status, 404);
  EXPECT_EQ(ErrorCode(del2), "BLOB_UNKNOWN");
  // A HEAD for a missing blob is 404 with no body, so there is no error code to compare.
  auto head2 = reg().Call("HEAD", "/v2/alice/blobs1/blobs/" + dg);
  EXPECT_EQ(head2.status, 404);
  EXPECT_EQ(head2.body, "");
}

TEST_F(DistributionE2E, DeletingABlobThatAManifestNamesLeavesTheManifest) {
  // The blob is used as the config of a manifest pushed under tag v1.
  std::string cfg = reg().PutBlob("{\"named\":1}", "alice/blobs2");
  std::string body = ImageManifest(cfg);
  ASSERT_EQ(reg().Call("PUT", "/v2/alice/blobs2/manifests/v1", body).status, 201);

  // The caller owns the only manifest that names the blob, so the delete goes through: 202.
  auto del = reg().Call("DELETE", "/v2/alice/blobs2/blobs/" + cfg);
  EXPECT_EQ(del.status, 202) << del.body;
  EXPECT_EQ(del.body, "");
  for (const std::string method : {"GET", "HEAD"}) {
    auto r = reg().Call(method, "/v2/alice/blobs2/blobs/" + cfg);
    EXPECT_EQ(r.status, 404) << method;
    // Only GET has an error body to check; HEAD replies carry none.
    if (method == "GET") {
      EXPECT_EQ(ErrorCode(r), "BLOB_UNKNOWN");
    }
  }
  // The manifest naming it is not looked at and stays.
  auto m = reg().Call("GET", "/v2/alice/blobs2/manifests/v1");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.body, body);
}

// Blobs are shared by every owner: a blob that a manifest of another owner
// names, in any of the places garbage collection counts, is not deleted
// through one's own namespace, and stays readable. A blob named only by the
// caller's own manifests, or by none, goes as before.
TEST_F(DistributionE2E, BlobsThatAnotherOwnersManifestNamesAreNotDeleted) {
  // Each row describes how alice's manifest names the blob (nullptr means she pushes none),
  // whether bob also names it, and the status bob gets when he deletes it.
  struct Case {
    const char* name;
    std::function<std::string(const std::string& blob)> aliceManifest;  // "" for none
    bool bobNamesItToo;
    int want;
  };
  // Builds an index whose single child entry is `child`, so the blob is named as an index child.
  auto index = [](const std::string& child) {
    return R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" +
           child + R"(","size":2}]})";
  };
  // Every row in which alice names the blob is refused for bob (403), including the row where bob
  // names it too. The two rows where alice does not name it let bob delete it (202).
  const std::vector<Case> cases = {
      {"config of alice's image", [](const std::string& b) { return ImageManifest(b); }, false, 403},
      {"layer of alice's image",
       [](const std::string& b) {
         return R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
                Sha256Of("cfg") + R"(","size":3},"layers":[{"mediaType":"x","digest":")" + b + R"(","size":1}]})";
       },
       false, 403},
      {"subject of alice's manifest",
       [](const std::string& b) {
         return ImageManifest(Sha256Of("cfg"), R"(,"subject":{"mediaType":"x","digest":")" + b + R"(","size":1})");
       },
       false, 403},
      {"child of alice's index", index, false, 403},
      {"named by both owners", [](const std::string& b) { return ImageManifest(b); }, true, 403},
      {"named by bob's manifest only", nullptr, true, 202},
      {"named by no manifest", nullptr, false, 202},
  };
  // The config that the layer and subject rows name: image manifests are
  // accepted only with their blobs.
  ASSERT_EQ(reg().PutBlob("cfg", "alice/cfg"), Sha256Of("cfg"));
  // A counter giving each row its own repository, shared0 to shared6.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string repo = "shared" + std::to_string(n++);
    // The blob's content includes the repository name, so each row stores a distinct blob and no
    // row sees another's manifests.
    std::string blob = reg().PutBlob("{\"layer\":\"" + repo + "\"}", "alice/" + repo);
    std::string aliceBody = c.aliceManifest ? c.aliceManifest(blob) : "";
    if (!aliceBody.empty()) {
      // The Content-Type is chosen by looking for "image.index" in the body; only the index row's
      // body contains that text.
      std::string type = aliceBody.find("image.index") != std::string::npos ? kIndexType : kManifestType;
      auto put = reg().Call("PUT", "/v2/alice/" + repo + "/manifests/v1", aliceBody, {{"Content-Type", type}});
      ASSERT_EQ(put.status, 201) << put.body;
    }
    // bob names the blob as the config of his own image manifest in bob/<repo>.
    if (c.bobNamesItToo) {
      auto put = reg().Call("PUT", "/v2/bob/" + repo + "/manifests/v1", ImageManifest(blob),
                            {{"Content-Type", kManifestType}}, "bob");
      ASSERT_EQ(put.status, 201) << put.body;
    }
    // bob always deletes through his own namespace, never through alice's.
    auto del = reg().Call("DELETE", "/v2/bob/" + repo + "/blobs/" + blob, std::nullopt, {}, "bob");
    EXPECT_EQ(del.status, c.want) << del.body;
    // A refused delete leaves the blob file in place, and alice can still read it with matching
    // content.
    if (c.want == 403) {
      EXPECT_EQ(ErrorCode(del), "DENIED");
      EXPECT_THAT(ErrorMessage(del), HasSubstr("another owner"));
      EXPECT_TRUE(fs::exists(reg().blobFile(blob)));
      auto get = reg().Call("GET", "/v2/alice/" + repo + "/blobs/" + blob);
      EXPECT_EQ(get.status, 200);
      EXPECT_EQ(Sha256Of(get.body), blob);
    } else {
      EXPECT_EQ(del.body, "");
      EXPECT_FALSE(fs::exists(reg().blobFile(blob)));
    }
  }
  // The owner whose manifest names a blob deletes it through her own namespace.
  std::string mine = reg().PutBlob("{\"mine\":1}", "alice/own");
  auto own = reg().Call("PUT", "/v2/alice/own/manifests/v1", ImageManifest(mine), {{"Content-Type", kManifestType}});
  ASSERT_EQ(own.status, 201) << own.body;
  EXPECT_EQ(reg().Call("DELETE", "/v2/alice/own/blobs/" + mine).status, 202);
  // A missing blob is still 404, named or not.
  auto gone = reg().Call("DELETE", "/v2/bob/x/blobs/" + mine, std::nullopt, {}, "bob");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(ErrorCode(gone), "BLOB_UNKNOWN");
}

TEST_F(DistributionE2E, MalformedBlobDigests) {
  // 64 upper-case hex characters fail the digest format, which accepts lower case only.
  std::string upper = "sha256:" + std::string(64, 'A');
  auto get = reg().Call("GET", "/v2/alice/app/blobs/" + upper);
  EXPECT_EQ(get.status, 400);
  EXPECT_EQ(ErrorCode(get), "DIGEST_INVALID");
  EXPECT_EQ(ErrorMessage(get), "invalid name");
  auto head = reg().Call("HEAD", "/v2/alice/app/blobs/" + upper);
  // HEAD reports the same 400 without a body.
  EXPECT_EQ(head.status, 400);
  EXPECT_EQ(head.body, "");
  auto del = reg().Call("DELETE", "/v2/alice/app/blobs/" + upper);
  EXPECT_EQ(del.status, 400);
  EXPECT_EQ(ErrorCode(del), "DIGEST_INVALID");
}

// Only a malformed digest is the client's fault. A blob the store cannot
// open, lock or remove is the server's own failure, 500, on every blob route,
// so that a client retries instead of giving up on a good digest; a missing
// blob stays 404. Each case spoils the stored blob's place on disk and asks.
enum class Spoil { ShardIsAFile, BlobIsALoop, BlobIsADirectory, ShardIsClosed, Missing, Nothing };

// One case for the parameterized test below.
struct BlobFailureCase {
  const char* name;
  const char* method;
  Spoil spoil;
  int want;
  // `code` is empty for HEAD rows, because their replies have no body.
  const char* code;  // "" when the reply has no body to look at
  // Malformed rows spoil nothing and ask for 64 upper-case hex characters instead.
  bool malformed = false;  // asks for a malformed digest instead of the stored blob's
};

// Named by its case in test listings.
void PrintTo(const BlobFailureCase& c, std::ostream* os) { *os << c.name; }

// The failure rows all expect 500. Missing expects 404, and the malformed digest expects 400
// (DIGEST_INVALID where a body exists).
const BlobFailureCase kBlobFailureCases[] = {
    {"HeadShardIsAFile", "HEAD", Spoil::ShardIsAFile, 500, ""},
    {"GetShardIsAFile", "GET", Spoil::ShardIsAFile, 500, "UNSUPPORTED"},
    {"DeleteShardIsAFile", "DELETE", Spoil::ShardIsAFile, 500, "UNSUPPORTED"},
    {"HeadBlobIsALinkToItself", "HEAD", Spoil::BlobIsALoop, 500, ""},
    {"GetBlobIsALinkToItself", "GET", Spoil::BlobIsALoop, 500, "UNSUPPORTED"},
    {"DeleteBlobIsADirectory", "DELETE", Spoil::BlobIsADirectory, 500, "UNSUPPORTED"},
    {"HeadShardNotSearchable", "HEAD", Spoil::ShardIsClosed, 500, ""},
    {"DeleteShardNotSearchable", "DELETE", Spoil::ShardIsClosed, 500, "UNSUPPORTED"},
    {"HeadMissing", "HEAD", Spoil::Missing, 404, ""},
    {"DeleteMissing", "DELETE", Spoil::Missing, 404, "BLOB_UNKNOWN"},
    {"HeadMalformedDigest", "HEAD", Spoil::Nothing, 400, "", true},
    {"DeleteMalformedDigest", "DELETE", Spoil::Nothing, 400, "DIGEST_INVALID", true},
};

class BlobStoreFailuresAreServerErrors : public ::testing::TestWithParam<BlobFailureCase> {};

TEST_P(BlobStoreFailuresAreServerErrors, Answer) {
  const BlobFailureCase& c = GetParam();
  // For root, a directory with no permission bits is still searchable, so that row would not fail
  // as intended.
  if (c.spoil == Spoil::ShardIsClosed && ::geteuid() == 0) {
    GTEST_SKIP() << "root searches a directory whatever its mode";
  }
  // Each case gets its own registry, because spoiling the blob store's directories would disturb
  // the shared suite.
  Registry reg;
  const std::string content = "a blob whose place on disk goes wrong";
  const std::string dg = Sha256Of(content);
  const std::string blob = reg.blobFile(dg);
  const std::string shard = fs::path(blob).parent_path().string();
  // The blob is stored first, then its place on disk is spoiled according to the case.
  ASSERT_EQ(reg.PutBlob(content), dg);
  switch (c.spoil) {
    case Spoil::ShardIsAFile:
      // The shard directory is replaced by a regular file of the same name, so any path below it
      // fails.
      fs::remove_all(shard);
      WriteFile(shard, "not a directory");
      break;
    case Spoil::BlobIsALoop:
      fs::remove(blob);
      // The link's target is its own file name, relative to the shard, so it resolves to itself
      // and opening it fails with a loop error.
      fs::create_symlink(fs::path(blob).filename(), blob);
      break;
    case Spoil::BlobIsADirectory:
      fs::remove(blob);
      // A directory stands where the blob file was, so deleting it fails.
      fs::create_directory(blob);
      break;
    case Spoil::ShardIsClosed:
      // Clearing every mode bit of the shard makes it impossible to search, so the blob cannot be
      // stat'ed or opened.
      fs::permissions(shard, fs::perms::none);
      break;
    case Spoil::Missing:
      fs::remove(blob);
      break;
    case Spoil::Nothing:
      break;
  }
  // Malformed rows ask for 64 upper-case hex characters; all other rows ask for the stored blob's
  // digest.
  const std::string digest = c.malformed ? "sha256:" + std::string(64, 'A') : dg;
  auto r = reg.Call(c.method, "/v2/alice/app/blobs/" + digest);
  // The temporary directory must be removable again.
  std::error_code ec;
  // The shard's owner bits are restored before any check, so that the directory can be removed
  // afterwards. The error_code overload keeps this call from throwing when restoring fails.
  fs::permissions(shard, fs::perms::owner_all, fs::perm_options::replace, ec);
  EXPECT_EQ(r.status, c.want) << r.body;
  // Only rows with a nonempty code have a body to compare.
  if (*c.code) {
    EXPECT_EQ(ErrorCode(r), c.code) << r.body;
  }
  // After every spoiled case the server must still be running.
  EXPECT_TRUE(reg.server().running());
}

// Each instance is named after its case's `name` field, such as
// DistributionFresh/BlobStoreFailuresAreServerErrors.Answer/HeadMissing.
INSTANTIATE_TEST_SUITE_P(DistributionFresh, BlobStoreFailuresAreServerErrors, ::testing::ValuesIn(kBlobFailureCases),
                         [](const ::testing::TestParamInfo<BlobFailureCase>& info) { return std::string(info.param.name); });

// Sets a file's modification time an hour and a half into the past.
void Backdate(const std::string& path) {
  // Both the access time and the modification time are set to now minus 5400 seconds, which is 90
  // minutes.
  struct timeval tv[2];
  ::gettimeofday(&tv[0], nullptr);
  tv[0].tv_sec -= 5400;
  tv[1] = tv[0];
  // ASSERT inside a void helper returns only from this helper; the calling test continues.
  ASSERT_EQ(::utimes(path.c_str(), tv), 0) << path;
}

ino_t Inode(const std::string& path) {
  struct stat sb;
  // Returns 0 when the file cannot be stat'ed.
  if (::stat(path.c_str(), &sb) != 0) return 0;
  return sb.st_ino;
}

time_t MTime(const std::string& path) {
  struct stat sb;
  // Returns 0 when the file cannot be stat'ed, which a test's time bound then fails.
  if (::stat(path.c_str(), &sb) != 0) return 0;
  return sb.st_mtime;
}

TEST_F(DistributionE2E, PresenceCheckAndRepeatedCompletionRefreshBlobTime) {
  std::string content = "an existing blob a push relies on";
  std::string dg = reg().PutBlob(content, "alice/gc");
  std::string file = reg().blobFile(dg);
  time_t now = ::time(nullptr);

  Backdate(file);
  // The backdated time is more than an hour old, so the refresh checked below cannot come from the
  // upload itself.
  ASSERT_LT(MTime(file), now - 3600);
  // A presence check by HEAD sets the file's time back to within the last minute.
  EXPECT_EQ(reg().Call("HEAD", "/v2/alice/gc/blobs/" + dg).status, 200);
  EXPECT_GE(MTime(file), now - 60);

  // Completing another upload with the same digest keeps the stored blob
  // file, refreshes its time and removes the upload.
  Backdate(file);
  // An unchanged inode shows that the second completion kept the existing file instead of
  // replacing it with a new one.
  ino_t oldInode = Inode(file);
  std::string id = reg().OpenSession("alice/gc");
  auto put = reg().Call("PUT", "/v2/alice/gc/blobs/uploads/" + id + "?digest=" + dg, content);
  EXPECT_EQ(put.status, 201);
  EXPECT_EQ(put.Header("Location"), "/v2/alice/gc/blobs/" + dg);
  EXPECT_EQ(Inode(file), oldInode);
  EXPECT_FALSE(Exists(reg().uploadFile(id)));
  EXPECT_GE(MTime(file), now - 60);
  EXPECT_EQ(ReadFileOr(file), content);
}

// ---------------------------------------------------------------- manifests

TEST_F(DistributionE2E, ManifestPushFetchAndMediaTypes) {
  // The config blob "{}" is 2 bytes, matching the size field that ImageManifest writes.
  std::string cfg = reg().PutBlob("{}", "alice/m1");
  std::string body = ImageManifest(cfg);
  std::string dg = Sha256Of(body);

  // By tag, without Content-Type: stored under the default type; Location names the digest.
  auto put = reg().Call("PUT", "/v2/alice/m1/manifests/v1", body);
  ASSERT_EQ(put.status, 201) << put.body;
  EXPECT_EQ(put.Header("Location"), "/v2/alice/m1/manifests/" + dg);
  EXPECT_EQ(put.Header("Docker-Content-Digest"), dg);
  EXPECT_FALSE(put.Has("OCI-Subject"));
  EXPECT_EQ(put.body, "");

  // Fetching by tag and fetching by digest must give identical replies.
  for (const std::string& ref : std::vector<std::string>{"v1", dg}) {
    SCOPED_TRACE(ref);
    // "Accept" naming only other types changes nothing.
    auto get = reg().Call("GET", "/v2/alice/m1/manifests/" + ref, std::nullopt,
                          {{"Accept", "application/vnd.docker.distribution.manifest.v2+json"}});
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.Header("Content-Type"), kManifestType);
    EXPECT_EQ(get.Header("Docker-Content-Digest"), dg);
    EXPECT_EQ(get.Header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(get.body, body);

    auto head = reg().Call("HEAD", "/v2/alice/m1/manifests/" + ref);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("Content-Type"), kManifestType);
    EXPECT_EQ(head.Header("Docker-Content-Digest"), dg);
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(head.body, "");
  }

  // An index pushed with its type is served with that type; a type with
  // parameters is kept exactly.
  struct TypeCase {
    // The type sent on push and the type expected back on GET.
    std::string sent, served;
  } types[] = {{kIndexType, kIndexType}, {"application/vnd.custom+json; charset=utf-8", "application/vnd.custom+json; charset=utf-8"}};
  // `i` is incremented inside the body before the tag is built. The first row pushes body n:0 as
  // typed1, and the second pushes body n:1 as typed2.
  int i = 0;
  for (const auto& t : types) {
    std::string b = R"({"schemaVersion":2,"n":)" + std::to_string(i++) + "}";
    auto p = reg().Call("PUT", "/v2/alice/m1/manifests/typed" + std::to_string(i), b, {{"Content-Type", t.sent}});
    ASSERT_EQ(p.status, 201);
    auto g = reg().Call("GET", "/v2/alice/m1/manifests/typed" + std::to_string(i));
    EXPECT_EQ(g.Header("Content-Type"), t.served);
    EXPECT_EQ(g.body, b);
  }

  // A body that is not JSON is stored and served byte for byte.
  std::string junk = std::string("not json \x01\x02<&>", 15);
  auto pj = reg().Call("PUT", "/v2/alice/m1/manifests/junk", junk, {{"Content-Type", kArtifactType}});
  EXPECT_EQ(pj.status, 201);
  // A body pushed under a tag is fetched here by its digest.
  EXPECT_EQ(reg().Call("GET", "/v2/alice/m1/manifests/" + Sha256Of(junk)).body, junk);

  // A push by digest is stored under the body's own digest.
  std::string other = R"({"other":true})";
  // The digest in the path (64 zeros) is not compared with the body. The manifest is stored and
  // located under Sha256Of(other).
  auto pd = reg().Call("PUT", "/v2/alice/m1/manifests/sha256:" + std::string(64, '0'), other, {{"Content-Type", kArtifactType}});
  EXPECT_EQ(pd.status, 201);
  EXPECT_EQ(pd.Header("Docker-Content-Digest"), Sha256Of(other));
  EXPECT_EQ(pd.Header("Location"), "/v2/alice/m1/manifests/" + Sha256Of(other));
}

// Stored content keeps the media type it was pushed with, and no reply lets a
// browser sniff another: every reply, from every layer, says "nosniff".
// A manifest is sent from its file: a fetch that runs while the manifest is
// deleted and pushed again gets the whole manifest under its digest and
// length, or 404, never a part of it or a length that is not the body's.
TEST_F(DistributionE2E, FetchesDuringDeletionsAndPushesGetTheWholeManifest) {
  // An index of some MiB (its children are not looked up): the reply takes
  // many writes, so a deletion can land while it goes out.
  std::string body = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[)";
  // There are 20000 child descriptors. Each digest is the index i written as 64 zero-padded hex
  // digits, so the body runs to several MiB.
  for (int i = 0; i < 20000; ++i) {
    body += (i ? "," : "") + fmt::format(R"({{"mediaType":"{}","digest":"sha256:{:064x}","size":{}}})",
                                         kManifestType, i, 1000 + i);
  }
  body += "]}";
  const std::string dg = Sha256Of(body);
  const std::vector<std::pair<std::string, std::string>> type = {{"Content-Type", kIndexType}};
  // The index is pushed once before the churn thread starts, so the fetches below have something
  // to find.
  ASSERT_EQ(reg().Call("PUT", "/v2/alice/whole/manifests/v1", body, type).status, 201);

  // The number of delete-and-push pairs the churn thread performs.
  constexpr int kRounds = 40;
  std::atomic<bool> done{false};
  // Each round deletes the manifest by digest and pushes it again by tag, so the manifest's file
  // disappears and reappears while fetches run. `done` stops the fetch loop once the rounds are
  // over.
  std::thread churn([&] {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_EQ(reg().Call("DELETE", "/v2/alice/whole/manifests/" + dg).status, 202);
      EXPECT_EQ(reg().Call("PUT", "/v2/alice/whole/manifests/v1", body, type).status, 201);
    }
    done = true;
  });
  int whole = 0, missing = 0;
  // Bounded: the churn ends after its rounds, and at most this many fetches go.
  for (int i = 0; i < 4000 && !done; ++i) {
    for (const std::string method : {"GET", "HEAD"}) {
      // Odd rounds ask by digest and even rounds by tag, so both lookups race the churn.
      auto r = reg().Call(method, "/v2/alice/whole/manifests/" + (i % 2 ? dg : std::string("v1")));
      // 404 is allowed: it means the fetch landed between a delete and the next push.
      if (r.status == 404) {
        ++missing;
        continue;
      }
      ASSERT_EQ(r.status, 200) << method << " " << r.body.substr(0, 200);
      EXPECT_EQ(r.Header("Docker-Content-Digest"), dg);
      EXPECT_EQ(r.Header("Content-Type"), kIndexType);
      // Once a reply is 200, its length must be the full body's length. ASSERT stops the test at
      // the first partial reply.
      ASSERT_EQ(r.Header("Content-Length"), std::to_string(body.size()));
      if (method == "GET") {
        ASSERT_EQ(r.body.size(), body.size());
        // The received bytes must hash to the manifest's digest, so a reply mixing two pushes or
        // cut short fails.
        ASSERT_EQ(Sha256Of(r.body), dg);
        ++whole;
      }
    }
  }
  churn.join();
  EXPECT_GT(whole, 0);
  // The count of whole and missing fetches is printed to show how often the race was hit.
  std::cout << "whole " << whole << ", not found " << missing << "\n";
}

TEST_F(DistributionE2E, EveryReplyForbidsContentSniffing) {
  std::string cfg = reg().PutBlob("{}", "alice/sniff");
  // A manifest body containing markup, pushed with a text/html type.
  std::string html = R"({"schemaVersion":2,"x":"<script>alert(1)</script>"})";
  ASSERT_EQ(reg().Call("PUT", "/v2/alice/sniff/manifests/page", html, {{"Content-Type", "text/html"}}).status, 201);

  auto manifest = reg().Call("GET", "/v2/alice/sniff/manifests/page");
  ASSERT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.Header("Content-Type"), "text/html");  // the pusher's type is kept
  EXPECT_EQ(manifest.body, html);

  // Each reply is taken when the array is built. `status` 0 means the status is not compared, used
  // only for the unauthenticated management call.
  struct Case {
    std::string what;
    HttpReply reply;
    int status;
  } cases[] = {
      {"manifest GET", manifest, 200},
      {"manifest HEAD", reg().Call("HEAD", "/v2/alice/sniff/manifests/page"), 200},
      {"blob GET", reg().Call("GET", "/v2/alice/sniff/blobs/" + cfg), 200},
      {"blob HEAD", reg().Call("HEAD", "/v2/alice/sniff/blobs/" + cfg), 200},
      {"manifest PUT", reg().Call("PUT", "/v2/alice/sniff/manifests/v1", ImageManifest(cfg)), 201},
      {"error envelope", reg().Call("GET", "/v2/alice/sniff/manifests/missing"), 404},
      {"refused caller", reg().Call("GET", "/v2/alice/sniff/manifests/page", std::nullopt, {}, ""), 401},
      {"router 404", reg().Call("GET", "/nowhere"), 404},
      {"router 405", reg().Call("DELETE", "/v2/_catalog"), 405},
      {"router 301", reg().Call("GET", "/v2/alice/../alice/sniff/tags/list"), 301},
      {"health", reg().Call("GET", "/_mgmt/health", std::nullopt, {}, ""), 200},
      {"token endpoint", reg().Call("GET", "/token", std::nullopt, {}, ""), 501},
      {"management API", reg().Call("GET", "/_mgmt/owners", std::nullopt, {}, ""), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.status != 0) {
      EXPECT_EQ(c.reply.status, c.status);
    }
    // Headers returns every value of the header, so exactly one "nosniff" is required, not one
    // among several.
    EXPECT_EQ(c.reply.Headers("X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
  }

  // Requests the HTTP layer refuses before any handler runs.
  for (std::string raw : {std::string("GET /v2/ HTTP/1.1\r\n\r\n"),  // no Host
                          std::string("GET /v2/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n")}) {
    // These raw requests are refused by the HTTP layer, one for a missing Host and one for an
    // unsupported transfer coding. Even these 400 replies carry the header.
    std::string out = RawExchange(reg().port(), raw);
    EXPECT_THAT(out, HasSubstr("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_THAT(out, HasSubstr("\r\nX-Content-Type-Options: nosniff\r\n"));
  }
}

TEST_F(DistributionE2E, ManifestFailures) {
  std::string body = R"({"schemaVersion":2})";
  // An upper-case tag fails the name rule (400 NAME_INVALID), yet the body is stored untagged, as
  // the next checks show.
  auto bad = reg().Call("PUT", "/v2/alice/m2/manifests/Bad-Tag", body, {{"Content-Type", kArtifactType}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(ErrorCode(bad), "NAME_INVALID");
  EXPECT_EQ(ErrorMessage(bad), "invalid name");
  // Stored untagged all the same.
  EXPECT_EQ(reg().Call("GET", "/v2/alice/m2/manifests/" + Sha256Of(body)).status, 200);
  auto tags = reg().Call("GET", "/v2/alice/m2/tags/list");
  // The tag list is JSON followed by a newline, and here it has no tags.
  EXPECT_EQ(tags.body, "{\"name\":\"alice/m2\",\"tags\":[]}\n");

  // An invalid reference on GET is 500 UNSUPPORTED, while the same kind of reference on PUT was
  // 400 NAME_INVALID. Unknown tags and unknown digests are 404 for both GET and DELETE.
  struct Case {
    std::string method, ref;
    int status;
    std::string code, message;
  } cases[] = {
      {"GET", "Upper", 500, "UNSUPPORTED", "invalid name"},
      {"GET", "never-pushed", 404, "MANIFEST_UNKNOWN", "manifest not found"},
      {"GET", "sha256:" + std::string(64, 'e'), 404, "MANIFEST_UNKNOWN", "manifest not found"},
      {"DELETE", "never-pushed", 404, "MANIFEST_UNKNOWN", "manifest not found"},
      {"DELETE", "sha256:" + std::string(64, 'e'), 404, "MANIFEST_UNKNOWN", "manifest not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.ref);
    auto r = reg().Call(c.method, "/v2/alice/m2/manifests/" + c.ref);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(ErrorCode(r), c.code);
    EXPECT_EQ(ErrorMessage(r), c.message);
    // No failing manifest reply carries a digest header.
    EXPECT_FALSE(r.Has("Docker-Content-Digest"));
  }
  auto head = reg().Call("HEAD", "/v2/alice/m2/manifests/never-pushed");
  // A HEAD miss is 404 with an empty body.
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.body, "");

}

TEST_F(DistributionE2E, RepositoryNamesBreakingTheRuleAreRefusedBeforeTheStore) {
  // A manifest in alice/m4 that the refused requests below must not reach.
  std::string body = R"({"schemaVersion":2,"m4":true})";
  ASSERT_EQ(reg().Call("PUT", "/v2/alice/m4/manifests/v1", body, {{"Content-Type", kArtifactType}}).status, 201);
  const std::string subject = Sha256Of(body);
  // A snapshot of the repositories tree, which must be identical after every refused request.
  auto before = ListTree(reg().data() + "/repos");

  // Upper case in the caller's own namespace, and the names "." and ".."
  // (which the name rule admits but which would leave the repository). An
  // owner ".." is not the caller's namespace: only reads pass its guard.
  struct Repo {
    // `own` is true for paths in alice's namespace; only those also receive the write routes.
    std::string path;
    bool own;
  } repos[] = {{"alice/Mixed", true}, {"alice/%2E", true}, {"alice/%2E%2E", true}, {"%2E%2E/m4", false}};
  struct Route {
    std::string method, suffix;
    // Write routes are sent only to alice's own paths, because an owner ".." is refused by the
    // namespace guard before the name check.
    bool write;
  } routes[] = {
      {"GET", "/tags/list", false},
      {"GET", "/manifests/v1", false},
      {"HEAD", "/manifests/v1", false},
      {"PUT", "/manifests/v1", true},
      {"DELETE", "/manifests/v1", true},
      {"DELETE", "/manifests/" + subject, true},
      {"GET", "/referrers/" + subject, false},
  };
  for (const auto& repo : repos) {
    for (const auto& rt : routes) {
      // Skips writes to another namespace, where the refusal would be 403 instead of the 400 this
      // loop expects.
      if (rt.write && !repo.own) continue;
      SCOPED_TRACE(rt.method + " " + repo.path + rt.suffix);
      auto r = reg().Call(rt.method, "/v2/" + repo.path + rt.suffix,
                          rt.method == "PUT" ? std::optional(body) : std::nullopt);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      EXPECT_FALSE(r.Has("Docker-Content-Digest"));
      // HEAD replies carry the 400 with no body, so the code and message are compared only for the
      // other methods.
      if (rt.method == "HEAD") {
        EXPECT_EQ(r.body, "");
      } else {
        EXPECT_EQ(ErrorCode(r), "NAME_INVALID");
        EXPECT_EQ(ErrorMessage(r), "invalid repository name");
      }
    }
  }
  // Nothing below repos changed, and alice/m4's manifest is still served.
  EXPECT_EQ(ListTree(reg().data() + "/repos"), before);
  EXPECT_EQ(reg().Call("GET", "/v2/alice/m4/manifests/v1").body, body);
}

TEST_F(DistributionE2E, ManifestDeleteByTagAndByDigest) {
  std::string body = R"({"schemaVersion":2,"delete":"me"})";
  std::string dg = Sha256Of(body);
  // The same body is pushed under two tags, so one digest has two tags.
  ASSERT_EQ(reg().Call("PUT", "/v2/alice/m3/manifests/keep", body, {{"Content-Type", kArtifactType}}).status, 201);
  ASSERT_EQ(reg().Call("PUT", "/v2/alice/m3/manifests/drop", body, {{"Content-Type", kArtifactType}}).status, 201);

  // Deleting by tag removes only that tag. The manifest stays reachable by digest, and a second
  // delete of the tag is 404.
  auto delTag = reg().Call("DELETE", "/v2/alice/m3/manifests/drop");
  EXPECT_EQ(delTag.status, 202);
  EXPECT_EQ(delTag.body, "");
  EXPECT_EQ(reg().Call("GET", "/v2/alice/m3/manifests/" + dg).status, 200);
  EXPECT_EQ(reg().Call("GET", "/v2/alice/m3/manifests/drop").status, 404);
  EXPECT_EQ(reg().Call("DELETE", "/v2/alice/m3/manifests/drop").status, 404);

  // Deleting by digest removes the manifest itself. The remaining tag "keep" then fails with
  // MANIFEST_UNKNOWN, yet it is still listed in tags/list, as the next check expects.
  EXPECT_EQ(reg().Call("DELETE", "/v2/alice/m3/manifests/" + dg).status, 202);
  auto viaTag = reg().Call("GET", "/v2/alice/m3/manifests/keep");
  EXPECT_EQ(viaTag.status, 404);
  EXPECT_EQ(ErrorCode(viaTag), "MANIFEST_UNKNOWN");
  EXPECT_EQ(reg().Call("GET", "/v2/alice/m3/tags/list").body, "{\"name\":\"alice/m3\",\"tags\":[\"keep\"]}\n");
}

// Tags that look like temporary files are tags like any other: pushed,
// fetched and listed. The store's own temporary files carry a character no
// name may hold, so one lying beside the tags stays out of the list.
TEST_F(DistributionE2E, TagsNamedLikeTemporaryFilesAreListed) {
  std::string body = R"({"schemaVersion":2,"tagged":"like a temporary file"})";
  std::string dg = Sha256Of(body);
  // Tag names that begin like temporary files but are valid tags.
  const std::vector<std::string> tags = {".tmp-", ".tmp-1234", ".tmp-x", "v1"};
  for (const auto& t : tags) {
    auto put = reg().Call("PUT", "/v2/alice/m5/manifests/" + t, body, {{"Content-Type", kArtifactType}});
    ASSERT_EQ(put.status, 201) << t << ": " << put.body;
    auto get = reg().Call("GET", "/v2/alice/m5/manifests/" + t);
    EXPECT_EQ(get.status, 200) << t;
    EXPECT_EQ(get.Header("Docker-Content-Digest"), dg) << t;
    EXPECT_EQ(get.body, body) << t;
  }
  // A file beside the tags holding the digest, named with a character that no tag may contain.
  WriteFile(reg().data() + "/repos/alice/m5/tags/.tmp+99", dg);  // a tag write under way
  // The list is in byte order, and the file written above is absent from it.
  EXPECT_EQ(reg().Call("GET", "/v2/alice/m5/tags/list").body,
            "{\"name\":\"alice/m5\",\"tags\":[\".tmp-\",\".tmp-1234\",\".tmp-x\",\"v1\"]}\n");
}

TEST_F(DistributionE2E, ManifestSizeLimit) {
  // The limit is 16 MiB, which is 16777216 bytes; a manifest of exactly that size is accepted.
  constexpr size_t kLimit = 16 * 1024 * 1024;
  std::string exact = Pattern(kLimit, 21);
  auto ok = reg().Call("PUT", "/v2/alice/big/manifests/exact", exact, {{"Content-Type", kArtifactType}});
  ASSERT_EQ(ok.status, 201) << ok.body;
  // The stored manifest lives at repos/<repository>/manifests/<hex digest without the sha256:
  // prefix>.
  EXPECT_EQ(ReadFileOr(reg().data() + "/repos/alice/big/manifests/" + Sha256Of(exact).substr(7)), exact);

  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    // One byte over the limit, sent with each coding and using a different pattern for each.
    std::string over = Pattern(kLimit + 1, chunked ? 23 : 22);
    auto before = ListTree(reg().data());
    auto r = reg().Call("PUT", "/v2/alice/big/manifests/over", over, {{"Content-Type", kArtifactType}}, "alice", chunked);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(ErrorCode(r), "MANIFEST_INVALID");
    // A refused oversized push writes nothing anywhere in the data directory, not even an untagged
    // copy.
    EXPECT_EQ(ListTree(reg().data()), before);
    EXPECT_EQ(reg().Call("GET", "/v2/alice/big/manifests/over").status, 404);
  }
}

TEST_F(DistributionE2E, ReferrersIndex) {
  std::string subjectBody = R"({"schemaVersion":2,"subject":"me"})";
  std::string subject = Sha256Of(subjectBody);
  ASSERT_EQ(reg().Call("PUT", "/v2/alice/refs/manifests/base", subjectBody, {{"Content-Type", kArtifactType}}).status, 201);

  // Nothing refers to it yet: the 88-byte empty index, no final newline, with or without filter.
  const std::string empty = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[]})";
  // The 88 bytes are pinned so that the Content-Length check below means something.
  ASSERT_EQ(empty.size(), 88u);
  // The reply is the same with and without a filter. Only the OCI-Filters-Applied header differs,
  // being present exactly when a query is given.
  for (const std::string q : {"", "?artifactType=application/x-none"}) {
    auto r = reg().Call("GET", "/v2/alice/refs/referrers/" + subject + q);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), kIndexType);
    EXPECT_EQ(r.Header("Content-Length"), "88");
    EXPECT_EQ(r.body, empty);
    EXPECT_EQ(r.Has("OCI-Filters-Applied"), !q.empty());
  }

  // Two referrers with different artifact types.
  const std::string cfg = reg().PutBlob("referrer config");
  // A referrer with an artifactType field and annotations whose keys are out of order and whose
  // value contains < and >.
  std::string sig = R"({"schemaVersion":2,"artifactType":"application/x-sig","config":{"digest":")" + cfg +
                    R"("},"layers":[],"subject":{"digest":")" + subject + R"("},"annotations":{"b":"2","a":"<1>"}})";
  // A referrer without artifactType; the expected descriptor below takes its artifact type from
  // the config's mediaType.
  std::string sbom = R"({"schemaVersion":2,"config":{"mediaType":"application/x-sbom","digest":")" + cfg +
                     R"("},"layers":[],"subject":{"digest":")" + subject + R"("}})";
  for (const auto& b : {sig, sbom}) {
    auto r = reg().Call("PUT", "/v2/alice/refs/manifests/" + Sha256Of(b), b, {{"Content-Type", kManifestType}});
    ASSERT_EQ(r.status, 201);
    // Each push of a manifest with a subject reports that subject in OCI-Subject.
    EXPECT_EQ(r.Header("OCI-Subject"), subject);
  }

  auto sigDesc = R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" + Sha256Of(sig) +
                 R"(","size":)" + std::to_string(sig.size()) +
                 R"(,"artifactType":"application/x-sig","annotations":{"a":"\u003c1\u003e","b":"2"}})";
  // The sbom descriptor has no annotations member, because its manifest has none.
  auto sbomDesc = R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" + Sha256Of(sbom) +
                  R"(","size":)" + std::to_string(sbom.size()) + R"(,"artifactType":"application/x-sbom"})";
  std::string prefix = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[)";
  // Descriptors are ordered by ascending digest string, so the expected order depends on which of
  // the two digests sorts first.
  std::string both = Sha256Of(sig) < Sha256Of(sbom) ? sigDesc + "," + sbomDesc : sbomDesc + "," + sigDesc;

  auto all = reg().Call("GET", "/v2/alice/refs/referrers/" + subject);
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.body, prefix + both + "]}");
  EXPECT_EQ(all.Header("Content-Length"), std::to_string(all.body.size()));
  EXPECT_FALSE(all.Has("OCI-Filters-Applied"));

  // With the filter only the sig referrer remains, and OCI-Filters-Applied names "artifactType".
  auto filtered = reg().Call("GET", "/v2/alice/refs/referrers/" + subject + "?artifactType=application/x-sig");
  EXPECT_EQ(filtered.status, 200);
  EXPECT_EQ(filtered.body, prefix + sigDesc + "]}");
  EXPECT_EQ(filtered.Header("OCI-Filters-Applied"), "artifactType");

  // Another repository does not see these referrers.
  EXPECT_EQ(reg().Call("GET", "/v2/alice/elsewhere/referrers/" + subject).body, empty);

  // A short digest on the referrers route is 400 DIGEST_INVALID with the message "invalid digest".
  auto bad = reg().Call("GET", "/v2/alice/refs/referrers/sha256:abc");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(ErrorCode(bad), "DIGEST_INVALID");
  EXPECT_EQ(ErrorMessage(bad), "invalid digest");
}

// An index past what a reply keeps in memory (its referrer holds some
// 300 KiB of annotations) goes out from its file: whole, with its length,
// exactly as the records decoded and encoded as one index give it.
TEST_F(DistributionE2E, ReferrersIndexLargerThanAReplyHeldInMemory) {
  const std::string subjectBody = R"({"schemaVersion":2,"subject":"large"})";
  const std::string subject = Sha256Of(subjectBody);
  ASSERT_EQ(reg().Call("PUT", "/v2/alice/bigrefs/manifests/base", subjectBody, {{"Content-Type", kArtifactType}}).status,
            201);
  const std::string cfg = reg().PutBlob("large referrer config");
  // Keys in descending order, with text that needs escapes and multi-byte
  // characters.
  constexpr int kAnnotations = 3000;
  // Builds 3000 annotations with keys from k2999 down to k0. Every value has the same 80-'v' tail
  // and a fixed multi-byte run.
  std::string annotations;
  for (int i = kAnnotations - 1; i >= 0; --i) {
    annotations += "\"org.example.k" + std::to_string(i) + "\":\"<\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80>" +
                   std::string(80, 'v') + "\"" + (i ? "," : "");
  }
  // The large referrer takes its artifact type from the config's mediaType.
  const std::string big = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/x-big","digest":")" +
                          cfg + R"(","size":21},"layers":[],"subject":{"digest":")" + subject +
                          R"("},"annotations":{)" + annotations + "}}";
  // The small referrer sets artifactType directly, which is what the filter below matches.
  const std::string small = R"({"schemaVersion":2,"artifactType":"application/x-sig","config":{"digest":")" + cfg +
                            R"("},"layers":[],"subject":{"digest":")" + subject + R"("}})";
  for (const auto& b : {big, small}) {
    auto r = reg().Call("PUT", "/v2/alice/bigrefs/manifests/" + Sha256Of(b), b, {{"Content-Type", kManifestType}});
    ASSERT_EQ(r.status, 201) << r.body;
  }

  // The index as the records decoded into descriptors give it.
  const std::string dir = reg().data() + "/repos/alice/bigrefs/referrers/" + subject.substr(7);
  // The records in the subject's referrers directory are read by sorted file name and decoded into
  // descriptors.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  // The expected reply is built from the decoded records and encoded with the server's own index
  // type, so the comparison below is byte for byte.
  server::Server::ociReferrersIndex index;
  for (const auto& n : names) {
    auto d = store::DecodeDescriptor(ReadFileOr(dir + "/" + n));
    ASSERT_TRUE(d) << d.error().message();
    index.Manifests.push_back(*d);
  }
  const std::string want = index.Encode();
  // The expected index is more than 256 KiB (262144 bytes), beyond the size the test's comment
  // calls a reply held in memory.
  ASSERT_GT(want.size(), 256u << 10);

  // The uploads directory is snapshotted, because the reply's file must not remain there.
  const auto uploadsBefore = reg().uploads();
  auto r = reg().Call("GET", "/v2/alice/bigrefs/referrers/" + subject);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), kIndexType);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.body, want);

  boost::system::error_code ec;
  // The reply is parsed as well, to check its structure apart from the exact bytes.
  auto doc = boost::json::parse(r.body, ec);
  ASSERT_FALSE(ec) << ec.message();
  const auto& manifests = doc.at("manifests").as_array();
  ASSERT_EQ(manifests.size(), 2u);
  const std::string first(manifests[0].at("digest").as_string()), second(manifests[1].at("digest").as_string());
  // Entries are in ascending digest order.
  EXPECT_LT(first, second);
  EXPECT_EQ((std::vector<std::string>{first, second}),
            (Sha256Of(big) < Sha256Of(small) ? std::vector<std::string>{Sha256Of(big), Sha256Of(small)}
                                             : std::vector<std::string>{Sha256Of(small), Sha256Of(big)}));
  const auto& bigEntry = first == Sha256Of(big) ? manifests[0] : manifests[1];
  // All 3000 annotations come back, and one of them is checked for its exact UTF-8 bytes.
  EXPECT_EQ(bigEntry.at("annotations").as_object().size(), static_cast<size_t>(kAnnotations));
  EXPECT_EQ(std::string(bigEntry.at("annotations").at("org.example.k7").as_string()),
            "<\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80>" + std::string(80, 'v'));
  // The reply's file had no name: nothing is left among the uploads.
  EXPECT_EQ(reg().uploads(), uploadsBefore);

  // Filtered down to the small one: held in memory, the same bytes as its
  // index alone.
  auto filtered = reg().Call("GET", "/v2/alice/bigrefs/referrers/" + subject + "?artifactType=application/x-sig");
  ASSERT_EQ(filtered.status, 200);
  // The filtered reply must equal the encoding of an index holding only the sig descriptor.
  server::Server::ociReferrersIndex smallIndex;
  for (const auto& d : index.Manifests) {
    if (d.ArtifactType == "application/x-sig") smallIndex.Manifests.push_back(d);
  }
  ASSERT_EQ(smallIndex.Manifests.size(), 1u);
  EXPECT_EQ(filtered.body, smallIndex.Encode());
  EXPECT_EQ(filtered.Header("Content-Length"), std::to_string(filtered.body.size()));
}

// A fresh registry is used, because the catalog lists every repository and the shared suite's data
// would fill it.
TEST(DistributionFresh, CatalogAndTagLists) {
  Registry reg;
  // An empty store lists no repositories.
  auto empty = reg.Call("GET", "/v2/_catalog");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Header("Content-Type"), "application/json");
  EXPECT_EQ(empty.body, "{\"repositories\":[]}\n");

  std::string body = R"({"schemaVersion":2})";
  // v2 is pushed before v1; the tag list below still comes back sorted as v1, v2.
  ASSERT_EQ(reg.Call("PUT", "/v2/alice/app/manifests/v2", body, {{"Content-Type", kArtifactType}}).status, 201);
  ASSERT_EQ(reg.Call("PUT", "/v2/alice/app/manifests/v1", body, {{"Content-Type", kArtifactType}}).status, 201);
  ASSERT_EQ(reg.Call("PUT", "/v2/bob/tool/manifests/latest", body, {{"Content-Type", kArtifactType}}, "bob").status, 201);
  ASSERT_EQ(reg.Call("PUT", "/v2/carol/own/manifests/latest", body, {{"Content-Type", kArtifactType}}, "carol").status, 201);
  // Directories whose names break the rule are not listed.
  fs::create_directories(reg.data() + "/repos/alice/Upper");
  // A directory with a space in its name breaks the rule as well; neither of the two made here is
  // listed.
  fs::create_directories(reg.data() + "/repos/x y/z");

  // A trusted proxy relaying a read without credentials: no owner record, every repository.
  ServerProcess proxied(reg.data(), {{"REGISTRY_TRUSTED_PROXY_CIDRS", "127.0.0.0/8"}});
  HttpCall trusted;
  trusted.target = "/v2/_catalog";
  trusted.headers = {{"X-Forwarded-For", "127.0.0.5"}};
  // Full access lists all three valid repositories in sorted order.
  const std::string every = "{\"repositories\":[\"alice/app\",\"bob/tool\",\"carol/own\"]}\n";
  // Who asked, the reply they got, and the catalog body expected.
  struct CatalogCase {
    std::string who;
    HttpReply reply;
    std::string body;
  } catalogs[] = {
      {"alice, full access", reg.Call("GET", "/v2/_catalog", std::nullopt, {}, "alice"), every},
      // reader may pull alice/* only (and its own namespace, which is empty).
      {"reader, pull scope", reg.Call("GET", "/v2/_catalog", std::nullopt, {}, "reader"),
       "{\"repositories\":[\"alice/app\"]}\n"},
      // carol's pull scope matches no other namespace: only her own repositories.
      {"carol, own namespace", reg.Call("GET", "/v2/_catalog", std::nullopt, {}, "carol"),
       "{\"repositories\":[\"carol/own\"]}\n"},
      {"trusted proxy", Http(proxied.port(), trusted), every},
  };
  for (const auto& c : catalogs) {
    SCOPED_TRACE(c.who);
    EXPECT_EQ(c.reply.status, 200);
    EXPECT_EQ(c.reply.Header("Content-Type"), "application/json");
    EXPECT_EQ(c.reply.body, c.body);
  }

  auto tags = reg.Call("GET", "/v2/alice/app/tags/list");
  EXPECT_EQ(tags.status, 200);
  EXPECT_EQ(tags.Header("Content-Type"), "application/json");
  EXPECT_EQ(tags.body, "{\"name\":\"alice/app\",\"tags\":[\"v1\",\"v2\"]}\n");
  // An unknown repository gives 200 with an empty tag list, not 404.
  auto none = reg.Call("GET", "/v2/bob/never/tags/list");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"name\":\"bob/never\",\"tags\":[]}\n");
  // An upper-case repository name on tags/list is 400 NAME_INVALID.
  auto badName = reg.Call("GET", "/v2/alice/App/tags/list");
  EXPECT_EQ(badName.status, 400);
  EXPECT_EQ(ErrorCode(badName), "NAME_INVALID");
}

// ---------------------------------------------------------------- path values

TEST(DistributionFresh, PathValuesNeverLeaveTheDataDirectory) {
  // A fresh registry keeps the effects of these requests away from the shared suite.
  Registry reg;
  // Something to lose: a repository with a tag, a blob, an upload, and files
  // beside the data directory.
  std::string body = R"({"schemaVersion":2})";
  ASSERT_EQ(reg.Call("PUT", "/v2/alice/app/manifests/v1", body, {{"Content-Type", kArtifactType}}).status, 201);
  std::string blob = reg.PutBlob("precious");
  std::string id = reg.OpenSession();
  // The body the manifest pushes below send: a push under a malformed
  // reference stores it untagged, which must change nothing here.
  ASSERT_EQ(reg.Call("PUT", "/v2/alice/app/manifests/" + Sha256Of("x"), std::string("x"), {{"Content-Type", kArtifactType}}).status, 201);
  // Files outside the data directory. Their names match what a path escaping the data directory
  // could reach: an uploads/<32 c> file matches the id the last route deletes.
  WriteFile(reg.root() + "/outside/file", "x");
  WriteFile(reg.root() + "/outside/uploads/" + std::string(32, 'c'), "x");
  // A listing of the whole temporary root, data directory included, which must be unchanged at the
  // end.
  auto before = ListTree(reg.root());

  // Dot segments, raw and percent-encoded in either case, an encoded slash, traversal toward
  // "outside", and an encoded NUL byte.
  const std::vector<std::string> evil = {"..", "%2E%2E", "%2e%2E", "%2E", "%2F", "..%2F..%2Foutside",
                                         "%2E%2E%2F%2E%2E%2Foutside", "x%00y"};
  const std::string dg = Sha256Of("x");
  // With 8 values and 24 routes there are 192 requests; the lower bound of 150 below makes sure
  // the loop actually ran.
  int requests = 0;
  for (const auto& e : evil) {
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"GET", "/v2/" + e + "/app/tags/list"},
        {"GET", "/v2/alice/" + e + "/tags/list"},
        {"GET", "/v2/alice/app/manifests/" + e},
        {"GET", "/v2/" + e + "/" + e + "/manifests/v1"},
        {"PUT", "/v2/alice/app/manifests/" + e},
        {"PUT", "/v2/alice/" + e + "/manifests/v1"},
        {"PUT", "/v2/" + e + "/app/manifests/v1"},
        {"DELETE", "/v2/alice/app/manifests/" + e},
        {"DELETE", "/v2/alice/" + e + "/manifests/v1"},
        {"DELETE", "/v2/" + e + "/app/manifests/" + dg},
        {"GET", "/v2/alice/" + e + "/referrers/" + dg},
        {"GET", "/v2/alice/app/referrers/" + e},
        {"GET", "/v2/alice/app/blobs/" + e},
        {"HEAD", "/v2/alice/app/blobs/" + e},
        {"DELETE", "/v2/alice/app/blobs/" + e},
        {"GET", "/v2/" + e + "/" + e + "/blobs/" + e},
        {"POST", "/v2/alice/" + e + "/blobs/uploads/"},
        {"POST", "/v2/" + e + "/app/blobs/uploads/"},
        {"PATCH", "/v2/alice/app/blobs/uploads/" + e},
        {"PATCH", "/v2/alice/" + e + "/blobs/uploads/" + id},
        {"PUT", "/v2/alice/app/blobs/uploads/" + e + "?digest=" + dg},
        {"PUT", "/v2/alice/app/blobs/uploads/" + e + "?digest=" + e},
        {"DELETE", "/v2/alice/app/blobs/uploads/" + e},
        {"DELETE", "/v2/alice/" + e + "/blobs/uploads/" + std::string(32, 'c')},
    };
    for (const auto& [method, target] : routes) {
      SCOPED_TRACE(method + " " + target);
      std::optional<std::string> b;
      // Writing methods send a 1-byte body, so a route that wrongly accepted a body would change a
      // file.
      if (method == "PUT" || method == "PATCH" || method == "POST") b = "x";
      auto r = reg.Call(method, target, b);
      ++requests;
      // Every request must get an HTTP status, not 0.
      EXPECT_NE(r.status, 0);
      // None of these requests may succeed.
      EXPECT_FALSE(r.status >= 200 && r.status < 300) << "accepted: " << r.status << " " << r.body;
    }
  }
  EXPECT_GT(requests, 150);
  // The tree is unchanged, and the blob and the tagged manifest still hold their content.
  EXPECT_EQ(ListTree(reg.root()), before);
  EXPECT_EQ(ReadFileOr(reg.blobFile(blob)), "precious");
  EXPECT_EQ(reg.Call("GET", "/v2/alice/app/manifests/v1").body, body);
}

// ---------------------------------------------------------------- bodies cut short

// Sends `bytes`, closes the sending side and returns what the server sent
// until it closed the connection.
std::string SendAndHalfClose(int port, const std::string& bytes) {
  // A failed connection gives "" instead of failing the test here.
  int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  SendAll(fd, bytes);
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  // Bounded reads: at most 1000 reads, each waiting up to 10 seconds. The loop ends on a timeout,
  // on end of stream or on an error.
  for (int i = 0; i < 1000; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Sends `bytes` and drops the connection at once, without waiting for anything.
void SendAndDrop(int port, const std::string& bytes) {
  // Nothing is read before closing, so the server meets a peer that is already gone.
  int fd = ConnectLoopback(port);
  if (fd < 0) return;
  SendAll(fd, bytes);
  ::close(fd);
}

// Waits (bounded) until the file has `size` bytes; returns its final size.
int64_t AwaitSize(const std::string& path, int64_t size) {
  // Polls every 5 ms for up to 1000 rounds, about 5 seconds. Returns the size seen at the end, or
  // -1 if the file cannot be stat'ed.
  struct stat sb {};
  for (int i = 0; i < 1000; ++i) {
    if (::stat(path.c_str(), &sb) == 0 && sb.st_size >= size) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ::stat(path.c_str(), &sb) == 0 ? sb.st_size : -1;
}

// Builds a request head with alice's credentials. Each line in `extra` must end in CRLF, and the
// trailing CRLF ends the head, after which the caller appends any body.
std::string RequestHead(const std::string& method, const std::string& target, const std::string& extra) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + BasicAuth("alice", kPass) +
         "\r\n" + extra + "\r\n";
}

TEST_F(DistributionE2E, TruncatedBodiesKeepExactlyTheBytesThatArrived) {
  const int port = reg().port();

  // PATCH declaring 100 bytes, sending 40, then closing its side.
  std::string id = reg().OpenSession("alice/cut");
  std::string url = "/v2/alice/cut/blobs/uploads/" + id;
  std::string part = Pattern(40, 31);
  // 100 bytes are declared and 40 are sent before the sending side is closed. The reply is a 500,
  // and exactly those 40 bytes stay in the upload.
  std::string reply = SendAndHalfClose(port, RequestHead("PATCH", url, "Content-Length: 100\r\n") + part);
  EXPECT_THAT(reply, HasSubstr(" 500 ")) << reply;
  EXPECT_EQ(ReadFileOr(reg().uploadFile(id)), part);

  // A chunked PATCH cut inside its second chunk.
  reply = SendAndHalfClose(port, RequestHead("PATCH", url, "Transfer-Encoding: chunked\r\n") +
                                     "5\r\nhello\r\n10\r\nabc");
  // Chunk sizes are hex: "5" carries "hello", and "10" announces 16 bytes of which only "abc"
  // arrives. Both the whole chunk and the partial one are kept, giving 40+5+3 = 48 bytes.
  EXPECT_EQ(ReadFileOr(reg().uploadFile(id)), part + "helloabc");

  // A PUT whose final chunk is cut short keeps the part that arrived.
  std::string all = part + "helloabc" + "tail";
  // The head declares 50 bytes but only "ta" is sent. The digest is that of the full 52-byte
  // content, so this PUT cannot complete, and the 2 bytes are appended.
  reply = SendAndHalfClose(port, RequestHead("PUT", url + "?digest=" + Sha256Of(all), "Content-Length: 50\r\n") + "ta");
  EXPECT_EQ(ReadFileOr(reg().uploadFile(id)), part + "helloabcta");
  // The last 2 bytes, "il", bring the upload to 52 bytes whose digest matches, so the PUT
  // completes with 201.
  auto finish = reg().Call("PUT", url + "?digest=" + Sha256Of(all), std::string("il"));
  EXPECT_EQ(finish.status, 201) << finish.body;

  // A whole-blob POST cut short leaves no upload behind.
  auto before = reg().uploads();
  std::string blob = Pattern(1000, 32);
  // 600 of the 1000 declared bytes are sent. The whole-blob POST fails with 500, leaving neither
  // an upload nor a blob.
  reply = SendAndHalfClose(port, RequestHead("POST", "/v2/alice/cut/blobs/uploads/?digest=" + Sha256Of(blob),
                                              "Content-Length: 1000\r\n") +
                                     blob.substr(0, 600));
  EXPECT_THAT(reply, HasSubstr(" 500 ")) << reply;
  EXPECT_EQ(reg().uploads(), before);
  EXPECT_FALSE(Exists(reg().blobFile(Sha256Of(blob))));
}

TEST_F(DistributionE2E, ClientsDisconnectingMidUploadLeaveServerServing) {
  const int port = reg().port();
  std::string id = reg().OpenSession("alice/drop");
  std::string url = "/v2/alice/drop/blobs/uploads/" + id;

  // A large declared body of which one MiB arrives before the client vanishes.
  std::string first = Pattern(1 << 20, 41);
  // 100 MiB (104857600 bytes) is declared, 1 MiB is sent, then the connection is dropped.
  SendAndDrop(port, RequestHead("PATCH", url, "Content-Length: 104857600\r\n") + first);
  // The append may finish after the connection closes, so the test waits until the file reaches
  // the 1048576 bytes sent.
  EXPECT_EQ(AwaitSize(reg().uploadFile(id), first.size()), static_cast<int64_t>(first.size()));
  // The append has ended: the next one sees exactly those bytes.
  auto p = reg().Call("PATCH", url, std::string("z"));
  EXPECT_EQ(p.status, 202);
  // After the "z" append the session holds 1048577 bytes, so Range ends at 1048576.
  EXPECT_EQ(p.Header("Range"), "0-" + std::to_string(first.size()));

  // A download dropped after a few bytes.
  std::string content = Pattern(8 << 20, 42);
  // An 8 MiB blob, large enough that the download below is still being sent when the client
  // closes.
  std::string dg = reg().PutBlob(content, "alice/drop");
  int fd = ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  SendAll(fd, RequestHead("GET", "/v2/alice/drop/blobs/" + dg, ""));
  char buf[100];
  // At least one byte of the reply arrives before the socket is closed in the middle of the
  // download.
  EXPECT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  ::close(fd);

  // Many connections dropped in the middle of headers and bodies.
  for (int i = 0; i < 20; ++i) {
    // Twenty rounds each drop one request in the middle of its body and another in the middle of a
    // header name.
    SendAndDrop(port, RequestHead("PATCH", url, "Content-Length: 10\r\n") + "12345");
    SendAndDrop(port, "PATCH " + url + " HTTP/1.1\r\nHost: x\r\nContent-Le");
  }

  // After all the drops the server must still answer, and the 8 MiB blob must still come back
  // whole.
  ASSERT_TRUE(reg().server().running());
  auto head = reg().Call("HEAD", "/v2/alice/drop/blobs/" + dg);
  EXPECT_EQ(head.status, 200);
  auto get = reg().Call("GET", "/v2/alice/drop/blobs/" + dg);
  EXPECT_EQ(get.status, 200);
  EXPECT_TRUE(get.body == content);
}

TEST_F(DistributionE2E, KeepAliveCarriesOnAfterSessionPostWithUnreadBody) {
  // A POST that opens a session leaves its small body unread; the connection
  // still serves the next request.
  std::string req1 = RequestHead("POST", "/v2/alice/ka/blobs/uploads/", "Content-Length: 5\r\n") + "hello";
  // Connection: close on the second request makes the server end the connection, so that
  // RawExchange sees the end of the stream after both replies.
  std::string req2 = RequestHead("GET", "/v2/alice/ka/tags/list", "Connection: close\r\n");
  // Both requests go out in one write, so the unread "hello" sits right before the second request
  // on the same connection.
  std::string out = RawExchange(reg().port(), req1 + req2);
  EXPECT_THAT(out, HasSubstr("HTTP/1.1 202 Accepted"));
  EXPECT_THAT(out, HasSubstr("{\"name\":\"alice/ka\",\"tags\":[]}"));
}

TEST_F(DistributionE2E, ExpectContinueUpload) {
  std::string content = Pattern(70000, 51);
  std::string dg = Sha256Of(content);
  int fd = ConnectLoopback(reg().port());
  ASSERT_GE(fd, 0);
  // Only the head is sent at first. The body follows once the interim reply arrives.
  SendAll(fd, RequestHead("POST", "/v2/alice/expect/blobs/uploads/?digest=" + dg,
                          "Content-Length: " + std::to_string(content.size()) +
                              "\r\nExpect: 100-continue\r\nConnection: close\r\n"));
  char buf[4096];
  pollfd pf{fd, POLLIN, 0};
  // Up to 10 seconds are allowed for the interim 100 Continue reply.
  ASSERT_GT(::poll(&pf, 1, 10000), 0);
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_THAT(std::string(buf, static_cast<size_t>(n)), HasSubstr("100 Continue"));
  SendAll(fd, content);
  ::shutdown(fd, SHUT_WR);
  std::string out;
  // Collects the final reply with at most 100 reads, each waiting up to 10 seconds.
  for (int i = 0; i < 100; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_THAT(out, HasSubstr(" 201 "));
  // The stored blob holds exactly the 70000 bytes sent after the interim reply.
  EXPECT_EQ(ReadFileOr(reg().blobFile(dg)), content);
}

}  // namespace
