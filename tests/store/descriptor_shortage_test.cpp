// Store operations that reach their open-file limit part way: each is run in
// a forked child allowed only a few more descriptors (1, 2, ... in turn), on
// a real data directory, and what it answered is held against what it left
// on disk. An operation may fail when descriptors run out; it must never
// answer as if it had done its work when it did something else.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "store/manifests.hpp"
#include "store/store.hpp"
#include "support/files.hpp"
#include "support/harness.hpp"
#include "support/store_fixture.hpp"

namespace fs = std::filesystem;

namespace {

const std::string kIndexMT = "application/vnd.oci.image.index.v1+json";
// The most descriptors any operation below is given.
constexpr int kMostFree = 10;
// The child's exit code when its limit could not be set.
constexpr int kNoLimitSet = 250;

// Runs `body` in a forked child in which exactly `free` more descriptors can
// be opened (the soft open-file limit set just above the `free` lowest unused
// descriptor numbers), and returns its exit code (-1 when it did not exit).
int withFreeDescriptors(int free, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int seen = 0, fd = 0;
    for (; fd < 65536; ++fd) {
      if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF && ++seen == free) break;
    }
    struct rlimit lim;
    if (seen != free || ::getrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(kNoLimitSet);
    lim.rlim_cur = static_cast<rlim_t>(fd + 1);
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(kNoLimitSet);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string hexOf(const std::string& digest) { return digest.substr(7); }

class DescriptorShortageTest : public testing_support::StoreTest {
 protected:
  std::string push(const std::string& ref, const std::string& body) {
    auto r = st_->PutManifest("o", "n", ref, kIndexMT, body);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? r->Digest : "";
  }
  std::string repo() const { return data_ + "/repos/o/n"; }
};

// A deletion by digest that answers success has removed the manifest and
// its referrer record; whatever it answers, no record is left naming a
// manifest that is gone (the referrers listing would name it for ever, and
// a retried deletion finds nothing to delete).
TEST_F(DescriptorShortageTest, ADeletedReferrerLeavesNoRecordBehind) {
  const std::string subject = push("subject", R"({"schemaVersion":2,"manifests":[]})");
  for (int free = 1; free <= kMostFree; ++free) {
    SCOPED_TRACE("descriptors free: " + std::to_string(free));
    const std::string body = R"({"schemaVersion":2,"manifests":[],"annotations":{"n":")" + std::to_string(free) +
                             R"("},"subject":{"mediaType":")" + kIndexMT + R"(","digest":")" + subject +
                             R"(","size":36}})";
    const std::string referrer = push("r" + std::to_string(free), body);
    ASSERT_FALSE(referrer.empty());
    const std::string manifest = repo() + "/manifests/" + hexOf(referrer);
    const std::string record = repo() + "/referrers/" + hexOf(subject) + "/" + hexOf(referrer) + ".json";
    ASSERT_TRUE(fs::exists(record));

    int code = withFreeDescriptors(free, [&] { return st_->DeleteManifest("o", "n", referrer) ? 1 : 0; });
    ASSERT_NE(code, kNoLimitSet);
    ASSERT_TRUE(code == 0 || code == 1) << code;
    if (code == 0) {
      EXPECT_FALSE(fs::exists(manifest)) << "deleted, yet the manifest is there";
      EXPECT_FALSE(fs::exists(record)) << "deleted, yet its referrer record is there";
    }
    if (!fs::exists(manifest)) {
      EXPECT_FALSE(fs::exists(record)) << "a record names a manifest that is gone";
    }
    auto listed = st_->ListReferrers("o", "n", subject, "");
    ASSERT_TRUE(listed.has_value());
    for (const auto& d : *listed) {
      if (d.Digest == referrer) {
        EXPECT_TRUE(fs::exists(manifest)) << "the listing names a deleted manifest";
      }
    }
  }
}

