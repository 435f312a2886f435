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

// Two servers on one data directory delete, push again and list one
// referrer at once, with and without the no-replace rename and unnamed
// files. The listing is large enough to be built in a file of its own.
// Every answer is whole: a listing holds whole records of manifests that
// were pushed, its length is its body's, a HEAD's length is a GET's, a
// deletion answers 202 or 404, and nothing is left in "uploads".
TEST(RacedRefusals, TwoServersDeleteAndListOneReferrerAtOnce) {
  const std::string kIndex = "application/vnd.oci.image.index.v1+json";
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "no-replace rename and unnamed files refused" : "both available");
    TempDir tmp;
    const std::string data = tmp / "data", refusals = tmp / "refusals.log";
    {
      auto st = store::New(data);
      ASSERT_TRUE(st) << st.error().message();
      ASSERT_TRUE((*st)->CreateOwner("alice", kPass, std::nullopt));
    }
    Env env;
    if (refused) {
      env.emplace_back("LD_PRELOAD", LODESTOW_REFUSE_NOREPLACE);
      env.emplace_back("LODESTOW_REFUSALS_LOG", refusals);
    }
    ServerProcess a(data, env), b(data, env);
    const ServerProcess* servers[] = {&a, &b};
    auto call = [](const ServerProcess& srv, const std::string& method, const std::string& target,
                   std::optional<std::string> body = std::nullopt) {
      HttpCall c{method, target, {{"Authorization", BasicAuth("alice", kPass)}}};
      if (body) c.headers.emplace_back("Content-Type", "application/vnd.oci.image.index.v1+json");
      c.body = std::move(body);
      return srv.Call(c);
    };

    const std::string subjectBody = R"({"schemaVersion":2,"manifests":[]})";
    const std::string subject = Sha256Of(subjectBody);
    ASSERT_EQ(call(a, "PUT", "/v2/alice/app/manifests/s", subjectBody).status, 201);
    auto referrer = [&](int annotations) {
      std::string body = R"({"schemaVersion":2,"mediaType":")" + kIndex + R"(","manifests":[],"subject":{"mediaType":")" +
                         kIndex + R"(","digest":")" + subject + R"(","size":)" + std::to_string(subjectBody.size()) +
                         R"(},"annotations":{)";
      for (int i = 0; i < annotations; ++i) {
        body += (i ? "," : "") + std::string("\"k") + std::to_string(100000 + i) + "\":\"" + std::string(90, 'v') + "\"";
      }
      return body + "}}";
    };
    const std::string kept = referrer(1), churned = referrer(4000);  // the second: some 400 KiB of record
    const std::string keptDigest = Sha256Of(kept), churnedDigest = Sha256Of(churned);
    ASSERT_EQ(call(a, "PUT", "/v2/alice/app/manifests/" + keptDigest, kept).status, 201);
    ASSERT_EQ(call(a, "PUT", "/v2/alice/app/manifests/" + churnedDigest, churned).status, 201);
    const std::string referrers = "/v2/alice/app/referrers/" + subject;
    // The listing with both, and with the one that stays.
    const auto both = call(a, "GET", referrers);
    ASSERT_EQ(both.status, 200);
    ASSERT_GT(both.body.size(), size_t(256) << 10);
    ASSERT_EQ(call(a, "DELETE", "/v2/alice/app/manifests/" + churnedDigest).status, 202);
    const auto one = call(a, "GET", referrers);
    ASSERT_EQ(one.status, 200);
    ASSERT_LT(one.body.size(), both.body.size());

    constexpr int kRounds = 12;
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 2; ++c) {
      // A deleter and pusher on each server.
      clients.emplace_back([&, c] {
        for (int r = 0; r < kRounds; ++r) {
          auto put = call(*servers[c], "PUT", "/v2/alice/app/manifests/" + churnedDigest, churned);
          if (put.status != 201) ++wrong;
          EXPECT_EQ(put.status, 201) << put.body;
          auto del = call(*servers[1 - c], "DELETE", "/v2/alice/app/manifests/" + churnedDigest);
          if (del.status != 202 && del.status != 404) ++wrong;
          EXPECT_TRUE(del.status == 202 || del.status == 404) << del.status << " " << del.body;
        }
      });
      // A reader on each server: each listing is one of the two.
      clients.emplace_back([&, c] {
        for (int r = 0; r < 3 * kRounds; ++r) {
          const std::string method = r % 3 == 2 ? "HEAD" : "GET";
          auto got = call(*servers[c], method, referrers);
          if (got.status != 200) {
            ++wrong;
            ADD_FAILURE() << method << " " << got.status << " " << got.body.substr(0, 300);
            continue;
          }
          const std::string length = got.Header("Content-Length");
          bool whole = method == "GET" ? (got.body == both.body || got.body == one.body)
                                       : (length == std::to_string(both.body.size()) ||
                                          length == std::to_string(one.body.size()));
          if (method == "GET") whole = whole && length == std::to_string(got.body.size());
          if (!whole) {
            ++wrong;
            ADD_FAILURE() << method << " answered a listing that is neither: length " << length;
          }
        }
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(wrong.load(), 0) << a.log() << b.log();

    // Settled: deleted, the manifest and its record are gone together.
    auto last = call(b, "DELETE", "/v2/alice/app/manifests/" + churnedDigest);
    EXPECT_TRUE(last.status == 202 || last.status == 404) << last.body;
    EXPECT_EQ(call(a, "GET", "/v2/alice/app/manifests/" + churnedDigest).status, 404);
    EXPECT_EQ(call(a, "GET", referrers).body, one.body);
    EXPECT_EQ(ListTree(data + "/uploads"), std::vector<std::string>{});
    if (refused) {
      EXPECT_NE(ReadFileOr(refusals).find("O_TMPFILE"), std::string::npos) << "no listing met the refusal";
    }
    EXPECT_TRUE(a.running());
    EXPECT_TRUE(b.running());
  }
}

}  // namespace
