// A fetch of a manifest beside deletions and pushes of it. A push names the
// manifest (pending) before it checks its blobs, and a deletion removes the
// manifest before its side file, so a fetch may open a manifest that has no
// side file: one whose push has not confirmed it (and may take it back), or
// one a deletion removed meanwhile. Neither is served, least of all under
// the default type, which for an index tells the client it is an image
// manifest. (A push confirms the manifest just before it names the side
// file; a fetch in that moment finds a stored manifest without its type,
// as a fetch beside the first push of a body always could, and serves the
// default: that case is counted, not refused.)
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "support/store_fixture.hpp"

namespace {

const std::string kIndexMT = "application/vnd.oci.image.index.v1+json";

class ManifestTypeRaceTest : public testing_support::StoreTest {};

// Bounded: the churn runs a fixed number of rounds and the fetches stop
// with it, or at the first one served that is pending or removed.
TEST_F(ManifestTypeRaceTest, AFetchBesidePushesAndDeletionsNeverServesAnotherType) {
  const std::string body = R"({"schemaVersion":2,"manifests":[]})";
  auto first = st_->PutManifest("o", "n", "t", kIndexMT, body);
  ASSERT_TRUE(first) << first.error().message();
  const std::string digest = first->Digest;
  constexpr int kRounds = 2000;
  std::atomic<bool> done{false}, stop{false};
  std::thread churn([&] {
    for (int i = 0; i < kRounds && !stop; ++i) {
      (void)st_->DeleteManifest("o", "n", digest);
      (void)st_->PutManifest("o", "n", digest, kIndexMT, body);
    }
    done = true;
  });
  int found = 0, wrongDeleted = 0, wrongPending = 0, wrongOther = 0;
  for (int i = 0; i < 200000 && !done && wrongDeleted + wrongPending == 0; ++i) {
    auto m = st_->OpenManifest("o", "n", digest);
    if (!m) continue;
    ++found;
    if (m->info.MediaType == kIndexMT) continue;
    struct stat sb {};
    ::fstat(m->fd.get(), &sb);
    if (sb.st_nlink == 0) {
      ++wrongDeleted;
    } else if ((sb.st_mode & 07777) == 0600) {
      ++wrongPending;
    } else {
      ++wrongOther;
    }
  }
  stop = true;
  churn.join();
  EXPECT_EQ(wrongDeleted + wrongPending, 0)
      << "of " << found << " fetches that found the manifest, served under the default type: " << wrongPending
      << " while its push had not confirmed it, " << wrongOther << " confirmed before its side file was named, "
      << wrongDeleted << " after a deletion removed it";
}

}  // namespace
