// Uploads and garbage collection running at the same time: completed blobs
// hold exactly the bytes of their digest, appends to one upload never
// interleave, and no blob that a manifest names is lost.
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "support/files.hpp"
#include "support/flush_faults.hpp"
#include "support/harness.hpp"
#include "support/locks.hpp"
#include "support/refused_rename.hpp"
#include "support/store_fixture.hpp"

namespace fs = std::filesystem;

namespace {

using testing_support::Backdate;
using testing_support::Pattern;
using testing_support::ReadFileOr;
using testing_support::Sha256Of;

// Hands out `data` in pieces of `chunk`, then ends, or fails when `fails`.
class PieceReader : public store::Reader {
 public:
  PieceReader(std::string data, size_t chunk, bool fails) : data_(std::move(data)), chunk_(chunk), fails_(fails) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (off_ == data_.size()) {
      if (fails_) return base::Fail(base::Error::New("connection reset"));
      return size_t{0};
    }
    n = std::min({n, chunk_, data_.size() - off_});
    std::memcpy(buf, data_.data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t chunk_;
  bool fails_;
  size_t off_ = 0;
};

class StoreConcurrencyTest : public testing_support::StoreTest {
 protected:
  // Uploads and completes `content`; returns its digest ("" on failure).
  std::string put(const std::string& content, size_t pieces) {
    auto id = st_->StartUpload();
    if (!id) return "";
    size_t step = content.size() / pieces + 1;
    for (size_t off = 0; off < content.size(); off += step) {
      store::StringReader r(content.substr(off, step), 8191);
      if (!st_->AppendUpload(*id, r)) return "";
    }
    std::string d = Sha256Of(content);
    return st_->FinalizeUpload(*id, d) ? "" : d;
  }
  // Every file below the repository with its bits and bytes.
  std::map<std::string, std::string> filesOf(const std::string& owner, const std::string& name) const {
    std::map<std::string, std::string> out;
    const std::string dir = data("repos/" + owner + "/" + name);
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      struct stat sb;
      if (::lstat(e.path().c_str(), &sb) != 0) continue;
      out[e.path().string().substr(dir.size())] =
          std::to_string(sb.st_mode & 07777) + " " + (S_ISREG(sb.st_mode) ? ReadFileOr(e.path().string()) : "");
    }
    return out;
  }

  // An image manifest (no "mediaType" of its own) naming a config and a
  // layer of these bytes, both stored; the layer's digest and the body.
  struct StoredImage {
    std::string layer, body;
  };
  StoredImage storedImage(const std::string& layerBytes, const std::string& configBytes) {
    StoredImage im;
    im.layer = put(layerBytes, 1);
    const std::string cfg = put(configBytes, 1);
    EXPECT_FALSE(im.layer.empty() || cfg.empty());
    im.body = R"({"schemaVersion":2,"config":{"digest":")" + cfg + R"("},"layers":[{"digest":")" + im.layer +
              R"("}]})";
    return im;
  }

  // Pushes `body` to alice/app as `tag` while a deletion of `layer` holds the
  // blob's lock: the push names its manifest and waits in its check; the
  // blob is removed under the lock (unless `layerStays`), `meanwhile` runs,
  // and the lock goes. The push's result.
  base::Result<store::ManifestInfo> pushWhileLayerGoes(const std::string& tag, const std::string& mediaType,
                                                       const std::string& body, const std::string& layer,
                                                       const std::function<void()>& meanwhile,
                                                       bool layerStays = false) {
    base::Result<store::ManifestInfo> pushed = base::Fail(base::Error::New("not run"));
    testing_support::HeldLock deletion(blobFile(layer), LOCK_EX);
    std::thread push([&] { pushed = st_->PutManifest("alice", "app", tag, mediaType, body); });
    EXPECT_TRUE(testing_support::WaiterOn(blobFile(layer))) << "the push never checked the layer";
    if (!layerStays) {
      EXPECT_EQ(::unlink(blobFile(layer).c_str()), 0);
    }
    meanwhile();
    deletion.Release();
    push.join();
    return pushed;
  }

  // An image manifest like storedImage's that names `subject`.
  std::string subjectImage(const std::string& layerBytes, const std::string& configBytes, const std::string& subject) {
    std::string body = storedImage(layerBytes, configBytes).body;
    body.pop_back();
    return body + R"(,"subject":{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" + subject +
           R"(","size":10}})";
  }

  void storeManifest(const std::string& repo, const std::string& body) {
    std::string d = Sha256Of(body);
    ASSERT_FALSE(store::writeFileAtomic(data("repos/" + repo + "/manifests/" + d.substr(7)), body, 0644));
  }
};

