// Several processes on one data directory: two servers side by side (as
// replicas behind a load balancer would run), with the store opened by the
// test beside them. Uploads, presence checks against garbage collection,
// owner changes and the signing key must come out whole whichever process
// does what.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "store/store.hpp"
#include "support/files.hpp"
#include "support/harness.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

constexpr const char* kPass = "s3cret-pass";
constexpr const char* kAdmin = "admin-token-for-tests";
constexpr const char* kPublicURL = "http://registry.invalid:5000";
constexpr const char* kService = "registry.invalid:5000";

std::string ImageManifest(const std::string& configDigest) {
  return R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
         configDigest + R"(","size":2},"layers":[]})";
}

std::string ErrorCode(const std::string& body) {
  try {
    auto v = boost::json::parse(body);
    return std::string(v.at("errors").at(0).at("code").as_string());
  } catch (...) {
    return "<no envelope: " + body + ">";
  }
}

HttpReply Call(const ServerProcess& srv, const std::string& method, const std::string& target,
               const std::string& auth, std::optional<std::string> body = std::nullopt) {
  HttpCall c;
  c.method = method;
  c.target = target;
  if (!auth.empty()) c.headers.emplace_back("Authorization", auth);
  if (method == "PUT" && body && target.find("/manifests/") != std::string::npos) {
    c.headers.emplace_back("Content-Type", "application/vnd.oci.image.manifest.v1+json");
  }
  c.body = std::move(body);
  return srv.Call(c);
}

// A registry token for alice from `srv`, good for pull and push on alice/app.
std::string AliceToken(const ServerProcess& srv) {
  auto r = Call(srv, "GET", std::string("/token?service=") + kService + "&scope=repository:alice/app:pull,push",
                BasicAuth("alice", kPass));
  EXPECT_EQ(r.status, 200) << r.body;
  try {
    return "Bearer " + std::string(boost::json::parse(r.body).at("token").as_string());
  } catch (...) {
    return "";
  }
}

// Whether process `pid` has `path` open; polls for at most ten seconds.
bool HasOpen(pid_t pid, const std::string& path) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (int i = 0; i < 5000; ++i) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      std::error_code rec;
      if (fs::read_symlink(e.path(), rec) == path) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// The status and body of the one reply on `fd`, read until its body is
// complete or the peer closes (at most ten seconds).
std::pair<int, std::string> ReadReply(int fd) {
  std::string in;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = in.find("Content-Length: ");
      size_t want = cl != std::string::npos && cl < end ? std::stoul(in.substr(cl + 16)) : 0;
      if (in.size() >= end + 4 + want) {
        return {std::stoi(in.substr(9, 3)), in.substr(end + 4, want)};
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  return {0, in};
}

class SharedDataE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::New(data_);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    store_ = *st;
    for (const char* name : {"alice", "bob"}) ASSERT_TRUE(store_->CreateOwner(name, kPass, std::nullopt).has_value());
    Env env = {{"REGISTRY_ADMIN_TOKEN", kAdmin}, {"REGISTRY_PUBLIC_URL", kPublicURL}};
    a_ = std::make_unique<ServerProcess>(data_, env);
    b_ = std::make_unique<ServerProcess>(data_, env);
  }

  std::string blobFile(const std::string& digest) const {
    return data_ + "/blobs/sha256/" + digest.substr(7, 2) + "/" + digest.substr(7);
  }

  TempDir tmp_;
  std::string data_ = tmp_ / "data";
  std::shared_ptr<store::Store> store_;
  std::unique_ptr<ServerProcess> a_, b_;
};

