// Distribution handlers called directly on a server over a temporary data
// directory: what they read of a request body, the referrers index encoding
// and what a listing that fails answers, and the repository-name check. The end-to-end behaviour over sockets is in
// tests/e2e/distribution_e2e_test.cpp.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/server.hpp"
#include "store/manifests.hpp"
#include "store/store.hpp"
#include "support/files.hpp"
#include "support/flush_faults.hpp"
#include "support/harness.hpp"
#include "support/recorder.hpp"

namespace {

using server::Request;
using server::Server;
using testing_support::Recorder;

// A request body of `size` bytes ('m' repeated) that counts what was taken.
class CountingBody : public server::BodySource {
 public:
  explicit CountingBody(size_t size) : size_(size) {}
  // Copies min(n, bytes left) of 'm' into buf and returns that count, so with size 5 and n 4096
  // the first call returns 5 and every later one returns 0, the end of the body. Each call counts
  // in `reads`, including the ones that return 0, so reads == 0 proves the handler never touched
  // the body.
  base::Result<size_t> Read(char* buf, size_t n) override {
    ++reads;
    size_t k = std::min(n, size_ - taken);
    std::memset(buf, 'm', k);
    taken += k;
    return k;
  }
  // Public so that a test can check how many bytes a handler consumed, not only what it answered.
  size_t taken = 0;
  int reads = 0;

 private:
  size_t size_;
};

// Each test gets a fresh store in its own temporary directory and a Server whose Config sets only
// the store, so nothing from one test is visible to the next.
class RegistryHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::New(tmp_ / "data");
    ASSERT_TRUE(st) << st.error().message();
    store_ = *st;
    server::Config cfg;
    cfg.Store = store_;
    srv_ = std::make_unique<Server>(cfg);
  }

  // Sets the owner and name path values as the router would; callers add ref, id or digest
  // themselves when the handler needs them.
  Request request(const std::string& method, const std::string& owner, const std::string& name) {
    Request r;
    r.method = method;
    r.SetPathValue("owner", owner);
    r.SetPathValue("name", name);
    return r;
  }

  testing_support::TempDir tmp_;
  std::shared_ptr<store::Store> store_;
  std::unique_ptr<Server> srv_;
};

TEST(OciReferrersIndex, EncodesCompactlyWithoutFinalNewline) {
  Server::ociReferrersIndex empty;
  EXPECT_EQ(empty.Encode(),
            R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[]})");
  EXPECT_EQ(empty.Encode().size(), 88u);

  Server::ociReferrersIndex idx;
  store::Descriptor a;
  a.MediaType = "application/vnd.oci.image.manifest.v1+json";
  a.Digest = "sha256:" + std::string(64, 'b');
  a.Size = 12;
  a.ArtifactType = "application/x<y>";
  a.Annotations = {{"z", "1"}, {"a", "&"}};
  store::Descriptor b;
  b.MediaType = "m";
  b.Digest = "sha256:" + std::string(64, 'a');
  idx.Manifests = {a, b};  // kept in the order given
  EXPECT_EQ(idx.Encode(),
            R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[)"
            R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"sha256:)" +
                std::string(64, 'b') +
                R"(","size":12,"artifactType":"application/x\u003cy\u003e","annotations":{"a":"\u0026","z":"1"}},)"
                R"({"mediaType":"m","digest":"sha256:)" +
                std::string(64, 'a') + R"(","size":0}]})");
}