TEST_F(StoreConcurrencyTest, UploadsWhileGarbageCollectionRuns) {
  // Old blobs: half named by manifests, half by nothing.
  std::vector<std::string> oldNamed, oldUnnamed;
  for (int i = 0; i < 40; ++i) {
    std::string d = put("old " + std::to_string(i), 1);
    ASSERT_FALSE(d.empty());
    Backdate(blobFile(d), store::GCGracePeriod.count() + 60);
    if (i % 2 == 0) {
      oldNamed.push_back(d);
      storeManifest("old/r" + std::to_string(i % 5), "{\"layers\":[{\"digest\":\"" + d + "\"}],\"n\":" +
                                                          std::to_string(i) + "}");
    } else {
      oldUnnamed.push_back(d);
    }
  }

  const int workers = 8, perWorker = 12;
  std::atomic<int> running{workers};
  std::mutex mu;
  std::vector<std::string> completed;
  std::vector<std::string> failures;
  std::set<std::string> removed;

  std::thread gc([&] {
    for (int runs = 0; runs < 100000 && running.load() > 0; ++runs) {
      auto res = st_->GC();
      std::lock_guard lk(mu);
      if (!res) {
        failures.push_back("gc: " + res.error().message());
        break;
      }
      if (*res) removed.insert((*res)->begin(), (*res)->end());
    }
  });

  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < perWorker; ++i) {
        unsigned seed = static_cast<unsigned>(w * 1000 + i);
        std::string content = Pattern(1000 + (seed * 7919) % 300000, seed);
        // Every third upload first fails its check, then gets more bytes.
        std::string d;
        if (i % 3 == 0) {
          auto id = st_->StartUpload();
          store::StringReader r(content.substr(0, content.size() / 2));
          bool ok = id && st_->AppendUpload(*id, r) &&
                    base::Is(st_->FinalizeUpload(*id, Sha256Of(content)), store::ErrDigestMismatch);
          store::StringReader rest(content.substr(content.size() / 2), 4096);
          ok = ok && st_->AppendUpload(*id, rest) && !st_->FinalizeUpload(*id, Sha256Of(content));
          if (ok) d = Sha256Of(content);
        } else {
          d = put(content, 1 + i % 4);
        }
        // An abandoned upload beside it.
        if (auto id = st_->StartUpload()) st_->AbortUpload(*id);
        std::lock_guard lk(mu);
        if (d.empty()) {
          failures.push_back("upload failed in worker " + std::to_string(w));
          continue;
        }
        completed.push_back(d);
        std::string body = "{\"layers\":[{\"digest\":\"" + d + "\"}]}";
        std::string md = Sha256Of(body);
        if (auto err = store::writeFileAtomic(data("repos/w" + std::to_string(w) + "/r/manifests/" + md.substr(7)),
                                              body, 0644)) {
          failures.push_back(err.message());
        }
      }
      running.fetch_sub(1);
    });
  }
  for (auto& t : threads) t.join();
  gc.join();
  ASSERT_TRUE(failures.empty()) << failures.front();

  auto last = st_->GC();
  ASSERT_TRUE(last.has_value()) << last.error().message();
  if (*last) removed.insert((*last)->begin(), (*last)->end());

  EXPECT_EQ(removed, std::set<std::string>(oldUnnamed.begin(), oldUnnamed.end()));
  for (const auto& d : oldNamed) EXPECT_TRUE(fs::exists(blobFile(d))) << d;
  ASSERT_EQ(completed.size(), static_cast<size_t>(workers * perWorker));
  for (const auto& d : completed) {
    auto f = st_->OpenBlob(d);
    ASSERT_TRUE(f.has_value()) << d;
    std::string content = ReadFileOr(blobFile(d));
    EXPECT_EQ(static_cast<int64_t>(content.size()), f->size);
    EXPECT_EQ(Sha256Of(content), d);
  }
  EXPECT_TRUE(fs::is_empty(data("uploads")));
}

