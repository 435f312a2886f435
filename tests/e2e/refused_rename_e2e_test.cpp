// The real binary on a file system that refuses the no-replace rename (as NFS
// clients and many FUSE file systems do), made so by a preloaded library
// (tests/shim): blobs are uploaded and completed, manifests pushed and
// repositories deleted through the management API and the command line, all
// without the flag, and nothing a name already held is replaced.
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "support/files.hpp"
#include "support/harness.hpp"

namespace {

using namespace testing_support;

constexpr const char* kPass = "s3cret-pass";
constexpr const char* kAdmin = "admin-token-for-tests";
const std::string kManifestType = "application/vnd.oci.image.manifest.v1+json";

std::string ImageManifest(const std::string& configDigest, const std::string& tagline) {
  return R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
         configDigest + R"(","size":2},"layers":[],"annotations":{"t":")" + tagline + R"("}})";
}

class RefusedRenameE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::New(data_);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE((*st)->CreateOwner("alice", kPass, std::nullopt));
    srv_ = std::make_unique<ServerProcess>(data_, env({{"REGISTRY_ADMIN_TOKEN", kAdmin}}));
  }

  // `extra` and the preloaded refusal, with its log.
  Env env(Env extra) const {
    extra.emplace_back("LD_PRELOAD", LODESTOW_REFUSE_NOREPLACE);
    extra.emplace_back("LODESTOW_REFUSALS_LOG", refusals_);
    return extra;
  }

  HttpReply call(const std::string& method, const std::string& target, std::optional<std::string> body = std::nullopt,
                 std::vector<std::pair<std::string, std::string>> headers = {}) const {
    HttpCall c{method, target, std::move(headers)};
    c.headers.emplace_back("Authorization", BasicAuth("alice", kPass));
    c.body = std::move(body);
    return srv_->Call(c);
  }
  HttpReply admin(const std::string& method, const std::string& target) const {
    return srv_->Call({method, target, {{"Authorization", std::string("Bearer ") + kAdmin}}});
  }
  std::string blobFile(const std::string& digest) const {
    std::string hex = digest.substr(7);
    return data_ + "/blobs/sha256/" + hex.substr(0, 2) + "/" + hex;
  }
  // Pushes a config blob and a manifest tagged v1 into `repo`; the manifest's digest.
  std::string push(const std::string& repo) const {
    std::string cfg = Sha256Of("{}");
    EXPECT_EQ(call("POST", "/v2/" + repo + "/blobs/uploads/?digest=" + cfg, "{}").status, 201);
    std::string body = ImageManifest(cfg, repo);
    auto put = call("PUT", "/v2/" + repo + "/manifests/v1", body, {{"Content-Type", kManifestType}});
    EXPECT_EQ(put.status, 201) << put.body;
    return Sha256Of(body);
  }

  TempDir tmp_;
  std::string data_ = tmp_ / "data";
  std::string refusals_ = tmp_ / "refusals.log";
  std::unique_ptr<ServerProcess> srv_;
};