// Owner and name each must be non-empty lowercase, at most 255 bytes (256 fails), with no "/" or
// NUL. "." and ".." are refused, but "..." passes.
TEST(RepoParts, NameRuleAndDotNames) {
  struct Case {
    std::string owner, name;
    bool ok;
  } cases[] = {
      {"alice", "app", true},
      {"a.b_c-d", "0.9", true},
      {std::string(255, 'a'), "x", true},
      {std::string(256, 'a'), "x", false},
      {"Alice", "app", false},
      {"alice", "App", false},
      {"", "app", false},
      {"alice", "", false},
      {".", "app", false},
      {"alice", "..", false},
      {"...", "app", true},  // not a path element of its own meaning
      {"a/b", "app", false},
      {"alice", std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner + "/" + c.name);
    Request r;
    r.SetPathValue("owner", c.owner);
    r.SetPathValue("name", c.name);
    Recorder w;
    // repoParts answers a refused name itself on the recorder, so the caller only has to check
    // rp.ok.
    auto rp = Server::repoParts(w, r);
    EXPECT_EQ(rp.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(rp.owner, c.owner);
      EXPECT_EQ(rp.name, c.name);
      // Status 0 means nothing was written to the recorder on success.
      EXPECT_EQ(w.status, 0);
    } else {
      EXPECT_EQ(rp.owner, "");
      EXPECT_EQ(rp.name, "");
      EXPECT_EQ(w.status, 400);
      // The error envelope ends with a newline, unlike the referrers index above.
      EXPECT_EQ(w.body, "{\"errors\":[{\"code\":\"NAME_INVALID\",\"message\":\"invalid repository name\"}]}\n");
    }
  }
}

