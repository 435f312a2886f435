// Deletions by digest of a referrer: beside what the referrers listing does
// not count as a record (something at the record's name that is no file),
// and retried after the flush of the record's removal failed.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "support/flush_faults.hpp"
#include "support/store_fixture.hpp"

namespace fs = std::filesystem;

namespace {

const std::string kIndexMT = "application/vnd.oci.image.index.v1+json";

class ManifestDeleteReviewTest : public testing_support::StoreTest {
 protected:
  // Pushes a subject and a manifest referring to it; their results.
  std::pair<store::ManifestInfo, store::ManifestInfo> pushReferrer() {
    auto subject = st_->PutManifest("o", "n", "s", kIndexMT, R"({"schemaVersion":2,"manifests":[]})");
    EXPECT_TRUE(subject) << subject.error().message();
    if (!subject) return {};
    const std::string body = R"({"schemaVersion":2,"manifests":[],"subject":{"mediaType":")" + kIndexMT +
                             R"(","digest":")" + subject->Digest + R"(","size":36}})";
    auto referrer = st_->PutManifest("o", "n", "r", kIndexMT, body);
    EXPECT_TRUE(referrer) << referrer.error().message();
    if (!referrer) return {};
    return {*subject, *referrer};
  }
};

// A directory at the name of a referrer's record is no record: the listing
// leaves it out. The deletion of the referrer must not fail for ever on it
// (every retry meets the same directory), leaving a manifest that cannot be
// deleted.
TEST_F(ManifestDeleteReviewTest, ADirectoryAtTheRecordNameDoesNotBlockTheDeletion) {
  auto [subjectInfo, referrerInfo] = pushReferrer();
  ASSERT_FALSE(referrerInfo.Digest.empty());
  const store::ManifestInfo* subject = &subjectInfo;
  const store::ManifestInfo* referrer = &referrerInfo;
  const std::string record = st_->referrerDir("o", "n", subject->Digest) + "/" + referrer->Digest.substr(7) + ".json";
  ASSERT_TRUE(fs::remove(record));
  fs::create_directory(record);

  auto listed = st_->ListReferrers("o", "n", subject->Digest, "");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_TRUE(listed->empty());

  auto err = st_->DeleteManifest("o", "n", referrer->Digest);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(st_->DeleteManifest("o", "n", referrer->Digest), store::ErrNotFound);
  EXPECT_FALSE(st_->OpenManifest("o", "n", referrer->Digest).has_value());
}

// A deletion whose flush of the record's directory fails answers 500; the
// client retries. Until that directory is flushed, a power loss may bring
// the record back, and then it names a manifest that is gone and that no
// later deletion would find. So no retry may answer (404 or 202) while that
// flush still fails.
TEST_F(ManifestDeleteReviewTest, ARetryAfterAFailedRecordFlushFlushesTheRecordAgain) {
  auto [subjectInfo, referrerInfo] = pushReferrer();
  ASSERT_FALSE(referrerInfo.Digest.empty());
  const store::ManifestInfo* subject = &subjectInfo;
  const store::ManifestInfo* referrer = &referrerInfo;
  const std::string recordDirName = "/referrers/" + subject->Digest.substr(7);
  using testing_support::FlushFaults;
  {
    FlushFaults faults(FlushFaults::Rule{FlushFaults::kDir, recordDirName, 1, 1, EIO});
    auto err = st_->DeleteManifest("o", "n", referrer->Digest);
    ASSERT_TRUE(err) << "the record's directory could not be flushed, yet the deletion was acknowledged";
    ASSERT_EQ(faults.failed(), 1);
  }
  {
    // The disk still fails that flush: every retry must fail too.
    FlushFaults faults(FlushFaults::Rule{FlushFaults::kDir, recordDirName, 1, 1000, EIO});
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto err = st_->DeleteManifest("o", "n", referrer->Digest);
      EXPECT_TRUE(err && !base::Is(err, store::ErrNotFound))
          << "attempt " << attempt << " answered " << (err ? err.message() : "success")
          << " without flushing the record's removal (" << faults.failed() << " record flushes tried)";
    }
  }
  // Once the disk recovers, a retry finishes the deletion.
  auto err = st_->DeleteManifest("o", "n", referrer->Digest);
  EXPECT_TRUE(!err || base::Is(err, store::ErrNotFound)) << err.message();
  EXPECT_FALSE(st_->OpenManifest("o", "n", referrer->Digest).has_value());
}

}  // namespace