// Appends to one upload from many threads land whole, one after another, and
// the digest kept while they stream in is the digest of the file.
// Many clients (64) completing uploads of the same bytes at once: content that
// is stored whole is a success for every one of them, however long the
// storm lasts, and the blob stays whole with no upload left behind; also
// where the file system refuses the no-replace rename (true).
class ConcurrentCompletions : public StoreConcurrencyTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConcurrentCompletions, OfOneBlobAllSucceed) {
  std::optional<testing_support::RefusedNoReplace> refused;
  if (GetParam()) refused.emplace(EINVAL);
  constexpr int kClients = 64;
  constexpr int kRounds = 16;  // completions per client, one after the other
  const std::string content = "the same layer, pushed by many clients at once";
  const std::string digest = Sha256Of(content);
  // Every upload is made first, so that the completions alone contend.
  std::vector<std::vector<std::string>> ids(kClients);
  for (auto& mine : ids) {
    for (int r = 0; r < kRounds; ++r) {
      auto id = st_->StartUpload();
      ASSERT_TRUE(id);
      store::StringReader body(content);
      ASSERT_TRUE(st_->AppendUpload(*id, body));
      mine.push_back(*id);
    }
  }
  std::atomic<int> ready{0};
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      ++ready;
      for (int i = 0; i < 10000 && ready < kClients; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
      for (const std::string& id : ids[c]) {
        if (auto err = st_->FinalizeUpload(id, digest)) {
          std::lock_guard lk(mu);
          failures.push_back(err.message());
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.size(), 0u) << "first failure: " << (failures.empty() ? "" : failures.front());
  EXPECT_EQ(ReadFileOr(blobFile(digest)), content);
  EXPECT_EQ(testing_support::ListTree(data("uploads")), std::vector<std::string>{});
  if (refused) {
    EXPECT_GE(refused->calls(), kClients * kRounds);
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, ConcurrentCompletions, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "NoReplaceRefused" : "WithTheFlag");
                         });

TEST_F(StoreConcurrencyTest, AppendsToOneUploadDoNotInterleave) {
  const int threads = 6, perThread = 3;
  const size_t chunk = (1 << 20) + (1 << 19);  // more than one write per append
  auto id = st_->StartUpload();
  ASSERT_TRUE(id.has_value());
  std::mutex mu;
  std::set<int64_t> sizes;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        char fill = static_cast<char>(1 + t * perThread + i);
        store::StringReader r(std::string(chunk, fill), 100000);
        auto n = st_->AppendUpload(*id, r);
        std::lock_guard lk(mu);
        sizes.insert(n.value_or(-1));
      }
    });
  }
  for (auto& t : ts) t.join();

  // Each append reported a distinct whole number of chunks.
  std::set<int64_t> want;
  for (int k = 1; k <= threads * perThread; ++k) want.insert(static_cast<int64_t>(k * chunk));
  EXPECT_EQ(sizes, want);

  std::string content = ReadFileOr(data("uploads/" + *id));
  ASSERT_EQ(content.size(), threads * perThread * chunk);
  std::set<char> seen;
  for (size_t off = 0; off < content.size(); off += chunk) {
    char c = content[off];
    EXPECT_EQ(content.find_first_not_of(c, off), off + chunk == content.size() ? std::string::npos : off + chunk);
    EXPECT_TRUE(seen.insert(c).second);
  }
  ASSERT_FALSE(st_->FinalizeUpload(*id, Sha256Of(content)));
}