// Only a non-empty digest together with a body that is either declared non-zero or chunked counts
// as a whole blob. The digest of all '1' digits does not match 5 bytes of 'm', so a whole-blob
// case reads all 5 bytes and is then refused. Every other case opens an upload session without
// reading anything.
TEST_F(RegistryHandlers, UploadStartReadsTheBodyOnlyForAWholeBlob) {
  const std::string digest = "sha256:" + std::string(64, '1');
  struct Case {
    std::string name;
    std::string query;
    std::optional<int64_t> length;
    bool chunked;
    bool whole;
  } cases[] = {
      {"no digest, body", "", 5, false, false},
      {"digest, length 0", "digest=" + digest, 0, false, false},
      {"digest, no length, not chunked", "digest=" + digest, std::nullopt, false, false},
      {"digest, length", "digest=" + digest, 5, false, true},
      {"digest, chunked", "digest=" + digest, std::nullopt, true, true},
      {"empty digest, chunked", "digest=", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingBody body(5);
    Request r = request("POST", "alice", "app");
    r.rawQuery = c.query;
    r.contentLength = c.length;
    r.chunked = c.chunked;
    r.body = &body;
    Recorder w;
    srv_->handleUploadStart(w, r);
    if (c.whole) {
      // Read whole, then refused for the digest: no upload is left.
      EXPECT_EQ(w.status, 400);
      EXPECT_EQ(body.taken, 5u);
    } else {
      EXPECT_EQ(w.status, 202);
      EXPECT_EQ(body.reads, 0);
      // A new session has nothing stored yet, so it reports the range "0-0".
      EXPECT_EQ(w.h.Get("Range"), "0-0");
      std::string id = w.h.Get("Docker-Upload-UUID");
      EXPECT_EQ(w.h.Get("Location"), "/v2/alice/app/blobs/uploads/" + id);
      // Aborting each session here means that the emptiness check after the loop finds only what a
      // refused whole-blob upload left behind.
      ASSERT_TRUE(store_->AbortUpload(id).ok());
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp_ / "data/uploads"));
}

// A completion whose flush failed is not retried on the same pages: its PUT
// fails, and the upload is unknown from then on, so the client starts over.
TEST_F(RegistryHandlers, UploadUnknownAfterAFailedFlush) {
  Request start = request("POST", "alice", "app");
  Recorder started;
  srv_->handleUploadStart(started, start);
  ASSERT_EQ(started.status, 202);
  const std::string id = started.h.Get("Docker-Upload-UUID");
  // The body is 5 bytes of 'm', and the PUT names their digest.
  auto put = [&](std::optional<size_t> bodySize) {
    CountingBody body(bodySize.value_or(0));
    Request r = request("PUT", "alice", "app");
    r.SetPathValue("id", id);
    // The digest names exactly 5 bytes of 'm', so a 5-byte PUT would succeed if its flush did not
    // fail.
    r.rawQuery = "digest=" + testing_support::Sha256Of(std::string(5, 'm'));
    if (bodySize) {
      r.contentLength = static_cast<int64_t>(*bodySize);
      r.body = &body;
    }
    Recorder w;
    srv_->handleUploadPut(w, r);
    return std::pair{w.status, w.body};
  };
  {
    // While `faults` is alive, a data flush on a path containing "/uploads/" fails with EIO; the
    // braces end the injection before the next PUT.
    testing_support::FlushFaults faults({testing_support::FlushFaults::kData, "/uploads/", 1, 1, EIO});
    EXPECT_EQ(put(5).first, 500);
  }
  // After the failed completion, a bare PUT gets 404 BLOB_UPLOAD_UNKNOWN rather than a retry on
  // the pages already written.
  auto [status, body] = put(std::nullopt);
  EXPECT_EQ(status, 404);
  EXPECT_NE(body.find("BLOB_UPLOAD_UNKNOWN"), std::string::npos) << body;

  // A PATCH to the same id is refused the same way, and the uploads directory is empty, so no
  // partial data of the session stays on disk.
  CountingBody more(5);
  Request patch = request("PATCH", "alice", "app");
  patch.SetPathValue("id", id);
  patch.contentLength = 5;
  patch.body = &more;
  Recorder patched;
  srv_->handleUploadPatch(patched, patch);
  EXPECT_EQ(patched.status, 404);
  EXPECT_NE(patched.body.find("BLOB_UPLOAD_UNKNOWN"), std::string::npos) << patched.body;
  EXPECT_TRUE(std::filesystem::is_empty(tmp_ / "data/uploads"));
}

TEST_F(RegistryHandlers, ManifestPutReadsAtMostTheLimit) {
  // 16 MiB: a body of exactly this size is stored, and one byte more is refused.
  constexpr size_t kLimit = 16 * 1024 * 1024;
  struct Case {
    std::string name;
    size_t size;
    bool declared;
    int status;
  } cases[] = {
      {"exactly the limit", kLimit, true, 201},
      {"one byte over, declared", kLimit + 1, true, 400},
      {"one byte over, chunked", kLimit + 1, false, 400},
      {"far over, chunked", kLimit * 3, false, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingBody body(c.size);
    Request r = request("PUT", "alice", "big");
    // The tag carries the body size, so each case writes its own tag and a refused one can be
    // looked for by name.
    r.SetPathValue("ref", "t" + std::to_string(c.size));
    r.header.Add("Content-Type", "application/vnd.example.artifact+json");  // a body stored unread
    if (c.declared) r.contentLength = static_cast<int64_t>(c.size);
    else r.chunked = true;
    r.body = &body;
    Recorder w;
    srv_->handleManifestPut(w, r);
    EXPECT_EQ(w.status, c.status) << w.body;
    // Never more than the limit and the one byte that shows there is more.
    EXPECT_LE(body.taken, kLimit + 1);
    if (c.status == 400) {
      EXPECT_NE(w.body.find("\"MANIFEST_INVALID\""), std::string::npos) << w.body;
      // A refused push must not leave a tag behind.
      auto tags = store_->ListTags("alice", "big");
      ASSERT_TRUE(tags);
      EXPECT_EQ(std::count(tags->begin(), tags->end(), "t" + std::to_string(c.size)), 0);
    }
  }
  // After all cases, only the exact-limit tag exists in the repository.
  auto tags = store_->ListTags("alice", "big");
  ASSERT_TRUE(tags);
  EXPECT_EQ(*tags, std::vector<std::string>{"t" + std::to_string(kLimit)});
}

// A request body served from a string.
class StringBody : public server::BodySource {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  // Serves the string from off_ onwards, in pieces of at most n bytes, and returns 0 once the
  // whole string has been read.
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, s_.size() - off_);
    std::memcpy(buf, s_.data() + off_, k);
    off_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

// Only the first Content-Type field counts. If it is absent or empty, the default manifest type is
// stored, even when a later field is set. Parameters such as charset are kept verbatim.
TEST_F(RegistryHandlers, ManifestPutTakesTheMediaTypeFromTheFirstContentType) {
  const std::string kDefault = "application/vnd.oci.image.manifest.v1+json";
  struct Case {
    std::string name;
    std::vector<std::string> contentTypes;  // each sent as its own header field
    std::string stored;
  } cases[] = {
      {"absent", {}, kDefault},
      {"empty", {""}, kDefault},
      {"index", {"application/vnd.oci.image.index.v1+json"}, "application/vnd.oci.image.index.v1+json"},
      {"parameters kept", {"application/x-m+json; charset=utf-8"}, "application/x-m+json; charset=utf-8"},
      {"first of two", {"application/x-first", "application/x-second"}, "application/x-first"},
      {"empty first of two", {"", "application/x-second"}, kDefault},
  };
  // Bodies that read as image manifests whatever type they end up with.
  auto up = store_->StartUpload();
  // The config blob is stored first so that manifests naming its digest in "config" are accepted.
  ASSERT_TRUE(up);
  store::StringReader cfgBytes("config");
  ASSERT_TRUE(store_->AppendUpload(*up, cfgBytes));
  const std::string cfg = "sha256:b79606fb3afea5bd1609ed40b622142f1c98125abcfe89a76a661b0e8e343910";
  ASSERT_FALSE(store_->FinalizeUpload(*up, cfg));
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The "n" counter makes each body, and so each digest, differ. i is incremented here before
    // the tag is made, so the first case has n 0 and tag "t1".
    std::string body = "{\"n\":" + std::to_string(i++) + ",\"config\":{\"digest\":\"" + cfg + "\"},\"layers\":[]}";
    StringBody src(body);
    Request r = request("PUT", "alice", "types");
    r.SetPathValue("ref", "t" + std::to_string(i));
    for (const auto& ct : c.contentTypes) r.header.Add("Content-Type", ct);
    r.contentLength = static_cast<int64_t>(body.size());
    r.body = &src;
    Recorder w;
    srv_->handleManifestPut(w, r);
    ASSERT_EQ(w.status, 201) << w.body;
    auto got = store_->GetManifest("alice", "types", "t" + std::to_string(i));
    ASSERT_TRUE(got);
    // The body must come back byte for byte, whatever media type was stored with it.
    EXPECT_EQ(got->second.MediaType, c.stored);
    EXPECT_EQ(got->first, body);
  }
}

// A push whose repository is deleted under it at every round gives up after
// a bounded number of rounds with a server-side error, not one that blames
// the client's manifest.
TEST_F(RegistryHandlers, ManifestPutGivingUpOnItsRepositoryIsAServerError) {
  int deletions = 0;
  bool deleting = false;
  testing_support::FlushFaults flushes;
  // Each directory flush of the push deletes the repository under it, which forces the push to
  // begin another round.
  flushes.onDirFlush([&](int) {
    // Without this flag, the deletion's own directory flushes would call back into the hook and
    // delete again while it is still running.
    if (deleting) return;  // the deletion's own flushes
    deleting = true;
    // Counts each call whose result tests false; every count is one more round the push had to
    // restart.
    if (!store_->DeleteRepo("alice", "gone")) ++deletions;
    deleting = false;
  });
  const std::string body = R"({"schemaVersion":2,"manifests":[]})";
  StringBody src(body);
  Request r = request("PUT", "alice", "gone");
  r.SetPathValue("ref", "v1");
  r.header.Add("Content-Type", "application/vnd.oci.image.index.v1+json");
  r.contentLength = static_cast<int64_t>(body.size());
  r.body = &src;
  Recorder w;
  srv_->handleManifestPut(w, r);
  // The push goes on for at least 50 rounds before it gives up.
  EXPECT_GE(deletions, 50);
  // The failure is a 500 with code UNSUPPORTED, not a MANIFEST_INVALID that would blame the
  // client's body.
  EXPECT_EQ(w.status, 500) << w.body;
  EXPECT_NE(w.body.find("\"code\":\"UNSUPPORTED\""), std::string::npos) << w.body;
  EXPECT_NE(w.body.find("the repository kept being deleted"), std::string::npos) << w.body;
}

TEST_F(RegistryHandlers, ManifestHeadDeclaresLengthWithoutBody) {
  // The empty media type argument is what makes the default Content-Type appear below.
  auto info = store_->PutManifest("alice", "app", "v1", "", "{\"a\":1}");
  ASSERT_TRUE(info);
  for (const std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    Request r = request(method, "alice", "app");
    r.SetPathValue("ref", "v1");
    Recorder w;
    srv_->handleManifestGet(w, r);
    EXPECT_EQ(w.status, 200);
    // Stored with an empty media type: served under the default.
    EXPECT_EQ(w.h.Get("Content-Type"), "application/vnd.oci.image.manifest.v1+json");
    EXPECT_EQ(w.h.Get("Docker-Content-Digest"), info->Digest);
    // 7 is the byte length of {"a":1}. HEAD declares it too, while sending no body.
    EXPECT_EQ(w.h.Get("Content-Length"), "7");
    EXPECT_EQ(w.body, method == "HEAD" ? "" : "{\"a\":1}");
  }
}

TEST_F(RegistryHandlers, CatalogEmptyAndListed) {
  Recorder w0;
  Request r0;
  srv_->handleCatalog(w0, r0);
  EXPECT_EQ(w0.status, 200);
  // An empty store still answers with an empty array and a trailing newline.
  EXPECT_EQ(w0.body, "{\"repositories\":[]}\n");

  ASSERT_TRUE(store_->PutManifest("bob", "b", "v1", "", "{}"));
  ASSERT_TRUE(store_->PutManifest("alice", "a", "v1", "", "{}"));
  // "Bad" has an uppercase letter, so it is not a valid repository name, and the listings below
  // leave it out.
  std::filesystem::create_directories(tmp_ / "data/repos/bob/Bad");
  auto reader = std::make_shared<store::Owner>();
  reader->Name = "carol";
  reader->Permissions = store::Permissions{false, std::vector<std::string>{"bob/*"}};
  struct Case {
    std::shared_ptr<const store::Owner> owner;
    std::string body;
  } cases[] = {
      {nullptr, "{\"repositories\":[\"alice/a\",\"bob/b\"]}\n"},
      {reader, "{\"repositories\":[\"bob/b\"]}\n"},
  };
  for (const auto& c : cases) {
    Recorder w;
    Request r;
    server::contextWithOwner(r, c.owner);
    srv_->handleCatalog(w, r);
    EXPECT_EQ(w.body, c.body);
  }
}

// ---- referrers ----

// Redirects standard error (where the logger writes) into a file while alive.
class StderrCapture {
 public:
  // stderr is flushed before fd 2 is replaced, so text buffered earlier goes to the old target.
  // saved_ keeps the original descriptor for Stop.
  explicit StderrCapture(std::string path) : path_(std::move(path)) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Restores fd 2 even when a test ends before calling Stop.
  ~StderrCapture() { Stop(); }
  // Only the first call restores fd 2 and reads the file; later calls, including the one from the
  // destructor, return the text kept from the first.
  std::string Stop() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
      // The file is read after fd 2 is restored and stderr flushed, so every line logged while
      // capturing is in it.
      text_ = testing_support::ReadFileOr(path_);
    }
    return text_;
  }

 private:
  std::string path_;
  int saved_ = -1;
  std::string text_;
};

