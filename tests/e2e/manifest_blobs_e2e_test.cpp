// Image manifests and the blobs they name, through the real binary: a push
// whose config or layers are not stored is refused and stores nothing (an
// image of a config alone, without layers, included); a push and another
// owner's deletion of a blob it needs never both succeed, also while the
// deletion walks thousands of manifests and also with two servers on one
// data directory; a digest written with JSON escapes counts for the
// deletion's walk and for garbage collection; pushes naming more blobs than
// the server has descriptors are accepted; and a repository deleted while
// clients push into it races them cleanly.
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/store.hpp"
#include "support/files.hpp"
#include "support/harness.hpp"

namespace {

using namespace testing_support;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr const char* kPass = "s3cret-pass";
constexpr const char* kPublicURL = "http://registry.invalid:5000";
constexpr const char* kService = "registry.invalid:5000";
constexpr const char* kAdminToken = "admin-token-for-manifest-tests";
const std::string kOCIManifest = "application/vnd.oci.image.manifest.v1+json";
const std::string kDockerManifest = "application/vnd.docker.distribution.manifest.v2+json";
const std::string kOCIIndex = "application/vnd.oci.image.index.v1+json";

// One descriptor; `extra` is added raw inside the object.
std::string Desc(const std::string& digest, const std::string& extra = "") {
  return R"({"mediaType":"application/octet-stream","digest":")" + digest + R"(","size":1)" + extra + "}";
}

// An image manifest of `mediaType` (also its body's "mediaType") with a
// config and layers as raw descriptors; `extra` adds raw members.
std::string Image(const std::string& mediaType, const std::string& config, const std::vector<std::string>& layers,
                  const std::string& extra = "") {
  std::string s = R"({"schemaVersion":2,"mediaType":")" + mediaType + R"(","config":)" + config + R"(,"layers":[)";
  for (size_t i = 0; i < layers.size(); ++i) s += (i ? "," : "") + layers[i];
  return s + "]" + extra + "}";
}

// An image manifest of a config alone; `layers` is the raw "layers" member
// with its comma (e.g. `,"layers":null`), or "" for none.
std::string ConfigOnly(const std::string& mediaType, const std::string& config, const std::string& layers) {
  return R"({"schemaVersion":2,"mediaType":")" + mediaType + R"(","config":)" + config + layers + "}";
}

// The digest with every character after "sha256:" written as a \u escape:
// the same text once the JSON is decoded, and no digest in the raw bytes.
std::string Escaped(const std::string& digest) {
  std::string out = "sha256:";
  for (char c : digest.substr(7)) out += "\\u00" + fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

// A data directory with the owners alice and bob, one server on it (a second
// one on demand), and the store opened beside them.
class ManifestBlobsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::New(data_);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    store_ = *st;
    for (const char* name : {"alice", "bob"}) ASSERT_TRUE(store_->CreateOwner(name, kPass, std::nullopt).has_value());
    a_ = std::make_unique<ServerProcess>(data_, env_);
  }

  // `user` is an owner's name (Basic credentials) or a whole Authorization
  // value ("Bearer ...").
  static HttpReply Call(const ServerProcess& srv, const std::string& method, const std::string& target,
                        const std::string& user, std::optional<std::string> body = std::nullopt,
                        const std::string& contentType = "") {
    HttpCall c;
    c.method = method;
    c.target = target;
    c.headers.emplace_back("Authorization", user.starts_with("Bearer ") ? user : BasicAuth(user, kPass));
    if (!contentType.empty()) c.headers.emplace_back("Content-Type", contentType);
    c.body = std::move(body);
    return srv.Call(c);
  }

  // Stores `content` as a blob through `user`'s repository; returns its digest.
  std::string PutBlob(const std::string& content, const std::string& user = "alice") {
    std::string d = Sha256Of(content);
    auto r = Call(*a_, "POST", "/v2/" + user + "/app/blobs/uploads/?digest=" + d, user, content);
    EXPECT_EQ(r.status, 201) << r.body;
    return d;
  }