TEST_F(RefusedRenameE2E, UploadsCompleteOnceAndKeepTheStoredBlob) {
  const std::string content = "bytes completed twice without the no-replace rename";
  const std::string dg = Sha256Of(content);
  auto first = call("POST", "/v2/alice/app/blobs/uploads/?digest=" + dg, content);
  ASSERT_EQ(first.status, 201) << first.body;
  ASSERT_EQ(ReadFileOr(blobFile(dg)), content);
  struct stat before;
  ASSERT_EQ(::stat(blobFile(dg).c_str(), &before), 0);

  // A second upload of the same bytes through a session: a success, and the
  // stored blob is the one kept.
  auto open = call("POST", "/v2/alice/app/blobs/uploads/");
  ASSERT_EQ(open.status, 202);
  std::string id = open.Header("Docker-Upload-UUID");
  auto put = call("PUT", "/v2/alice/app/blobs/uploads/" + id + "?digest=" + dg, content);
  EXPECT_EQ(put.status, 201) << put.body;
  struct stat after;
  ASSERT_EQ(::stat(blobFile(dg).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 1u);
  EXPECT_FALSE(Exists(data_ + "/uploads/" + id));
  EXPECT_EQ(call("GET", "/v2/alice/app/blobs/" + dg).body, content);
  EXPECT_FALSE(ReadFileOr(refusals_).empty()) << "the server never met the refusal";
}

TEST_F(RefusedRenameE2E, PushesAndRepositoryDeletions) {
  std::string m = push("alice/app");
  // The same manifest again names nothing new: still a success.
  EXPECT_EQ(push("alice/app"), m);
  auto got = call("GET", "/v2/alice/app/manifests/v1");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(Sha256Of(got.body), m);
  EXPECT_FALSE(ReadFileOr(refusals_).empty()) << "the server never met the refusal";

  // Through the management API.
  auto del = admin("DELETE", "/_mgmt/repos/alice/app");
  EXPECT_EQ(del.status, 204) << del.body;
  EXPECT_FALSE(Exists(data_ + "/repos/alice/app"));
  EXPECT_EQ(call("GET", "/v2/alice/app/manifests/v1").status, 404);
  EXPECT_EQ(ListTree(data_ + "/repos/alice"), std::vector<std::string>{});

  // Through the command line, beside the server, under the same refusal.
  push("alice/tool");
  auto run = RunLodestow({"repo", "delete", "alice/tool"}, env({{"USER_DATA_DIR", data_}}));
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_FALSE(Exists(data_ + "/repos/alice/tool"));
  EXPECT_EQ(call("GET", "/v2/alice/tool/manifests/v1").status, 404);
  EXPECT_EQ(ListTree(data_ + "/repos/alice"), std::vector<std::string>{});

  // A repository pushed again after its deletion is whole.
  std::string again = push("alice/app");
  EXPECT_EQ(Sha256Of(call("GET", "/v2/alice/app/manifests/v1").body), again);
  EXPECT_TRUE(srv_->running());
}

// The steps that find a name taken and keep, take back or start over, raced
// by two server processes on one data directory, with and without the
// no-replace rename: clients completing one blob, pushing one manifest to
// tags of their own, and deleting and pushing one repository at once. No
// race is a server error, every acknowledged tag serves its manifest, the
// blob is whole and no upload is left behind.
TEST(RacedRefusals, TwoServersRaceTheSameWork) {
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "no-replace rename refused" : "no-replace rename available");
    TempDir tmp;
    const std::string data = tmp / "data", refusals = tmp / "refusals.log";
    {
      auto st = store::New(data);
      ASSERT_TRUE(st) << st.error().message();
      ASSERT_TRUE((*st)->CreateOwner("alice", kPass, std::nullopt));
    }
    Env env = {{"REGISTRY_ADMIN_TOKEN", kAdmin}};
    if (refused) {
      env.emplace_back("LD_PRELOAD", LODESTOW_REFUSE_NOREPLACE);
      env.emplace_back("LODESTOW_REFUSALS_LOG", refusals);
    }
    ServerProcess a(data, env), b(data, env);
    const ServerProcess* servers[] = {&a, &b};
    auto call = [](const ServerProcess& srv, const std::string& method, const std::string& target,
                   std::optional<std::string> body, bool asAdmin = false) {
      HttpCall c{method, target, {}};
      c.headers.emplace_back("Authorization",
                             asAdmin ? std::string("Bearer ") + kAdmin : BasicAuth("alice", kPass));
      if (body) c.headers.emplace_back("Content-Type", kManifestType);
      c.body = std::move(body);
      return srv.Call(c);
    };

    const std::string config = "{}", cfg = Sha256Of(config);
    const std::string manifest = ImageManifest(cfg, "raced");
    constexpr int kClients = 6, kRounds = 5;
    std::atomic<int> serverErrors{0};
    std::vector<std::string> acknowledged[kClients];
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        const ServerProcess& srv = *servers[c % 2];
        for (int r = 0; r < kRounds; ++r) {
          auto up = call(srv, "POST", "/v2/alice/app/blobs/uploads/?digest=" + cfg, config);
          if (up.status >= 500) ++serverErrors;
          EXPECT_EQ(up.status, 201) << up.body;
          const std::string tag = "c" + std::to_string(c) + "r" + std::to_string(r);
          auto put = call(srv, "PUT", "/v2/alice/app/manifests/" + tag, manifest);
          if (put.status >= 500) ++serverErrors;
          EXPECT_EQ(put.status, 201) << put.body;
          if (put.status == 201) acknowledged[c].push_back(tag);
          // One repository deleted by some clients while others push into it.
          if (c % 3 == 0) {
            auto del = call(srv, "DELETE", "/_mgmt/repos/alice/gone", std::nullopt, true);
            if (del.status >= 500) ++serverErrors;
            EXPECT_EQ(del.status, 204) << del.body;
          } else {
            auto again = call(srv, "PUT", "/v2/alice/gone/manifests/v1", manifest);
            if (again.status >= 500) ++serverErrors;
            EXPECT_EQ(again.status, 201) << again.body;
          }
        }
      });
    }
    for (auto& t : clients) t.join();

    EXPECT_EQ(serverErrors.load(), 0) << a.log() << b.log();
    for (const auto& tags : acknowledged) {
      for (const auto& tag : tags) {
        auto got = call(a, "GET", "/v2/alice/app/manifests/" + tag, std::nullopt);
        EXPECT_EQ(got.status, 200) << tag;
        EXPECT_EQ(got.body, manifest) << tag;
      }
    }
    EXPECT_EQ(call(b, "GET", "/v2/alice/app/blobs/" + cfg, std::nullopt).body, config);
    EXPECT_EQ(ListTree(data + "/uploads"), std::vector<std::string>{});
    if (refused) {
      EXPECT_FALSE(ReadFileOr(refusals).empty()) << "the servers never met the refusal";
    }
    EXPECT_TRUE(a.running());
    EXPECT_TRUE(b.running());
  }
}

}  // namespace