// While alive, the open of the referrer record named `name` fails with `e`
// (0: it goes on).
struct RecordOpenFails {
  // The fields are static because the hook is a plain function pointer with no context of its own.
  // As a result, only one RecordOpenFails should be alive at a time.
  static inline std::string target;
  static inline int err = 0;
  static int fault(const char* path) {
    std::string_view p(path);
    // Matches by suffix: with target "/abc.json", a path ending in "/abc.json" gets err. The
    // leading "/" keeps a path like "xabc.json" from matching.
    return p.size() >= target.size() && p.substr(p.size() - target.size()) == target ? err : 0;
  }
  RecordOpenFails(const std::string& name, int e) {
    target = "/" + name;
    err = e;
    // The hook that was installed before is restored by the destructor, so the fault lasts exactly
    // for this object's scope.
    previous = store::detail::SetRecordOpenFault(&fault);
  }
  ~RecordOpenFails() { store::detail::SetRecordOpenFault(previous); }
  store::detail::RecordOpenFault previous;
};

// Three referrers of one subject; the second record's open fails. A failure
// of the server's own answers 500 and is logged, never a shorter list; a
// record removed meanwhile is only left out.
TEST_F(RegistryHandlers, ReferrersWhenARecordCannotBeOpened) {
  const std::string subject = testing_support::Sha256Of("subject");
  const std::string index = "application/vnd.oci.image.index.v1+json";
  std::vector<std::string> names;  // record file names, in listing order
  for (int i = 0; i < 3; ++i) {
    const std::string body = R"({"schemaVersion":2,"manifests":[],"artifactType":"application/x-)" +
                             std::to_string(i) + R"(","subject":{"digest":")" + subject + R"("}})";
    auto info = store_->PutManifest("alice", "app", "r" + std::to_string(i), index, body);
    ASSERT_TRUE(info) << info.error().message();
    ASSERT_EQ(info->Subject, subject);
    // substr(7) drops the "sha256:" prefix, so the record file is named by the hex digest plus
    // ".json".
    names.push_back(info->Digest.substr(7) + ".json");
  }
  // Sorted to follow listing order, so names[1] is the record listed second.
  std::sort(names.begin(), names.end());
  // This owner lets the routed request below authenticate with Basic credentials.
  ASSERT_TRUE(store_->CreateOwner("alice", "alice-pw", std::nullopt));

  struct Case {
    const char* name;
    int err;
    int status;
    size_t listed;
  } cases[] = {
      {"EMFILE", EMFILE, 500, 0},
      {"EIO", EIO, 500, 0},
      {"ENOENT", ENOENT, 200, 2},
      {"none", 0, 200, 3},
  };
  const std::string path = "/v2/alice/app/referrers/" + subject;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault is in force for both the direct and the routed call of this case.
    RecordOpenFails fails(names[1], c.err);

    // The handler alone.
    Request direct = request("GET", "alice", "app");
    direct.SetPathValue("digest", subject);
    Recorder w;
    srv_->handleReferrers(w, direct);
    EXPECT_EQ(w.status, c.status) << w.body;
    if (c.status == 500) {
      EXPECT_NE(w.body.find("\"code\":\"UNSUPPORTED\""), std::string::npos) << w.body;
      // The 500 body names the record that failed to open and contains no partial index.
      EXPECT_NE(w.body.find(names[1]), std::string::npos) << w.body;
      EXPECT_EQ(w.body.find("\"manifests\""), std::string::npos) << w.body;
    } else {
      EXPECT_EQ(w.h.Get("Content-Length"), std::to_string(w.body.size()));
      // The store's own listing runs under the same fault: with ENOENT it also leaves the record
      // out and returns 2.
      auto listed = store_->ListReferrers("alice", "app", subject, "");
      ASSERT_TRUE(listed) << listed.error().message();
      ASSERT_EQ(listed->size(), c.listed);
      Server::ociReferrersIndex want;
      want.Manifests = *listed;
      // The handler's body must match Encode of the listing exactly, with no trailing newline.
      EXPECT_EQ(w.body, want.Encode());
    }

    // Through the routes, as an authenticated caller: a 500 leaves its line.
    Request routed;
    routed.method = "GET";
    routed.rawPath = path;
    routed.target = path;
    routed.remoteAddr = "127.0.0.1:5555";
    routed.header.Add("Authorization", testing_support::BasicAuth("alice", "alice-pw"));
    Recorder rw;
    // Capturing starts only now, so nothing logged by the direct call above counts.
    StderrCapture cap(tmp_ / "stderr");
    srv_->ServeHTTP(rw, routed);
    // Stopping before the assertions sends any failure messages to the real stderr.
    const std::string log = cap.Stop();
    EXPECT_EQ(rw.status, c.status) << rw.body;
    // Routing changes neither the status nor the body that the handler gives.
    EXPECT_EQ(rw.body, w.body);
    // The log line for a failed request carries the status, method, path, client address and the
    // error that follows "err=".
    const std::string line = "request failed: status=500 method=GET path=" + path + " ip=127.0.0.1:5555 err=";
    if (c.status == 500) {
      EXPECT_NE(log.find(line), std::string::npos) << log;
      EXPECT_NE(log.find(names[1]), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("request failed"), std::string::npos) << log;
    }
  }
}

}  // namespace