// Completions racing with appends to the same upload: whatever succeeds
// stores exactly the bytes that were checked.
TEST_F(StoreConcurrencyTest, CompletionRacingAppends) {
  for (int round = 0; round < 20; ++round) {
    auto id = st_->StartUpload();
    ASSERT_TRUE(id.has_value());
    std::atomic<bool> stop{false};
    std::atomic<int> appended{0};
    std::thread appender([&] {
      for (int i = 0; i < 200 && !stop.load(); ++i) {
        store::StringReader r(Pattern(70000, round * 1000 + i), 9000);
        if (!st_->AppendUpload(*id, r)) break;  // completed meanwhile
        appended.fetch_add(1);
      }
      appended.store(1000);
    });
    // Start checking once appends are under way.
    for (long spin = 0; spin < 100000000 && appended.load() < 3; ++spin) std::this_thread::yield();
    std::string done;
    for (int tries = 0; tries < 200 && done.empty(); ++tries) {
      std::string d = Sha256Of(ReadFileOr(data("uploads/" + *id)));
      auto err = st_->FinalizeUpload(*id, d);
      if (!err) done = d;
      else ASSERT_TRUE(base::Is(err, store::ErrDigestMismatch)) << err.message();
    }
    stop.store(true);
    appender.join();
    if (done.empty()) {
      ASSERT_FALSE(st_->AbortUpload(*id));
      continue;
    }
    EXPECT_EQ(Sha256Of(ReadFileOr(blobFile(done))), done);
    store::StringReader late("late");
    auto res = st_->AppendUpload(*id, late);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error(), store::ErrNotFound);
  }
  EXPECT_TRUE(fs::is_empty(data("uploads")));
}