// A manifest opened for a fetch carries the media type it was pushed with,
// or the open fails: a side file that cannot be read is no manifest without
// a media type.
TEST_F(DescriptorShortageTest, AnOpenedManifestHasTheMediaTypeItWasPushedWith) {
  const std::string digest = push("t", R"({"schemaVersion":2,"manifests":[]})");
  ASSERT_FALSE(digest.empty());
  for (int free = 1; free <= kMostFree; ++free) {
    SCOPED_TRACE("descriptors free: " + std::to_string(free));
    for (const std::string& ref : {digest, std::string("t")}) {
      SCOPED_TRACE("reference " + ref);
      int code = withFreeDescriptors(free, [&] {
        auto m = st_->OpenManifest("o", "n", ref);
        if (!m) return 0;                             // failed: the client is told
        return m->info.MediaType == kIndexMT ? 1 : 2;  // 2: served under another type
      });
      ASSERT_NE(code, kNoLimitSet);
      EXPECT_NE(code, 2) << "opened with a media type other than the one pushed";
      EXPECT_TRUE(code == 0 || code == 1 || code == 2) << code;
    }
  }
}

// Every listing a request reads, run short of descriptors: it fails, or it
// is whole. (The same shortage that an unreadable entry would be, reachable
// where the tests run as root, who reads every file.)
TEST_F(DescriptorShortageTest, ListingsAreWholeOrFail) {
  const std::string subject = push("subject", R"({"schemaVersion":2,"manifests":[]})");
  for (const char* owner : {"a", "b", "c"}) {
    for (const char* name : {"x", "y"}) {
      auto r = st_->PutManifest(owner, name, "t", kIndexMT, R"({"schemaVersion":2,"manifests":[]})");
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
  }
  for (int i = 0; i < 3; ++i) {
    const std::string body = R"({"schemaVersion":2,"manifests":[],"annotations":{"i":")" + std::to_string(i) +
                             R"("},"subject":{"mediaType":")" + kIndexMT + R"(","digest":")" + subject +
                             R"(","size":36}})";
    push("r" + std::to_string(i), body);
  }
  // A file whose name leaves it in doubt among the tags: read to decide.
  testing_support::WriteFile(repo() + "/tags/.tmp-4711", subject);
  for (int i = 0; i < 3; ++i) {
    store::TrustBinding b;
    b.Issuer = "https://issuer.example";
    b.Repository = "org/repo" + std::to_string(i);
    b.Permissions = store::Permissions{};
    ASSERT_TRUE(st_->CreateTrustBinding(b).has_value());
  }
  auto repos = st_->ListRepos();
  auto tags = st_->ListTags("o", "n");
  auto bindings = st_->ListTrustBindings();
  auto referrers = st_->ListReferrers("o", "n", subject, "");
  ASSERT_TRUE(repos && *repos && tags && bindings && referrers);
  ASSERT_EQ((*repos)->size(), 7u);
  ASSERT_EQ(bindings->size(), 3u);
  ASSERT_EQ(referrers->size(), 3u);

  for (int free = 1; free <= kMostFree; ++free) {
    SCOPED_TRACE("descriptors free: " + std::to_string(free));
    // 0: failed; 1: whole; 2: shortened.
    int code = withFreeDescriptors(free, [&] {
      auto l = st_->ListRepos();
      if (!l) return 0;
      return *l && **l == **repos ? 1 : 2;
    });
    EXPECT_TRUE(code == 0 || code == 1) << "repositories: " << code;
    code = withFreeDescriptors(free, [&] {
      auto l = st_->ListTags("o", "n");
      if (!l) return 0;
      return *l == *tags ? 1 : 2;
    });
    EXPECT_TRUE(code == 0 || code == 1) << "tags: " << code;
    code = withFreeDescriptors(free, [&] {
      auto l = st_->ListTrustBindings();
      if (!l) return 0;
      return l->size() == bindings->size() ? 1 : 2;
    });
    EXPECT_TRUE(code == 0 || code == 1) << "trust bindings: " << code;
    code = withFreeDescriptors(free, [&] {
      auto l = st_->ListReferrers("o", "n", subject, "");
      if (!l) return 0;
      return l->size() == referrers->size() ? 1 : 2;
    });
    EXPECT_TRUE(code == 0 || code == 1) << "referrers: " << code;
  }
}

}  // namespace