  std::string blobFile(const std::string& digest) const {
    return data_ + "/blobs/sha256/" + digest.substr(7, 2) + "/" + digest.substr(7);
  }
  // Stores `n` blobs as files laid out as the store keeps them (faster than
  // uploading each); returns their digests.
  std::vector<std::string> StoreBlobs(const std::string& prefix, int n) const {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      std::string content = prefix + std::to_string(i);
      out.push_back(Sha256Of(content));
      WriteFile(blobFile(out.back()), content);
    }
    return out;
  }

  std::string repoDir(const std::string& owner, const std::string& name) const {
    return data_ + "/repos/" + owner + "/" + name;
  }

  // A registry token of `user` for pull and push on `repo`: requests that
  // carry it skip the password hash, so they reach the store at once.
  std::string Token(const std::string& user, const std::string& repo) {
    auto r = Call(*a_, "GET", std::string("/token?service=") + kService + "&scope=repository:" + repo + ":pull,push",
                  user);
    EXPECT_EQ(r.status, 200) << r.body;
    try {
      return "Bearer " + std::string(boost::json::parse(r.body).at("token").as_string());
    } catch (...) {
      return "";
    }
  }

  TempDir tmp_;
  std::string data_ = tmp_ / "data";
  Env env_ = {{"REGISTRY_PUBLIC_URL", kPublicURL}, {"REGISTRY_ADMIN_TOKEN", kAdminToken}};
  std::shared_ptr<store::Store> store_;
  std::unique_ptr<ServerProcess> a_;
};