// A PATCH whose body is still outstanding on one server while the upload is
// completed on the other: the completion answers at once, and the body that
// comes afterwards finds the upload gone and never reaches the blob.
TEST_F(SharedDataE2E, PatchBodyAfterCompletionOnTheOtherServerNeverReachesTheBlob) {
  const std::string auth = BasicAuth("alice", kPass);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto start = Call(*a_, "POST", "/v2/alice/app/blobs/uploads/", auth);
    ASSERT_EQ(start.status, 202) << start.body;
    std::string id = start.Header("Docker-Upload-UUID");
    std::string content = "checked content " + std::to_string(round);
    ASSERT_EQ(Call(*a_, "PATCH", "/v2/alice/app/blobs/uploads/" + id, auth, content).status, 202);
    std::string digest = Sha256Of(content);

    std::string late = Pattern(100000, static_cast<unsigned>(round));
    int fd = ConnectLoopback(b_->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "PATCH /v2/alice/app/blobs/uploads/" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                "Authorization: " + auth + "\r\nContent-Length: " + std::to_string(late.size()) +
                                "\r\n\r\n"));
    // Server B is in the append, waiting for the body.
    EXPECT_TRUE(HasOpen(b_->pid(), data_ + "/uploads/" + id));

    auto done = Call(*a_, "PUT", "/v2/alice/app/blobs/uploads/" + id + "?digest=" + digest, auth);
    ASSERT_EQ(done.status, 201) << done.body;

    ASSERT_TRUE(SendAll(fd, late));
    auto [status, body] = ReadReply(fd);
    ::close(fd);
    EXPECT_EQ(status, 404) << body;
    EXPECT_EQ(ErrorCode(body), "BLOB_UPLOAD_UNKNOWN");

    EXPECT_EQ(Sha256Of(ReadFileOr(blobFile(digest))), digest);
    for (const auto* srv : {a_.get(), b_.get()}) {
      auto get = Call(*srv, "GET", "/v2/alice/app/blobs/" + digest, auth);
      EXPECT_EQ(get.status, 200);
      EXPECT_EQ(Sha256Of(get.body), digest);
      EXPECT_EQ(get.body.size(), content.size());
    }
  }
}

// Pushes that find an old blob present (HEAD on server A) and then push a
// manifest naming it, while another process collects garbage without a
// pause: every blob whose HEAD answered 200 is still there at the end. The
// collector is server B's management route, or the command line.
class CollectionRaceE2E : public SharedDataE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(CollectionRaceE2E, BlobsFoundPresentSurviveCollectionInAnotherProcess) {
  const bool commandLine = GetParam();
  const std::string auth = AliceToken(*a_);
  ASSERT_FALSE(auth.empty());
  const int blobs = 250;
  std::atomic<bool> stop{false};
  std::atomic<int> runs{0};
  std::string failure;
  std::thread collector([&] {
    HttpCall gc{"POST", "/_mgmt/gc", {{"Authorization", std::string("Bearer ") + kAdmin}}};
    for (int i = 0; i < 100000 && !stop.load(); ++i) {
      if (commandLine) {
        auto r = RunLodestow({"gc"}, {{"USER_DATA_DIR", data_}});
        if (r.exitCode != 0) {
          failure = "lodestow gc: " + r.err;
          break;
        }
      } else if (auto r = b_->Call(gc); r.status != 200) {
        failure = "POST /_mgmt/gc: " + r.body;
        break;
      }
      runs.fetch_add(1);
    }
  });
  // Each round stores an old blob the way an earlier push would have left
  // it, then pushes over it: HEAD, then a manifest naming it.
  std::vector<std::string> relied;
  int absent = 0;
  for (int i = 0; i < blobs; ++i) {
    std::string content = "old layer " + std::to_string(i);
    auto id = store_->StartUpload();
    ASSERT_TRUE(id.has_value());
    store::StringReader r(content);
    ASSERT_TRUE(store_->AppendUpload(*id, r).has_value());
    std::string d = Sha256Of(content);
    ASSERT_FALSE(store_->FinalizeUpload(*id, d));
    Backdate(blobFile(d), 2 * 86400);
    auto head = Call(*a_, "HEAD", "/v2/alice/app/blobs/" + d, auth);
    if (head.status == 404) {
      ++absent;  // collected first: a client would upload it again
      continue;
    }
    ASSERT_EQ(head.status, 200);
    auto put = Call(*a_, "PUT", "/v2/alice/app/manifests/" + Sha256Of(ImageManifest(d)), auth, ImageManifest(d));
    ASSERT_EQ(put.status, 201) << put.body;
    relied.push_back(d);
  }
  stop.store(true);
  collector.join();
  EXPECT_EQ(failure, "");
  EXPECT_GT(runs.load(), 0);
  ASSERT_EQ(relied.size() + absent, static_cast<size_t>(blobs));
  RecordProperty("collected_before_head", absent);
  for (const auto& d : relied) {
    EXPECT_EQ(Sha256Of(ReadFileOr(blobFile(d))), d) << "lost: " << d;
  }
}

