// The locks that hold between processes sharing one data directory. Each test
// plays the other process by hand: it takes the flock that process would hold
// (a completion on an upload file, a collector on a blob, a writer on a
// record), starts the store operation on a thread, waits until the kernel
// lists that operation as blocked on the file, changes the file as the other
// process would, and lets go. flock conflicts between any two open files, so
// a thread of this process stands for another process exactly.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "support/files.hpp"
#include "support/harness.hpp"
#include "support/locks.hpp"
#include "support/store_fixture.hpp"

namespace fs = std::filesystem;

namespace {

using testing_support::Backdate;
using testing_support::HeldLock;
using testing_support::ReadFileOr;
using testing_support::Sha256Of;
using testing_support::WaiterOn;

// A stream that hands out its bytes only once it is opened, so that an
// append can be caught waiting for its body.
class GatedReader : public store::Reader {
 public:
  explicit GatedReader(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock lk(mu_);
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(lk, [this] { return open_; });
    n = std::min(n, data_.size() - off_);
    std::memcpy(buf, data_.data() + off_, n);
    off_ += n;
    return n;
  }
  bool WaitUntilReading() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [this] { return waiting_; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false, open_ = false;
  std::string data_;
  size_t off_ = 0;
};

class ProcessLocksTest : public testing_support::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (!testing_support::CanSeeLockWaiters()) GTEST_SKIP() << "no /proc/locks to see blocked lock requests";
  }

  std::string put(const std::string& content) { return putBlob(content); }

  // What a completion in another process does once it holds the upload's
  // lock and found the digest right: the upload file becomes the blob.
  void completeByHand(const std::string& id, const std::string& digest) {
    fs::create_directories(fs::path(blobFile(digest)).parent_path());
    ASSERT_EQ(::rename(data("uploads/" + id).c_str(), blobFile(digest).c_str()), 0);
  }
};

// An append that waits for the upload file's lock while a completion holds
// it finds the upload gone afterwards and writes nothing into the blob.
TEST_F(ProcessLocksTest, AppendBehindACompletionWritesNothing) {
  const std::string id = openUpload("checked bytes");
  ASSERT_FALSE(id.empty());
  std::string d = Sha256Of("checked bytes");

  HeldLock completion(data("uploads/" + id), LOCK_EX);
  base::Result<int64_t> late = 0;
  std::thread appender([&] {
    store::StringReader r("late bytes");
    late = st_->AppendUpload(id, r);
  });
  bool waited = WaiterOn(data("uploads/" + id));
  completeByHand(id, d);
  completion.Release();
  appender.join();
  EXPECT_TRUE(waited) << "the append did not wait for the upload file's lock";
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), store::ErrNotFound);
  EXPECT_EQ(ReadFileOr(blobFile(d)), "checked bytes");
}

// An append already waiting for its body when another process completes the
// upload: the completion is not kept waiting, and the body, once it comes,
// never reaches the blob.
TEST_F(ProcessLocksTest, BodyArrivingAfterACompletionElsewhereNeverReachesTheBlob) {
  const std::string id = openUpload("checked bytes");
  ASSERT_FALSE(id.empty());
  std::string d = Sha256Of("checked bytes");

  GatedReader body(std::string((1 << 20) + 5, 'x'));  // more than one buffer
  base::Result<int64_t> late = 0;
  std::thread appender([&] { late = st_->AppendUpload(id, body); });
  ASSERT_TRUE(body.WaitUntilReading());
  {
    // The other process takes the lock without waiting: the append holds
    // none while its body is outstanding.
    HeldLock completion(data("uploads/" + id), LOCK_EX | LOCK_NB);
    completeByHand(id, d);
  }
  body.Open();
  appender.join();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), store::ErrNotFound);
  EXPECT_EQ(ReadFileOr(blobFile(d)), "checked bytes");
  EXPECT_TRUE(fs::is_empty(data("uploads")));
}