namespace server {
namespace {

// A HEAD of the referrers counts what a GET sends: the same Content-Length,
// whether the index stays in memory or spills to a file, with a filter, and
// with records that are left out (no descriptor) or out of order.
TEST_F(RegistryHandlers, ReferrersHeadDeclaresTheLengthOfTheGet) {
  const std::string subject = testing_support::Sha256Of("head subject");
  const std::string dir = store_->referrerDir("alice", "app", subject);
  std::filesystem::create_directories(dir);
  // 40 records of 200 annotations with 30-byte values make a large index. Each record writes its
  // keys in the order (k*7+i)%200, which covers 000 to 199 because 7 and 200 share no factor; for
  // i = 0 the order starts k000, k007, k014.
  for (int i = 0; i < 40; ++i) {
    std::string ann;
    for (int k = 0; k < 200; ++k) ann += fmt::format(R"({}"k{:03}":"{}")", k ? "," : "", (k * 7 + i) % 200, std::string(30, 'v'));
    std::string text = R"({"mediaType":"m","digest":"d)" + std::to_string(i) + R"(","size":1,"artifactType":")" +
                       (i % 3 ? "a" : "b") + R"(","annotations":{)" + ann + "}}";
    // The records for i = 0, 7, 14, 21, 28 and 35 (six of them) are not JSON and must be left out
    // of both GET and HEAD.
    if (i % 7 == 0) text = "not json";
    // The file name is i written as 64 zero-padded hex digits.
    testing_support::WriteFile(dir + fmt::format("/{:064x}.json", i), text);
  }
  for (const std::string query : {"", "artifactType=a", "artifactType=b", "artifactType=none"}) {
    SCOPED_TRACE(query);
    std::string length[2];
    for (int m = 0; m < 2; ++m) {
      Request r = request(m ? "HEAD" : "GET", "alice", "app");
      r.SetPathValue("digest", subject);
      r.rawQuery = query;
      Recorder w;
      srv_->handleReferrers(w, r);
      ASSERT_EQ(w.status, 200) << w.body;
      // Index 0 keeps the GET's length and index 1 the HEAD's; they are compared after both have
      // run.
      length[m] = w.h.Get("Content-Length");
      if (m == 0) {
        EXPECT_EQ(length[0], std::to_string(w.body.size()));
      } else {
        EXPECT_EQ(w.body, "");
      }
    }
    EXPECT_EQ(length[1], length[0]);
  }
}

}  // namespace
}  // namespace server