INSTANTIATE_TEST_SUITE_P(Collectors, CollectionRaceE2E, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "CommandLine" : "OtherServer"; });

// A password change on one server racing a permissions change on the other:
// both changes are kept, every time.
TEST_F(SharedDataE2E, PasswordAndPermissionsChangedAtOnceAreBothKept) {
  const std::string admin = std::string("Bearer ") + kAdmin;
  for (int trial = 0; trial < 12; ++trial) {
    SCOPED_TRACE(trial);
    std::string pw = "password-" + std::to_string(trial);
    std::string scope = "t" + std::to_string(trial) + "/*";
    std::atomic<int> ready{0};
    HttpReply pwReply, permReply;
    std::thread pwThread([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      pwReply = Call(*a_, "PUT", "/_mgmt/owners/bob/password", admin, "{\"password\":\"" + pw + "\"}");
    });
    std::thread permThread([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      permReply = Call(*b_, "PUT", "/_mgmt/owners/bob/permissions", admin,
                       "{\"push\":false,\"pullScopes\":[\"" + scope + "\"]}");
    });
    pwThread.join();
    permThread.join();
    ASSERT_EQ(pwReply.status, 204) << pwReply.body;
    ASSERT_EQ(permReply.status, 204) << permReply.body;
    EXPECT_TRUE(store_->CheckPassword("bob", pw));
    auto bob = store_->GetOwner("bob");
    ASSERT_TRUE(bob.has_value());
    ASSERT_TRUE(bob->Permissions.has_value());
    EXPECT_EQ(bob->Permissions->PullScopes, std::optional<std::vector<std::string>>({scope}));
  }
}

// Two servers started at once on a new data directory keep one signing key:
// a token of either is accepted by the other.
TEST(SharedDataFresh, ServersStartedAtOnceShareOneSigningKey) {
  for (int trial = 0; trial < 5; ++trial) {
    SCOPED_TRACE(trial);
    TempDir tmp;
    std::string data = tmp / "data";
    auto st = store::New(data);
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE((*st)->CreateOwner("alice", kPass, std::nullopt).has_value());
    Env env = {{"REGISTRY_PUBLIC_URL", kPublicURL}};
    std::unique_ptr<ServerProcess> one, two;
    std::atomic<int> ready{0};
    std::thread t1([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      try {
        one = std::make_unique<ServerProcess>(data, env);
      } catch (const std::exception&) {
      }
    });
    std::thread t2([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      try {
        two = std::make_unique<ServerProcess>(data, env);
      } catch (const std::exception&) {
      }
    });
    t1.join();
    t2.join();
    ASSERT_TRUE(one && two);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data + "/token")) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"signing.key"});
    for (auto [from, to] : {std::pair{one.get(), two.get()}, std::pair{two.get(), one.get()}}) {
      std::string tok = AliceToken(*from);
      ASSERT_FALSE(tok.empty());
      auto r = Call(*to, "GET", "/v2/alice/app/tags/list", tok);
      EXPECT_NE(r.status, 401) << r.body;
    }
  }
}

}  // namespace