// A presence check that waits while a collector removes the blob answers
// "absent", so the client uploads it again.
TEST_F(ProcessLocksTest, PresenceCheckBehindARemovalFindsTheBlobGone) {
  std::string d = put("old layer");
  Backdate(blobFile(d), 2 * 86400);
  HeldLock collector(blobFile(d), LOCK_EX);
  base::Result<store::BlobStat> has = store::BlobStat{};
  std::thread head([&] { has = st_->HasBlob(d); });
  bool waited = WaiterOn(blobFile(d));
  ASSERT_EQ(::unlink(blobFile(d).c_str()), 0);
  collector.Release();
  head.join();
  EXPECT_TRUE(waited) << "the presence check did not wait for the blob's lock";
  ASSERT_TRUE(has.has_value()) << has.error().message();
  EXPECT_FALSE(has->present);
}

// A presence check of a blob touched within the last minute neither locks
// nor refreshes it: a collector holding the blob's lock keeps no such check
// waiting, and the file's time stays as it was.
TEST_F(ProcessLocksTest, PresenceCheckOfARecentBlobTakesNoLockAndKeepsItsTime) {
  std::string d = put("recent layer");
  Backdate(blobFile(d), 30);
  struct stat before;
  ASSERT_EQ(::stat(blobFile(d).c_str(), &before), 0);
  HeldLock collector(blobFile(d), LOCK_EX);
  auto has = std::async(std::launch::async, [&] { return st_->HasBlob(d); });
  bool answered = has.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  collector.Release();
  EXPECT_TRUE(answered) << "the presence check waited for the blob's lock";
  auto got = has.get();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->present);
  struct stat after;
  ASSERT_EQ(::stat(blobFile(d).c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// A collector that waits while a presence check refreshes the blob sees the
// fresh time and spares it.
TEST_F(ProcessLocksTest, CollectionBehindARefreshSparesTheBlob) {
  std::string d = put("old layer");
  Backdate(blobFile(d), 2 * 86400);
  HeldLock refresh(blobFile(d), LOCK_SH);
  base::Result<std::optional<std::vector<std::string>>> gc = std::nullopt;
  std::thread collector([&] { gc = st_->GC(); });
  bool waited = WaiterOn(blobFile(d));
  ASSERT_EQ(::futimens(refresh.fd(), nullptr), 0);
  refresh.Release();
  collector.join();
  EXPECT_TRUE(waited) << "garbage collection did not wait for the blob's lock";
  ASSERT_TRUE(gc.has_value()) << gc.error().message();
  EXPECT_FALSE(gc->has_value());
  EXPECT_EQ(ReadFileOr(blobFile(d)), "old layer");
}

// A sweep that runs out of descriptors cannot take a blob's lock, so it
// cannot tell whether a push holds the blob: the blob stays for this run.
// The sweep is caught waiting for the lock of a first old blob; the open-file
// limit then drops to nothing, and the next old blob of the same directory,
// held under a shared lock as a push holds it, must survive.
TEST_F(ProcessLocksTest, SweepWithoutDescriptorsSparesABlobItCannotLock) {
  // Two blobs in one directory (the same first two hexadecimal characters).
  std::map<std::string, std::string> byShard;
  std::string firstContent, secondContent;
  for (unsigned seed = 0; seed < 4096 && secondContent.empty(); ++seed) {
    std::string content = "layer #" + std::to_string(seed);
    auto [it, added] = byShard.emplace(Sha256Of(content).substr(7, 2), content);
    if (!added) firstContent = it->second, secondContent = content;
  }
  ASSERT_FALSE(secondContent.empty());
  if (Sha256Of(secondContent) < Sha256Of(firstContent)) std::swap(firstContent, secondContent);
  const std::string first = put(firstContent), second = put(secondContent);
  Backdate(blobFile(first), 2 * 86400);
  Backdate(blobFile(second), 2 * 86400);

  struct rlimit own;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  HeldLock waitedOn(blobFile(first), LOCK_SH);
  HeldLock pusher(blobFile(second), LOCK_SH);
  auto gc = std::async(std::launch::async, [&] { return st_->GC(); });
  bool waited = WaiterOn(blobFile(first));
  struct rlimit none = own;
  none.rlim_cur = 0;
  bool lowered = waited && ::setrlimit(RLIMIT_NOFILE, &none) == 0;
  waitedOn.Release();
  bool finished = gc.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  if (!finished) pusher.Release();  // a sweep that took the lock waits for it
  auto got = gc.get();

  ASSERT_TRUE(waited) << "garbage collection did not wait for the first blob's lock";
  ASSERT_TRUE(lowered) << "could not lower the open-file limit";
  EXPECT_TRUE(finished) << "the sweep waited for the held blob's lock";
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The sweep went on after the limit fell: the first blob went.
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, std::vector<std::string>{first});
  EXPECT_EQ(ReadFileOr(blobFile(second), "<gone>"), secondContent);
}

// A completion onto an old blob that a collector is about to remove waits
// for the removal and then puts its own, fresh file under the name.
TEST_F(ProcessLocksTest, CompletionOntoABlobBeingRemovedLeavesAFreshBlob) {
  std::string d = put("shared layer");
  Backdate(blobFile(d), 2 * 86400);
  const std::string id = openUpload("shared layer");
  ASSERT_FALSE(id.empty());
  Backdate(data("uploads/" + id), 2 * 86400);

  HeldLock collector(blobFile(d), LOCK_EX);
  base::Error done;
  std::thread completion([&] { done = st_->FinalizeUpload(id, d); });
  bool waited = WaiterOn(blobFile(d));
  // The collector found the blob old and removes it while holding its lock.
  ASSERT_EQ(::unlink(blobFile(d).c_str()), 0);
  collector.Release();
  completion.join();
  EXPECT_TRUE(waited) << "the completion did not wait for the old blob's lock";
  ASSERT_FALSE(done) << done.message();
  EXPECT_EQ(ReadFileOr(blobFile(d)), "shared layer");
  // Fresh: the next collection spares it.
  auto gc = st_->GC();
  ASSERT_TRUE(gc.has_value());
  EXPECT_FALSE(gc->has_value());
  EXPECT_TRUE(fs::exists(blobFile(d)));
}

// A permissions change that waits while another process changes the
// password reads the record again and keeps the new password.
TEST_F(ProcessLocksTest, PermissionsChangeKeepsAPasswordChangedMeanwhile) {
  ASSERT_TRUE(st_->CreateOwner("alice", "one", std::nullopt).has_value());
  auto other = st_->CreateOwner("helper", "two", std::nullopt);
  ASSERT_TRUE(other.has_value());
  std::string record = data("owners/alice.json");

  HeldLock writer(record, LOCK_EX);
  base::Error setErr;
  std::thread perms([&] { setErr = st_->SetPermissions("alice", store::Permissions{false, std::nullopt}); });
  bool waited = WaiterOn(record);
  // The other process's password change: a new record renamed over the old.
  auto alice = st_->GetOwner("alice");
  ASSERT_TRUE(alice.has_value());
  alice->PasswordHash = other->PasswordHash;
  ASSERT_FALSE(store::writeFileAtomic(record, store::encodeOwnerRecord(*alice), 0600));
  writer.Release();
  perms.join();
  EXPECT_TRUE(waited) << "the permissions change did not wait for the record's lock";
  ASSERT_FALSE(setErr) << setErr.message();
  EXPECT_TRUE(st_->CheckPassword("alice", "two"));
  EXPECT_FALSE(st_->CheckPassword("alice", "one"));
  auto after = st_->GetOwner("alice");
  ASSERT_TRUE(after.has_value());
  ASSERT_TRUE(after->Permissions.has_value());
  EXPECT_FALSE(after->Permissions->Push);
}

// Changes that wait while another process deletes the record find it gone
// and write nothing back.
TEST_F(ProcessLocksTest, ChangesBehindADeletionLeaveTheRecordDeleted) {
  struct Case {
    const char* name;
    std::function<std::string(store::Store&)> make;  // returns the record's path
    std::function<base::Error(store::Store&)> change;
  };
  store::TrustBinding tb;
  tb.Issuer = "https://issuer.example";
  tb.Repository = "org/repo";
  tb.Permissions = store::Permissions{false, std::vector<std::string>{"*"}};
  std::string bindingID;
  const std::vector<Case> cases = {
      {"pin",
       [&](store::Store& s) {
         auto b = s.CreateTrustBinding(tb);
         EXPECT_TRUE(b.has_value());
         bindingID = b ? b->ID : "";
         return data("federation/" + bindingID + ".json");
       },
       [&](store::Store& s) {
         auto pin = s.PinTrustBinding(bindingID, "1", "2");
         return pin ? base::Error{} : pin.error();
       }},
      {"permissions",
       [&](store::Store& s) {
         EXPECT_TRUE(s.CreateOwner("alice", "pw", std::nullopt).has_value());
         return data("owners/alice.json");
       },
       [](store::Store& s) { return s.SetPermissions("alice", std::nullopt); }},
      {"password",
       [&](store::Store& s) {
         EXPECT_TRUE(s.CreateOwner("bob", "pw", store::Permissions{false, std::nullopt}).has_value());
         return data("owners/bob.json");
       },
       [](store::Store& s) { return s.SetPassword("bob", "new-pw"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string record = c.make(*st_);
    HeldLock deleter(record, LOCK_EX);
    base::Error err;
    std::thread change([&] { err = c.change(*st_); });
    bool waited = WaiterOn(record);
    ASSERT_EQ(::unlink(record.c_str()), 0);
    deleter.Release();
    change.join();
    EXPECT_TRUE(waited) << "the change did not wait for the record's lock";
    EXPECT_EQ(err, store::ErrNotFound) << err.message();
    EXPECT_FALSE(fs::exists(record));
  }
}

// Another process that replaces the record at `path` over and over with the
// same bytes, holding the lock of every file the path names until the next
// one is in place: whoever waits for the record's lock gets it only on files
// already replaced, round after round, so the record "keeps changing".
class ReplacingWriter {
 public:
  explicit ReplacingWriter(std::string path) : path_(std::move(path)), content_(ReadFileOr(path_)) {
    replace();  // from here on the path names a file this writer holds
    thread_ = std::thread([this] {
      for (long i = 0; i < 1000000 && !stop_.load(); ++i) replace();
    });
  }
  ~ReplacingWriter() {
    stop_.store(true);
    thread_.join();
    if (held_ >= 0) ::close(held_);
  }

 private:
  void replace() {
    std::string tmp = path_ + ".next";
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, content_.data(), content_.size()), static_cast<ssize_t>(content_.size()));
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    ASSERT_EQ(::rename(tmp.c_str(), path_.c_str()), 0);
    if (held_ >= 0) ::close(held_);
    held_ = fd;
  }

  std::string path_, content_;
  int held_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Every change of a record, on records made by the fixture below.
struct RecordChange {
  std::string name;
  std::string record;  // the record's path below the data directory
  std::function<base::Error(store::Store&)> run;
};

class RecordLockFailureTest : public ProcessLocksTest {
 protected:
  void SetUp() override {
    ProcessLocksTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(st_->CreateOwner("alice", "pw", store::Permissions{false, std::nullopt}).has_value());
    // A record that creation may overwrite, under its lock.
    testing_support::WriteFile(data("owners/broken.json"), "{broken");
    store::TrustBinding tb;
    tb.Issuer = "https://issuer.example";
    tb.Repository = "org/repo";
    tb.Permissions = store::Permissions{false, std::vector<std::string>{"*"}};
    auto b = st_->CreateTrustBinding(tb);
    ASSERT_TRUE(b.has_value());
    const std::string id = b->ID;
    changes_ = {
        {"create over an unreadable record", "owners/broken.json",
         [](store::Store& s) {
           auto o = s.CreateOwner("broken", "pw", std::nullopt);
           return o ? base::Error{} : o.error();
         }},
        {"password", "owners/alice.json", [](store::Store& s) { return s.SetPassword("alice", "new"); }},
        {"permissions", "owners/alice.json", [](store::Store& s) { return s.SetPermissions("alice", std::nullopt); }},
        {"owner removal", "owners/alice.json", [](store::Store& s) { return s.DeleteOwner("alice"); }},
        {"pin", "federation/" + id + ".json",
         [id](store::Store& s) {
           auto pin = s.PinTrustBinding(id, "1", "2");
           return pin ? base::Error{} : pin.error();
         }},
        {"binding removal", "federation/" + id + ".json", [id](store::Store& s) { return s.DeleteTrustBinding(id); }},
    };
  }

  std::vector<RecordChange> changes_;
};

// A record replaced over and over while a change waits for its lock: the
// change gives up with an error and writes or removes nothing.
TEST_F(RecordLockFailureTest, ARecordThatKeepsChangingIsAnErrorAndNothingIsWritten) {
  for (const RecordChange& c : changes_) {
    SCOPED_TRACE(c.name);
    const std::string path = data(c.record);
    const std::string before = ReadFileOr(path);
    base::Error err;
    {
      ReplacingWriter writer(path);
      err = c.run(*st_);
    }
    EXPECT_TRUE(err) << "the change went on without the record's lock";
    EXPECT_NE(err.message().find("the record kept changing"), std::string::npos) << err.message();
    EXPECT_EQ(ReadFileOr(path, "<gone>"), before);
  }
}

// With no descriptor to spare (the open-file limit reached), no record lock
// can be taken: every change is an error and the data directory stays as it
// was. Run in a child process whose limit is lowered to nothing.
TEST_F(RecordLockFailureTest, NoDescriptorsLeftIsAnErrorAndNothingIsWrittenOrRemoved) {
  auto before = testing_support::StatSnapshot(data_);
  ASSERT_LE(changes_.size(), 7u);
  int failed = testing_support::ExitCodeWithoutDescriptors([&] {
    int bits = 0;  // one bit per change that returned an error
    for (size_t i = 0; i < changes_.size(); ++i) {
      if (changes_[i].run(*st_)) bits |= 1 << i;
    }
    return bits;
  });
  ASSERT_GE(failed, 0) << "the child did not exit";
  ASSERT_NE(failed, testing_support::kNoLimit) << "could not lower the open-file limit";
  for (size_t i = 0; i < changes_.size(); ++i) {
    EXPECT_TRUE(failed & (1 << i)) << changes_[i].name << " reported success";
  }
  EXPECT_EQ(testing_support::StatSnapshot(data_), before);
}

// Owners created at once under one name: exactly one creation succeeds.
TEST_F(ProcessLocksTest, OneOfManySimultaneousCreationsWins) {
  for (int round = 0; round < 3; ++round) {
    std::string name = "racer" + std::to_string(round);
    const int n = 6;
    std::atomic<int> ready{0}, won{0}, refused{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i) {
      ts.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < n) std::this_thread::yield();
        auto o = st_->CreateOwner(name, "pw" + std::to_string(i), std::nullopt);
        if (o) won.fetch_add(1);
        else if (base::Is(o.error(), store::ErrAlreadyExists)) refused.fetch_add(1);
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(refused.load(), n - 1);
    int matching = 0;
    for (int i = 0; i < n; ++i) matching += st_->CheckPassword(name, "pw" + std::to_string(i));
    EXPECT_EQ(matching, 1);
  }
  for (const auto& e : fs::directory_iterator(data("owners"))) {
    EXPECT_TRUE(e.path().filename().string().ends_with(".json")) << e.path();
  }
}

}  // namespace