// Many uploads at once, each appended in several buffers in one go, some
// cut short by a failing stream: every one completes with the digest of
// exactly the bytes that reached it, and its blob holds those bytes.
TEST_F(StoreConcurrencyTest, ParallelAppendsOfManyBuffers) {
  const int workers = 6, perWorker = 3;
  std::mutex mu;
  std::vector<std::string> failures, completed;
  std::vector<std::thread> ts;
  for (int w = 0; w < workers; ++w) {
    ts.emplace_back([&, w] {
      for (int i = 0; i < perWorker; ++i) {
        unsigned seed = static_cast<unsigned>(w * 100 + i);
        size_t size = (2 << 20) + (seed * 7919u) % (2 << 20);
        bool cut = (w + i) % 2 == 0;
        std::string content = Pattern(cut ? size - size / 3 : size, seed);
        std::string d = Sha256Of(content);
        auto id = st_->StartUpload();
        std::string fault;
        if (!id) {
          fault = id.error().message();
        } else {
          PieceReader r(content, 1000 + (seed * 37u) % 70000, cut);
          auto n = st_->AppendUpload(*id, r);
          if (n.has_value() == cut) {
            fault = "append: unexpected result";
          } else if (auto err = st_->FinalizeUpload(*id, d)) {
            fault = err.message();
          }
        }
        std::lock_guard lk(mu);
        if (fault.empty()) {
          completed.push_back(d);
        } else {
          failures.push_back("worker " + std::to_string(w) + ": " + fault);
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_TRUE(failures.empty()) << failures.front();
  ASSERT_EQ(completed.size(), static_cast<size_t>(workers * perWorker));
  for (const auto& d : completed) EXPECT_EQ(Sha256Of(ReadFileOr(blobFile(d))), d);
  EXPECT_TRUE(fs::is_empty(data("uploads")));
}

// A push held up inside its check, its manifest named and held, keeps no
// blob it names from a completion or a deletion: both finish while the push
// waits. The owner's deletion removes the layer whose manifest its walk
// sees, so the push then finds the blob gone, is refused and leaves nothing.
TEST_F(StoreConcurrencyTest, AStalledPushKeepsNoBlobFromItsDeletionOrCompletion) {
  if (!testing_support::CanSeeLockWaiters()) GTEST_SKIP() << "/proc/locks cannot be read";
  // The push checks its blobs in digest order: a config that comes first,
  // whose lock the test holds, stalls it inside its check, with its manifest
  // named and held and the layer not yet looked at.
  const std::string layer = put("popular layer", 1);
  std::string cfgContent;
  for (int i = 0; i < 1000 && cfgContent.empty(); ++i) {
    if (Sha256Of("config " + std::to_string(i)) < layer) cfgContent = "config " + std::to_string(i);
  }
  ASSERT_FALSE(cfgContent.empty());
  const std::string cfg = put(cfgContent, 1);
  ASSERT_FALSE(layer.empty() || cfg.empty());
  const std::string body = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
                           R"("config":{"digest":")" + cfg + R"("},"layers":[{"digest":")" + layer + R"("}]})";

  base::Result<store::ManifestInfo> pushed = base::Fail(base::Error::New("not run"));
  testing_support::HeldLock stall(blobFile(cfg), LOCK_EX);
  std::thread push([&] {
    pushed = st_->PutManifest("bob", "app", "v1", "application/vnd.oci.image.manifest.v1+json", body);
  });
  ASSERT_TRUE(testing_support::WaiterOn(blobFile(cfg))) << "the push never checked its config";
  ASSERT_TRUE(fs::exists(data("repos/bob/app/manifests/" + Sha256Of(body).substr(7)))) << "stalled before naming";

  // Each runs on a thread of its own and gets 10 s while the push stalls.
  auto whileStalled = [&](const std::function<base::Error()>& fn) -> std::optional<base::Error> {
    auto done = std::make_shared<std::promise<base::Error>>();
    auto result = done->get_future();
    std::thread([fn, done] { done->set_value(fn()); }).detach();
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
    return result.get();
  };
  auto completed = whileStalled([&] {
    auto id = st_->StartUpload();
    if (!id) return id.error();
    store::StringReader r("popular layer");
    if (auto n = st_->AppendUpload(*id, r); !n) return n.error();
    return st_->FinalizeUpload(*id, layer);
  });
  // The owner's own deletion: the manifest its walk sees is no reason to keep the blob.
  auto deleted = whileStalled([&] { return st_->DeleteBlobFor("bob", layer); });
  stall.Release();
  push.join();

  ASSERT_TRUE(completed.has_value()) << "the completion waited for the stalled push";
  EXPECT_FALSE(*completed) << completed->message();
  ASSERT_TRUE(deleted.has_value()) << "the deletion waited for the stalled push";
  EXPECT_FALSE(*deleted) << deleted->message();
  ASSERT_FALSE(pushed);
  EXPECT_TRUE(base::Is(pushed.error(), store::ErrManifestBlobUnknown)) << pushed.error().message();
  EXPECT_FALSE(fs::exists(data("repos/bob/app"))) << "the refused push left its repository";
  EXPECT_FALSE(fs::exists(blobFile(layer)));
}

// Push A makes the manifest and, while its check waits, the layer is deleted
// and uploaded again; push B of the same manifest finds it, checks, tags it
// and is acknowledged; then the layer goes once more and A finds it gone. A's
// refusal must not take away the manifest that B acknowledged.
TEST_F(StoreConcurrencyTest, ARefusedPushKeepsTheManifestAnotherPushAcknowledged) {
  if (!testing_support::CanSeeLockWaiters()) GTEST_SKIP() << "/proc/locks cannot be read";
  const std::string oci = "application/vnd.oci.image.manifest.v1+json";
  const auto [layer, body] = storedImage("shared layer", "config");
  base::Result<store::ManifestInfo> b = base::Fail(base::Error::New("not run"));
  auto a = pushWhileLayerGoes("a", oci, body, layer, [&] {
    ASSERT_EQ(put("shared layer", 1), layer);
    b = st_->PutManifest("alice", "app", "b", oci, body);
    EXPECT_FALSE(st_->DeleteBlobFor("alice", layer));
  });
  ASSERT_FALSE(a);
  EXPECT_TRUE(base::Is(a.error(), store::ErrManifestBlobUnknown)) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();

  for (const std::string& ref : {std::string("b"), b->Digest}) {
    auto got = st_->GetManifest("alice", "app", ref);
    ASSERT_TRUE(got) << ref << ": the acknowledged manifest is gone: " << got.error().message();
    EXPECT_EQ(got->first, body);
    EXPECT_EQ(got->second.MediaType, oci);
  }
  EXPECT_FALSE(st_->GetManifest("alice", "app", "a")) << "the refused push tagged";
}

// A refused push of a stored manifest under another media type and another
// tag changes no file of the repository: not the side file holding the media
// type, not a tag, not the manifest's bits.
TEST_F(StoreConcurrencyTest, ARefusedPushLeavesTheRepositoryAsItFoundIt) {
  if (!testing_support::CanSeeLockWaiters()) GTEST_SKIP() << "/proc/locks cannot be read";
  const std::string oci = "application/vnd.oci.image.manifest.v1+json";
  const std::string docker = "application/vnd.docker.distribution.manifest.v2+json";
  const auto [layer, body] = storedImage("a layer", "its config");
  ASSERT_TRUE(st_->PutManifest("alice", "app", "v1", oci, body));
  const auto before = filesOf("alice", "app");

  auto pushed = pushWhileLayerGoes("v2", docker, body, layer, [] {});
  ASSERT_FALSE(pushed);
  EXPECT_TRUE(base::Is(pushed.error(), store::ErrManifestBlobUnknown)) << pushed.error().message();
  EXPECT_EQ(filesOf("alice", "app"), before);
  auto got = st_->GetManifest("alice", "app", "v1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second.MediaType, oci);
}

// A deletion by digest of a manifest that a push is checking waits for the
// push (which holds the manifest's lock) and then removes it whole: the push
// is acknowledged, and the manifest and its side file are gone afterwards.
TEST_F(StoreConcurrencyTest, ADeletionWaitsForThePushCheckingTheManifest) {
  if (!testing_support::CanSeeLockWaiters()) GTEST_SKIP() << "/proc/locks cannot be read";
  const std::string oci = "application/vnd.oci.image.manifest.v1+json";
  const auto [layer, body] = storedImage("kept layer", "kept config");
  const std::string digest = Sha256Of(body);
  const std::string mpath = data("repos/alice/app/manifests/" + digest.substr(7));
  base::Error deleted = base::Error::New("not run");
  std::thread deletion;
  bool waited = false;
  auto pushed = pushWhileLayerGoes(
      "v1", oci, body, layer,
      [&] {
        deletion = std::thread([&] { deleted = st_->DeleteManifest("alice", "app", digest); });
        waited = testing_support::WaiterOn(mpath);
      },
      true);
  deletion.join();
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_TRUE(waited) << "the deletion did not wait for the push holding the manifest";
  EXPECT_FALSE(deleted) << deleted.message();
  EXPECT_FALSE(fs::exists(mpath));
  EXPECT_FALSE(fs::exists(mpath + ".mediatype"));
  auto got = st_->GetManifest("alice", "app", digest);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), store::ErrNotFound);
}

// A deletion by digest takes the manifest's lock exclusively: while another
// holds it shared (a push in its check, or one naming its tag), the deletion
// removes nothing, and once it is let go the manifest, its side file and its
// referrer record all go.
TEST_F(StoreConcurrencyTest, ADeletionRemovesTheManifestOnlyUnderItsLock) {
  if (!testing_support::CanSeeLockWaiters()) GTEST_SKIP() << "/proc/locks cannot be read";
  const std::string oci = "application/vnd.oci.image.manifest.v1+json";
  const std::string subject = Sha256Of("the subject");
  const std::string body = subjectImage("signed layer", "signed config", subject);
  ASSERT_TRUE(st_->PutManifest("alice", "app", "sig", oci, body));
  const std::string digest = Sha256Of(body);
  const std::string mpath = data("repos/alice/app/manifests/" + digest.substr(7));
  const std::string record = data("repos/alice/app/referrers/" + subject.substr(7) + "/" + digest.substr(7) + ".json");
  ASSERT_TRUE(fs::exists(record));

  testing_support::HeldLock push(mpath, LOCK_SH);
  base::Error deleted = base::Error::New("not run");
  std::thread deletion([&] { deleted = st_->DeleteManifest("alice", "app", digest); });
  const bool waited = testing_support::WaiterOn(mpath);
  const bool keptWhileHeld = fs::exists(mpath) && fs::exists(mpath + ".mediatype") && fs::exists(record);
  push.Release();
  deletion.join();
  EXPECT_TRUE(waited) << "the deletion did not wait for the manifest's lock";
  EXPECT_TRUE(keptWhileHeld) << "the deletion removed files while the lock was held shared";
  EXPECT_FALSE(deleted) << deleted.message();
  EXPECT_FALSE(fs::exists(mpath));
  EXPECT_FALSE(fs::exists(mpath + ".mediatype"));
  EXPECT_FALSE(fs::exists(record));
  auto listed = st_->ListReferrers("alice", "app", subject, "");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

// A push that re-points a tag flushes the manifest's names between naming
// its side file and its tag. A deletion by digest that starts while the push
// stalls there comes wholly before or wholly after the push's names: the
// manifest, its side file and its referrer record are all there, or none is,
// and no referrer is listed whose manifest is gone.
TEST_F(StoreConcurrencyTest, ADeletionDuringAPushLeavesNoOrphanRecordOrSideFile) {
  if (!testing_support::CanSeeLockWaiters()) GTEST_SKIP() << "/proc/locks cannot be read";
  const std::string oci = "application/vnd.oci.image.manifest.v1+json";
  const std::string subject = Sha256Of("the subject");
  const auto earlier = storedImage("earlier layer", "earlier config");
  ASSERT_TRUE(st_->PutManifest("alice", "app", "sig", oci, earlier.body));
  const std::string body = subjectImage("signed layer", "signed config", subject);
  const std::string digest = Sha256Of(body);
  const std::string mpath = data("repos/alice/app/manifests/" + digest.substr(7));
  const std::string side = mpath + ".mediatype";
  const std::string record = data("repos/alice/app/referrers/" + subject.substr(7) + "/" + digest.substr(7) + ".json");

  // The push stalls at the directory flush that comes after its side file is
  // named and before its record is.
  std::promise<void> stalledP, goOnP;
  auto stalled = stalledP.get_future();
  auto goOn = goOnP.get_future().share();
  std::atomic<bool> once{false};
  testing_support::FlushFaults flushes;
  flushes.onDirFlush([&](int) {
    if (!fs::exists(side) || fs::exists(record) || once.exchange(true)) return;
    stalledP.set_value();
    goOn.wait_for(std::chrono::seconds(20));
  });
  base::Result<store::ManifestInfo> pushed = base::Fail(base::Error::New("not run"));
  std::thread push([&] { pushed = st_->PutManifest("alice", "app", "sig", oci, body); });
  const bool reached = stalled.wait_for(std::chrono::seconds(10)) == std::future_status::ready;

  base::Error deleted = base::Error::New("not run");
  std::thread deletion;
  if (reached) {
    deletion = std::thread([&] { deleted = st_->DeleteManifest("alice", "app", digest); });
    (void)testing_support::WaiterOn(mpath);  // lets a deletion that does not wait finish first
  }
  goOnP.set_value();
  push.join();
  if (deletion.joinable()) deletion.join();
  ASSERT_TRUE(reached) << "the push never flushed between its side file and its record";
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_TRUE(!deleted || deleted == store::ErrNotFound) << deleted.message();

  const bool m = fs::exists(mpath), s = fs::exists(side), r = fs::exists(record);
  EXPECT_TRUE((m && s && r) || (!m && !s && !r)) << "manifest " << m << ", side file " << s << ", record " << r;
  auto listed = st_->ListReferrers("alice", "app", subject, "");
  ASSERT_TRUE(listed) << listed.error().message();
  for (const auto& d : *listed) {
    EXPECT_TRUE(st_->GetManifest("alice", "app", d.Digest)) << "a referrer is listed whose manifest is gone";
  }
}

// A deletion by digest that waits for a push holding the manifest holds the
// manifests' directory as a gate: a push that comes after it waits there,
// neither taking the manifest's lock nor being acknowledged before the
// deletion is done, and then names the manifest again.
TEST_F(StoreConcurrencyTest, APushAfterAWaitingDeletionWaitsForIt) {
  if (!testing_support::CanSeeLockWaiters()) GTEST_SKIP() << "/proc/locks cannot be read";
  const std::string oci = "application/vnd.oci.image.manifest.v1+json";
  const auto [layer, body] = storedImage("gated layer", "gated config");
  ASSERT_TRUE(st_->PutManifest("alice", "app", "v1", oci, body));
  const std::string digest = Sha256Of(body);
  const std::string dir = data("repos/alice/app/manifests");
  const std::string mpath = dir + "/" + digest.substr(7);

  std::atomic<int> order{0};
  int deletedAt = 0, pushedAt = 0;
  testing_support::HeldLock first(mpath, LOCK_SH);
  base::Error deleted = base::Error::New("not run");
  std::thread deletion([&] {
    deleted = st_->DeleteManifest("alice", "app", digest);
    deletedAt = ++order;
  });
  const bool deletionWaits = testing_support::WaiterOn(mpath);
  base::Result<store::ManifestInfo> pushed = base::Fail(base::Error::New("not run"));
  std::thread push([&] {
    pushed = st_->PutManifest("alice", "app", "v2", oci, body);
    pushedAt = ++order;
  });
  const bool pushWaits = testing_support::WaiterOn(dir);
  const bool noneDone = order.load() == 0;
  first.Release();
  deletion.join();
  push.join();
  EXPECT_TRUE(deletionWaits) << "the deletion did not wait for the manifest's lock";
  EXPECT_TRUE(pushWaits) << "the later push did not wait for the deletion";
  EXPECT_TRUE(noneDone) << "something finished while the first push held the manifest";
  EXPECT_FALSE(deleted) << deleted.message();
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_LT(deletedAt, pushedAt) << "the later push was acknowledged before the deletion it came after";
  for (const std::string& ref : {digest, std::string("v2")}) {
    auto got = st_->GetManifest("alice", "app", ref);
    ASSERT_TRUE(got) << ref << ": " << got.error().message();
    EXPECT_EQ(got->first, body);
  }
}

// Many clients (64) pushing one manifest over and over never keep a deletion of
// it by digest waiting: it finishes while the pushes are still streaming in.
TEST_F(StoreConcurrencyTest, ADeletionFinishesAmidAStreamOfPushesOfItsManifest) {
  const std::string oci = "application/vnd.oci.image.manifest.v1+json";
  const auto [layer, body] = storedImage("streamed layer", "streamed config");
  ASSERT_TRUE(st_->PutManifest("alice", "app", "v0", oci, body));
  const std::string digest = Sha256Of(body);

  constexpr int kPushers = 64, kRounds = 5000;
  std::atomic<bool> stop{false};
  std::atomic<int> pushes{0}, failures{0}, finishedPushers{0};
  std::vector<std::thread> pushers;
  for (int i = 0; i < kPushers; ++i) {
    pushers.emplace_back([&] {
      for (int r = 0; r < kRounds && !stop.load(); ++r) {
        if (!st_->PutManifest("alice", "app", "v1", oci, body)) ++failures;
        ++pushes;
      }
      ++finishedPushers;
    });
  }
  for (int i = 0; i < 10000 && pushes.load() < 4 * kPushers; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int before = pushes.load();
  auto deletion = std::async(std::launch::async, [&] { return st_->DeleteManifest("alice", "app", digest); });
  const bool finished = deletion.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const int streamEnded = finishedPushers.load();
  stop = true;
  for (auto& t : pushers) t.join();
  EXPECT_GE(before, 4 * kPushers) << "the pushes never got going";
  ASSERT_TRUE(finished) << "the deletion was still waiting after 60 s of pushes";
  EXPECT_EQ(streamEnded, 0) << "the deletion finished only once pushers had run out of rounds";
  auto deleted = deletion.get();
  EXPECT_FALSE(deleted) << deleted.message();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