// Which pushes are refused for a missing blob and which are not. A refused
// push stores nothing (not even the repository's directory) and names the
// missing digest; once the client uploads it, the same push is accepted.
TEST_F(ManifestBlobsE2E, PushOfAnImageWithoutItsBlobsIsRefusedAndStoresNothing) {
  const std::string cfg = PutBlob("config");
  const std::string layer = PutBlob("layer");
  const std::string missing = Sha256Of("never uploaded");
  struct Case {
    const char* name;
    std::string contentType;  // "" sends none (the default: an OCI image manifest)
    std::string body;
    std::string missing;  // "" when the push is accepted
  };
  const Case cases[] = {
      {"complete OCI image", kOCIManifest, Image(kOCIManifest, Desc(cfg), {Desc(layer)}), ""},
      {"missing config", kOCIManifest, Image(kOCIManifest, Desc(missing), {Desc(layer)}), missing},
      {"missing layer", kOCIManifest, Image(kOCIManifest, Desc(cfg), {Desc(layer), Desc(missing)}), missing},
      {"no Content-Type, missing layer", "", Image(kOCIManifest, Desc(cfg), {Desc(missing)}), missing},
      {"media type with a parameter", kOCIManifest + "; charset=utf-8",
       Image(kOCIManifest, Desc(cfg), {Desc(missing)}), missing},
      {"Docker schema 2, missing layer", kDockerManifest, Image(kDockerManifest, Desc(cfg), {Desc(missing)}),
       missing},
      {"Docker schema 2 by the body's media type only", "application/json",
       Image(kDockerManifest, Desc(missing), {}), missing},
      {"missing layer written with escapes", kOCIManifest,
       Image(kOCIManifest, Desc(cfg), {Desc(Escaped(missing))}), missing},
      {"present layer written with escapes", kOCIManifest, Image(kOCIManifest, Desc(cfg), {Desc(Escaped(layer))}),
       ""},
      {"malformed layer digest", kOCIManifest, Image(kOCIManifest, Desc(cfg), {Desc("sha256:XYZ")}), "sha256:XYZ"},
      {"missing subject", kOCIManifest,
       Image(kOCIManifest, Desc(cfg), {Desc(layer)}, R"(,"subject":)" + Desc(missing)), ""},
      {"missing subject and missing layer", kOCIManifest,
       Image(kOCIManifest, Desc(cfg), {Desc(missing)}, R"(,"subject":)" + Desc(Sha256Of("subject"))), missing},
      {"non-distributable layer with urls", kOCIManifest,
       Image(kOCIManifest, Desc(cfg), {Desc(missing, R"(,"urls":["https://example.invalid/l"])")}), ""},
      {"index with a missing child", kOCIIndex,
       R"({"schemaVersion":2,"mediaType":")" + kOCIIndex + R"(","manifests":[)" + Desc(missing) + "]}", ""},
      {"config alone, no layers key", kOCIManifest, ConfigOnly(kOCIManifest, Desc(cfg), ""), ""},
      {"config alone, layers null, Docker schema 2", kDockerManifest,
       ConfigOnly(kDockerManifest, Desc(cfg), R"(,"layers":null)"), ""},
      {"config alone, missing config", kOCIManifest, ConfigOnly(kOCIManifest, Desc(missing), ""), missing},
      {"config alone, layers null, missing config", kOCIManifest,
       ConfigOnly(kOCIManifest, Desc(missing), R"(,"layers":null)"), missing},
      {"not an image manifest", "application/vnd.example+json", Image("application/vnd.example+json", Desc(missing), {}),
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string repo = "r" + std::to_string(n++);
    const std::string target = "/v2/alice/" + repo + "/manifests/v1";
    auto put = Call(*a_, "PUT", target, "alice", c.body, c.contentType);
    if (c.missing.empty()) {
      ASSERT_EQ(put.status, 201) << put.body;
      EXPECT_EQ(Call(*a_, "GET", target, "alice").body, c.body);
      continue;
    }
    EXPECT_EQ(put.status, 400) << put.body;
    EXPECT_EQ(put.ErrorField("code"), "MANIFEST_BLOB_UNKNOWN");
    EXPECT_THAT(put.ErrorField("message"), HasSubstr(c.missing));
    EXPECT_FALSE(fs::exists(repoDir("alice", repo))) << "something was stored";
    EXPECT_EQ(Call(*a_, "GET", "/v2/alice/" + repo + "/manifests/" + Sha256Of(c.body), "alice").status, 404);
    EXPECT_EQ(Call(*a_, "GET", target, "alice").status, 404);
  }
  // The client uploads what was missing and pushes again.
  ASSERT_EQ(PutBlob("never uploaded"), missing);
  auto again = Call(*a_, "PUT", "/v2/alice/r1/manifests/v1", "alice", cases[1].body, kOCIManifest);
  EXPECT_EQ(again.status, 201) << again.body;
}

// A client that finds a blob present skips its upload; another owner deletes
// the blob before the manifest arrives. The push is refused (the client
// uploads the blob again) instead of acknowledging an image without its
// layer; after that the other owner's deletion is refused. Fresh and old blobs
// alike.
TEST_F(ManifestBlobsE2E, HeadThenAnotherOwnersDeleteThenPushIsRefused) {
  for (bool old : {false, true}) {
    SCOPED_TRACE(old ? "2-day-old blob" : "fresh blob");
    const std::string content = old ? "old shared layer" : "fresh shared layer";
    const std::string layer = PutBlob(content);
    const std::string cfg = PutBlob(std::string("config of bob ") + (old ? "1" : "2"), "bob");
    if (old) Backdate(blobFile(layer), 2 * 86400);
    const std::string repo = old ? "old" : "fresh";
    const std::string body = Image(kOCIManifest, Desc(cfg), {Desc(layer)});

    ASSERT_EQ(Call(*a_, "HEAD", "/v2/bob/" + repo + "/blobs/" + layer, "bob").status, 200);
    auto del = Call(*a_, "DELETE", "/v2/alice/app/blobs/" + layer, "alice");
    ASSERT_EQ(del.status, 202) << del.body;
    auto put = Call(*a_, "PUT", "/v2/bob/" + repo + "/manifests/v1", "bob", body, kOCIManifest);
    EXPECT_EQ(put.status, 400) << put.body;
    EXPECT_EQ(put.ErrorField("code"), "MANIFEST_BLOB_UNKNOWN");
    EXPECT_THAT(put.ErrorField("message"), HasSubstr(layer));
    EXPECT_FALSE(fs::exists(repoDir("bob", repo)));

    // The client uploads the layer again; now the push is acknowledged and
    // the layer stays.
    ASSERT_EQ(PutBlob(content, "bob"), layer);
    ASSERT_EQ(Call(*a_, "PUT", "/v2/bob/" + repo + "/manifests/v1", "bob", body, kOCIManifest).status, 201);
    auto denied = Call(*a_, "DELETE", "/v2/alice/app/blobs/" + layer, "alice");
    EXPECT_EQ(denied.status, 403) << denied.body;
    EXPECT_EQ(Call(*a_, "GET", "/v2/bob/" + repo + "/blobs/" + layer, "bob").status, 200);
  }
}

// A deletion walks thousands of stored manifests (of an owner that sorts
// after bob, so the walk has passed bob's repositories when a push of his
// lands) while bob pushes manifests naming the blob, on the same server or
// on another server of the same data directory. Whatever the interleaving,
// every acknowledged manifest's blobs are there at the end.
class DeleteWalkRaceE2E : public ManifestBlobsE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(DeleteWalkRaceE2E, AcknowledgedManifestsKeepTheirBlobs) {
  const bool twoServers = GetParam();
  // Manifests of another owner, written as the store lays them out.
  constexpr int kStored = 3000;
  for (int i = 0; i < kStored; ++i) {
    std::string body = Image(kOCIManifest, Desc(Sha256Of("filler config " + std::to_string(i))), {});
    std::string dir = repoDir("filler", "r" + std::to_string(i / 100)) + "/manifests/";
    std::string hex = Sha256Of(body).substr(7);
    WriteFile(dir + hex, body);
    WriteFile(dir + hex + ".mediatype", kOCIManifest);
  }
  std::unique_ptr<ServerProcess> b;
  if (twoServers) b = std::make_unique<ServerProcess>(data_, env_);
  const ServerProcess& pushVia = twoServers ? *b : *a_;

  // Tokens: no password hash delays a request on its way to the store.
  const std::string alice = Token("alice", "alice/app"), bob = Token("bob", "bob/race");
  ASSERT_FALSE(alice.empty() || bob.empty());

  struct Acked {
    std::string digest;
    std::vector<std::string> blobs;
  };
  std::vector<Acked> acked;
  int refusedPushes = 0, deniedDeletes = 0;
  const std::string cfg = PutBlob("bob's config", "bob");
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string layer = PutBlob("contested layer " + std::to_string(round));
    // Which request starts first alternates; the other follows after a
    // delay that differs from round to round, so the two meet at other
    // points of the walk and of the push.
    const bool pushFirst = round % 2 == 1;
    const auto delay = std::chrono::milliseconds(2 * (round / 2));
    std::atomic<bool> deleting{false}, pushing{false}, done{false};
    HttpReply del;
    std::thread deleter([&] {
      if (pushFirst) {
        while (!pushing.load()) std::this_thread::yield();
        std::this_thread::sleep_for(delay);
      }
      deleting.store(true);
      del = Call(*a_, "DELETE", "/v2/alice/app/blobs/" + layer, alice);
      done.store(true);
    });
    if (!pushFirst) {
      while (!deleting.load()) std::this_thread::yield();
      std::this_thread::sleep_for(delay);
    }
    pushing.store(true);
    // Pushes until the deletion has answered, and one more after it.
    for (int i = 0; i < 1000; ++i) {
      bool last = done.load();
      std::string body = Image(kOCIManifest, Desc(cfg), {Desc(layer)},
                               R"(,"annotations":{"n":")" + std::to_string(round * 1000 + i) + R"("})");
      auto put = Call(pushVia, "PUT", "/v2/bob/race/manifests/" + Sha256Of(body), bob, body, kOCIManifest);
      if (put.status == 201) {
        acked.push_back({Sha256Of(body), {cfg, layer}});
      } else {
        EXPECT_EQ(put.status, 400) << put.body;
        EXPECT_EQ(put.ErrorField("code"), "MANIFEST_BLOB_UNKNOWN");
        ++refusedPushes;
      }
      if (last) break;
    }
    deleter.join();
    EXPECT_TRUE(del.status == 202 || del.status == 403) << del.status << " " << del.body;
    if (del.status == 403) ++deniedDeletes;
  }
  RecordProperty("denied_deletes", deniedDeletes);
  RecordProperty("refused_pushes", refusedPushes);
  for (const auto& m : acked) {
    EXPECT_TRUE(fs::exists(repoDir("bob", "race") + "/manifests/" + m.digest.substr(7)));
    for (const auto& d : m.blobs) {
      EXPECT_EQ(Sha256Of(ReadFileOr(blobFile(d))), d) << "manifest " << m.digest << " acknowledged, blob lost";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, DeleteWalkRaceE2E, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TwoServers" : "OneServer"; });

// A manifest that writes the digests it names with \u escapes: another
// owner's deletion sees them (403) and garbage collection keeps the blobs,
// wherever in the manifest the digest stands.
TEST_F(ManifestBlobsE2E, DigestsWrittenWithEscapesCountForDeletionAndCollection) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& cfg, const std::string& blob)> body;
  };
  const Case cases[] = {
      {"layer", [](const std::string& cfg, const std::string& b) {
         return Image(kOCIManifest, Desc(cfg), {Desc(Escaped(b))});
       }},
      {"config, prefix escaped too", [](const std::string&, const std::string& b) {
         std::string d = Escaped(b);
         return Image(kOCIManifest, Desc("\\u0073ha256:" + d.substr(7)), {});
       }},
      {"annotation value", [](const std::string& cfg, const std::string& b) {
         return Image(kOCIManifest, Desc(cfg), {}, R"(,"annotations":{"ref":")" + Escaped(b) + R"("})");
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string repo = "esc" + std::to_string(n++);
    const std::string cfg = PutBlob("escaped config of " + repo, "bob");
    const std::string blob = PutBlob("escaped blob of " + repo, "bob");
    const std::string body = c.body(cfg, blob);
    ASSERT_EQ(body.find(blob), std::string::npos) << "the digest stands unescaped in the body";
    ASSERT_EQ(Call(*a_, "PUT", "/v2/bob/" + repo + "/manifests/v1", "bob", body, kOCIManifest).status, 201);

    auto del = Call(*a_, "DELETE", "/v2/alice/app/blobs/" + blob, "alice");
    EXPECT_EQ(del.status, 403) << del.body;
    EXPECT_EQ(del.ErrorField("code"), "DENIED");

    Backdate(blobFile(blob), 2 * 86400);
    Backdate(blobFile(cfg), 2 * 86400);
    auto gc = RunLodestow({"gc"}, {{"USER_DATA_DIR", data_}});
    ASSERT_EQ(gc.exitCode, 0) << gc.err;
    EXPECT_EQ(gc.out.find(blob.substr(7)), std::string::npos) << gc.out;
    EXPECT_EQ(Sha256Of(ReadFileOr(blobFile(blob))), blob) << "collected";
    EXPECT_EQ(Call(*a_, "GET", "/v2/bob/" + repo + "/blobs/" + blob, "bob").status, 200);
  }
}

// A push holds one descriptor at a time, whatever its manifest names: with
// the server allowed 256 open files, pushes that each name far more stored
// blobs than that are all accepted, at once, and an upload beside them too.
TEST_F(ManifestBlobsE2E, PushesNamingMoreBlobsThanTheServerHasDescriptorsAreAccepted) {
  constexpr int kBlobs = 1500, kPushes = 6;
  const std::vector<std::string> blobs = StoreBlobs("many blobs ", kBlobs);
  const std::string cfg = PutBlob("config of many");
  struct rlimit lim{256, 256};
  ASSERT_EQ(::prlimit(a_->pid(), RLIMIT_NOFILE, &lim, nullptr), 0) << "prlimit: " << std::strerror(errno);
  const std::string token = Token("alice", "alice/many");
  ASSERT_FALSE(token.empty());

  std::vector<HttpReply> replies(kPushes);
  std::vector<std::thread> pushers;
  for (int p = 0; p < kPushes; ++p) {
    pushers.emplace_back([&, p] {
      std::vector<std::string> layers;
      for (int i = 0; i < kBlobs; ++i) layers.push_back(Desc(blobs[(i + p * 100) % kBlobs]));
      std::string body = Image(kOCIManifest, Desc(cfg), layers, R"(,"annotations":{"p":")" + std::to_string(p) + R"("})");
      replies[p] = Call(*a_, "PUT", "/v2/alice/many/manifests/p" + std::to_string(p), token, body, kOCIManifest);
    });
  }
  auto upload = Call(*a_, "POST", "/v2/alice/many/blobs/uploads/?digest=" + Sha256Of("beside"), token,
                     std::string("beside"));
  for (auto& t : pushers) t.join();
  for (int p = 0; p < kPushes; ++p) EXPECT_EQ(replies[p].status, 201) << p << ": " << replies[p].body;
  EXPECT_EQ(upload.status, 201) << upload.body;
}

// Rounds of two clients pushing one new manifest to the tags a and b while
// another owner deletes its layer and a third client uploads the layer again
// and again, as clients told it is unknown do. Every push answered 201 keeps
// its tag and its manifest, by tag and by digest, whatever the other push of
// the same bytes was answered.
TEST_F(ManifestBlobsE2E, PushesOfOneManifestKeepEveryAcknowledgement) {
  constexpr int kRounds = 400;
  constexpr auto kRaceFor = std::chrono::seconds(12);
  const std::string cfg = PutBlob("config of the contested image");
  const std::string alice = Token("alice", "alice/app"), bob = Token("bob", "bob/app");
  ASSERT_FALSE(alice.empty() || bob.empty());
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + kRaceFor;
  int acknowledged = 0, deleted = 0, rounds = 0;
  for (int round = 0; round < kRounds && Clock::now() < end; ++round, ++rounds) {
    // A layer of its own each round: no manifest of alice names it yet, so
    // bob's deletion may find it unnamed.
    const std::string layerBytes = "contested layer " + std::to_string(round);
    const std::string layer = PutBlob(layerBytes);
    const std::string body = Image(kOCIManifest, Desc(cfg), {Desc(layer)});
    const std::string digest = Sha256Of(body);
    HttpReply replies[2];
    std::atomic<int> answered{0};
    std::latch go(4);
    auto push = [&](int i) {
      go.arrive_and_wait();
      replies[i] = Call(*a_, "PUT", std::string("/v2/alice/app/manifests/") + (i == 0 ? "a" : "b"), alice, body,
                        kOCIManifest);
      ++answered;
    };
    std::thread a(push, 0), b(push, 1);
    std::thread deletion([&] {
      go.arrive_and_wait();
      if (Call(*a_, "DELETE", "/v2/bob/app/blobs/" + layer, bob).status == 202) ++deleted;
    });
    std::thread uploads([&] {
      go.arrive_and_wait();
      for (int i = 0; i < 1000 && answered < 2; ++i) {
        Call(*a_, "POST", "/v2/alice/app/blobs/uploads/?digest=" + layer, alice, layerBytes);
      }
    });
    for (auto* t : {&a, &b, &deletion, &uploads}) t->join();
    for (int i = 0; i < 2; ++i) {
      const std::string tag = i == 0 ? "a" : "b";
      if (replies[i].status != 201) {
        ASSERT_EQ(replies[i].status, 400) << replies[i].body;
        EXPECT_THAT(replies[i].body, HasSubstr("MANIFEST_BLOB_UNKNOWN"));
        continue;
      }
      ++acknowledged;
      for (const std::string& ref : {tag, digest}) {
        auto got = Call(*a_, "GET", "/v2/alice/app/manifests/" + ref, alice);
        ASSERT_EQ(got.status, 200) << "round " << round << ": the acknowledged push to " << tag
                                   << " lost its manifest (" << ref << ")";
        EXPECT_EQ(got.body, body);
      }
    }
  }
  std::cout << rounds << " rounds: " << acknowledged << " pushes acknowledged, " << deleted << " deletions\n";
  EXPECT_GT(deleted, 0) << "no deletion raced the pushes";
  EXPECT_GT(acknowledged, 0);
}

// A repository deleted again and again while four clients push into it:
// neither side is answered 5xx; a push acknowledged before a deletion was
// sent is gone with the repository, pushes sent after the last deletion
// answered stand whole, and no tag names a missing manifest.
TEST_F(ManifestBlobsE2E, RepositoryDeletionRacesPushesCleanly) {
  constexpr int kPushers = 4;
  constexpr auto kRaceFor = std::chrono::seconds(4);
  const std::string cfg = PutBlob("config of the deleted repository");
  const std::string layer = PutBlob("layer of the deleted repository");
  const std::string token = Token("alice", "alice/app");
  ASSERT_FALSE(token.empty());
  using Clock = std::chrono::steady_clock;
  struct Push {
    Clock::time_point sent, answered;
    std::string digest, tag;
    int status = 0;
    std::string body;
  };
  std::atomic<bool> stop{false};
  std::vector<std::vector<Push>> pushes(kPushers);
  std::atomic<int> answered[kPushers] = {};
  auto push = [&](int p, int i) {
    Push r;
    std::string body = Image(kOCIManifest, Desc(cfg), {Desc(layer)},
                             R"(,"annotations":{"n":")" + std::to_string(p * 100000 + i) + R"("})");
    r.digest = Sha256Of(body);
    r.tag = "t" + std::to_string(p);
    r.sent = Clock::now();
    auto reply = Call(*a_, "PUT", "/v2/alice/app/manifests/" + r.tag, token, body, kOCIManifest);
    r.answered = Clock::now();
    r.status = reply.status;
    r.body = reply.body;
    pushes[p].push_back(std::move(r));
    ++answered[p];
  };
  std::vector<std::thread> pushers;
  for (int p = 0; p < kPushers; ++p) {
    pushers.emplace_back([&, p] {
      for (int i = 0; i < 100000 && !stop.load(); ++i) push(p, i);
    });
  }
  struct Deletion {
    Clock::time_point sent, answered;
    int status = 0;
    std::string body;
  };
  std::vector<Deletion> deletions;
  HttpCall del;
  del.method = "DELETE";
  del.target = "/_mgmt/repos/alice/app";
  del.headers.emplace_back("Authorization", std::string("Bearer ") + kAdminToken);
  const auto end = Clock::now() + kRaceFor;
  for (int i = 0; i < 100000 && Clock::now() < end; ++i) {
    Deletion d;
    d.sent = Clock::now();
    auto reply = a_->Call(del);
    d.answered = Clock::now();
    d.status = reply.status;
    d.body = reply.body;
    deletions.push_back(std::move(d));
    // Paced by the pushes' progress, not by the clock: the next deletion
    // waits (bounded) until every client was answered once more, so that a
    // slow disk cannot make one push lose its repository round after round.
    int seen[kPushers];
    for (int p = 0; p < kPushers; ++p) seen[p] = answered[p].load();
    for (int w = 0; w < 2000; ++w) {
      bool all = true;
      for (int p = 0; p < kPushers; ++p) all = all && answered[p].load() > seen[p];
      if (all) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  stop.store(true);
  for (auto& t : pushers) t.join();
  // One more push of each client, sent after every deletion answered.
  for (int p = 0; p < kPushers; ++p) push(p, 99999);

  ASSERT_FALSE(deletions.empty());
  for (const auto& d : deletions) EXPECT_EQ(d.status, 204) << d.body;
  const Clock::time_point lastDeletionSent = deletions.back().sent;
  int early = 0;
  for (const auto& list : pushes) {
    for (const auto& r : list) {
      ASSERT_EQ(r.status, 201) << r.body;
      if (r.answered < lastDeletionSent) {
        ++early;
        EXPECT_FALSE(fs::exists(repoDir("alice", "app") + "/manifests/" + r.digest.substr(7)))
            << "acknowledged before a deletion, still there";
      }
    }
    const Push& last = list.back();
    EXPECT_EQ(ReadFileOr(repoDir("alice", "app") + "/tags/" + last.tag), last.digest) << "the last push lost its tag";
    auto got = Call(*a_, "GET", "/v2/alice/app/manifests/" + last.tag, token);
    EXPECT_EQ(got.status, 200) << got.body;
  }
  EXPECT_GT(early, 0);
  for (const auto& e : fs::directory_iterator(repoDir("alice", "app") + "/tags")) {
    std::string d = ReadFileOr(e.path());
    EXPECT_TRUE(fs::exists(repoDir("alice", "app") + "/manifests/" + d.substr(7))) << e.path() << " names a missing manifest";
  }
  // Nothing of the deleted repositories is left beside the new one.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(data_ + "/repos/alice")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"app"});
}

}  // namespace
