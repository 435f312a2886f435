// Blobs and uploads: the upload's life from start to blob, the digest check,
// permission bits, hash state that survives failures and foreign appends,
// and upload ids that name nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "support/files.hpp"
#include "support/flush_faults.hpp"
#include "support/harness.hpp"
#include "support/refused_rename.hpp"
#include "support/store_fixture.hpp"

namespace fs = std::filesystem;

namespace {

using testing_support::AppendFile;
using testing_support::Backdate;
using testing_support::ModeOf;
using testing_support::Pattern;
using testing_support::ReadFileOr;
using testing_support::Sha256Of;
using testing_support::StatSnapshot;
using testing_support::UmaskGuard;
using testing_support::WriteFile;

constexpr size_t kMiB = 1 << 20;

// Hands out `data` in pieces of `chunk`, then fails with `err` instead of
// ending (or ends, when `fails` is false).
class FailingReader : public store::Reader {
 public:
  FailingReader(std::string data, size_t chunk, bool fails = true)
      : data_(std::move(data)), chunk_(chunk), fails_(fails) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (off_ == data_.size()) {
      if (fails_) return base::Fail(err);
      return size_t{0};
    }
    n = std::min({n, chunk_, data_.size() - off_});
    std::memcpy(buf, data_.data() + off_, n);
    off_ += n;
    return n;
  }
  base::Error err = base::Error::New("unexpected EOF");

 private:
  std::string data_;
  size_t chunk_;
  bool fails_;
  size_t off_ = 0;
};

// The number of threads in this process.
int threadCount() {
  std::string status = testing_support::ReadFileOr("/proc/self/status");
  auto at = status.find("\nThreads:");
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 9);
}

// Hands out `data` in pieces of `chunk` and notes, at every read, how many
// bytes it had handed out before and how many threads the process had.
class ThreadCountingReader : public store::Reader {
 public:
  ThreadCountingReader(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    seen.emplace_back(off_, threadCount());
    n = std::min({n, chunk_, data_.size() - off_});
    std::memcpy(buf, data_.data() + off_, n);
    off_ += n;
    return n;
  }
  std::vector<std::pair<size_t, int>> seen;

 private:
  std::string data_;
  size_t chunk_;
  size_t off_ = 0;
};

class BlobsTest : public testing_support::StoreTest {
 protected:
  std::string start() {
    auto id = st_->StartUpload();
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or("");
  }
  int64_t append(const std::string& id, const std::string& bytes, size_t chunk = 0) {
    store::StringReader r(bytes, chunk);
    auto n = st_->AppendUpload(id, r);
    EXPECT_TRUE(n.has_value()) << n.error().message();
    return n.value_or(-1);
  }
  // Uploads `content` whole and completes it; returns its digest.
  std::string put(const std::string& content) {
    std::string id = start();
    append(id, content);
    std::string d = Sha256Of(content);
    EXPECT_FALSE(st_->FinalizeUpload(id, d)) << "finalize";
    return d;
  }
  // Completes the upload with the digest of `content`, which the file holds,
  // from the digest this process kept while the bytes went in: one byte of
  // the file is changed in place first, so a completion that had to read
  // the file back reports a mismatch. Success thus means the kept state
  // covered exactly `content`.
  ::testing::AssertionResult completesFromKeptState(const std::string& id, const std::string& content) {
    std::string file = data("uploads/" + id);
    if (ReadFileOr(file) != content) return ::testing::AssertionFailure() << "the upload does not hold the content";
    if (!content.empty()) {
      std::string changed = content;
      changed[content.size() / 2] ^= 0x5a;
      WriteFile(file, changed);
    }
    if (auto err = st_->FinalizeUpload(id, Sha256Of(content))) {
      return ::testing::AssertionFailure() << err.message();
    }
    if (!fs::exists(blobFile(Sha256Of(content)))) return ::testing::AssertionFailure() << "no blob";
    return ::testing::AssertionSuccess();
  }
  static time_t mtimeOf(const std::string& path) {
    struct stat sb {};
    ::stat(path.c_str(), &sb);
    return sb.st_mtim.tv_sec;
  }
};

const std::string kNeverStored = "sha256:" + std::string(64, '7');

TEST_F(BlobsTest, MalformedDigestIsInvalidNameBeforeAnyFile) {
  const std::vector<std::string> bad = {
      "",
      "sha256:" + std::string(64, 'A'),
      "sha256:" + std::string(63, 'a'),
      "sha256:" + std::string(65, 'a'),
      "sha512:" + std::string(64, 'a'),
      "sha256:" + std::string(62, 'a') + "/a",
      "sha256:../../../../etc/passwd" + std::string(38, 'a'),
  };
  std::string id = start();
  auto before = StatSnapshot(root_);
  for (const auto& d : bad) {
    SCOPED_TRACE(d);
    auto has = st_->HasBlob(d);
    ASSERT_FALSE(has.has_value());
    EXPECT_TRUE(base::Is(has.error(), store::ErrInvalidName));
    auto open = st_->OpenBlob(d);
    ASSERT_FALSE(open.has_value());
    EXPECT_TRUE(base::Is(open.error(), store::ErrInvalidName));
    EXPECT_TRUE(base::Is(st_->DeleteBlobFor("owner", d), store::ErrInvalidName));
    EXPECT_TRUE(base::Is(st_->FinalizeUpload(id, d), store::ErrInvalidName));
    // The digest is checked before the upload is looked at.
    EXPECT_TRUE(base::Is(st_->FinalizeUpload(std::string(32, '0'), d), store::ErrInvalidName));
  }
  EXPECT_EQ(StatSnapshot(root_), before);
}

TEST_F(BlobsTest, AbsentBlob) {
  auto has = st_->HasBlob(kNeverStored);
  ASSERT_TRUE(has.has_value());
  EXPECT_FALSE(has->present);
  EXPECT_EQ(has->size, 0);
  auto open = st_->OpenBlob(kNeverStored);
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error(), store::ErrNotFound);
  EXPECT_EQ(st_->DeleteBlobFor("owner", kNeverStored), store::ErrNotFound);
}

TEST_F(BlobsTest, AppendsReturnTotalSize) {
  std::string id = start();
  EXPECT_EQ(fs::file_size(data("uploads/" + id)), 0u);
  EXPECT_EQ(append(id, "abc"), 3);
  EXPECT_EQ(append(id, "defg"), 7);
  EXPECT_EQ(append(id, ""), 7);  // an empty stream changes nothing
  EXPECT_EQ(ReadFileOr(data("uploads/" + id)), "abcdefg");
  ASSERT_FALSE(st_->FinalizeUpload(id, Sha256Of("abcdefg")));
  auto has = st_->HasBlob(Sha256Of("abcdefg"));
  ASSERT_TRUE(has.has_value());
  EXPECT_TRUE(has->present);
  EXPECT_EQ(has->size, 7);
}

TEST_F(BlobsTest, LargeAppendInShortReadsAcrossBuffers) {
  // Several append buffers' worth, delivered in odd-sized reads.
  std::string content = Pattern(3 * 1024 * 1024 + 12345, 1);
  std::string id = start();
  EXPECT_EQ(append(id, content.substr(0, 1000), 7), 1000);
  EXPECT_EQ(append(id, content.substr(1000), 65521), static_cast<int64_t>(content.size()));
  ASSERT_FALSE(st_->FinalizeUpload(id, Sha256Of(content)));
  auto f = st_->OpenBlob(Sha256Of(content));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(ReadFileOr(blobFile(Sha256Of(content))), content);
}

TEST_F(BlobsTest, EmptyBlob) {
  std::string id = start();
  const std::string empty = Sha256Of("");
  ASSERT_EQ(empty, "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  ASSERT_FALSE(st_->FinalizeUpload(id, empty));
  auto has = st_->HasBlob(empty);
  ASSERT_TRUE(has.has_value());
  EXPECT_TRUE(has->present);
  EXPECT_EQ(has->size, 0);
  auto f = st_->OpenBlob(empty);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->size, 0);
  char c;
  EXPECT_EQ(::read(f->fd.get(), &c, 1), 0);
}

TEST_F(BlobsTest, MismatchKeepsUploadThenSucceeds) {
  std::string id = start();
  append(id, "hello");
  const std::string wrong = kNeverStored;
  const std::string got = Sha256Of("hello");
  auto err = st_->FinalizeUpload(id, wrong);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, store::ErrDigestMismatch));
  EXPECT_EQ(err.message(), "digest mismatch: got " + got + ", expected " + wrong);
  EXPECT_EQ(ReadFileOr(data("uploads/" + id)), "hello");
  EXPECT_FALSE(fs::exists(blobFile(wrong)));
  // Completed again with the computed digest, the same upload succeeds.
  ASSERT_FALSE(st_->FinalizeUpload(id, got));
  EXPECT_EQ(ReadFileOr(blobFile(got)), "hello");
  EXPECT_FALSE(fs::exists(data("uploads/" + id)));
}

TEST_F(BlobsTest, AppendAfterMismatchContinuesTheDigest) {
  std::string id = start();
  append(id, "hel");
  ASSERT_TRUE(base::Is(st_->FinalizeUpload(id, Sha256Of("hello")), store::ErrDigestMismatch));
  EXPECT_EQ(append(id, "lo"), 5);
  ASSERT_FALSE(st_->FinalizeUpload(id, Sha256Of("hello")));
  EXPECT_EQ(ReadFileOr(blobFile(Sha256Of("hello"))), "hello");
}

// The upload's states: what each operation does to an upload that is open,
// completed, abandoned or was never there.
TEST_F(BlobsTest, UploadStateTable) {
  enum class Prep { Open, Completed, Aborted, Never };
  enum class Op { Append, FinalizeMatch, FinalizeMismatch, FinalizeMalformed, Abort };
  struct Case {
    Prep prep;
    Op op;
    bool wantOK;
    base::Error wantErr;  // when !wantOK
    bool uploadAfter;     // the upload file exists afterwards
  };
  const std::vector<Case> cases = {
      {Prep::Open, Op::Append, true, {}, true},
      {Prep::Open, Op::FinalizeMatch, true, {}, false},
      {Prep::Open, Op::FinalizeMismatch, false, store::ErrDigestMismatch, true},
      {Prep::Open, Op::FinalizeMalformed, false, store::ErrInvalidName, true},
      {Prep::Open, Op::Abort, true, {}, false},
      {Prep::Completed, Op::Append, false, store::ErrNotFound, false},
      {Prep::Completed, Op::FinalizeMatch, false, store::ErrNotFound, false},
      {Prep::Completed, Op::Abort, false, store::ErrNotFound, false},
      {Prep::Aborted, Op::Append, false, store::ErrNotFound, false},
      {Prep::Aborted, Op::FinalizeMatch, false, store::ErrNotFound, false},
      {Prep::Aborted, Op::Abort, false, store::ErrNotFound, false},
      {Prep::Never, Op::Append, false, store::ErrNotFound, false},
      {Prep::Never, Op::FinalizeMatch, false, store::ErrNotFound, false},
      {Prep::Never, Op::FinalizeMalformed, false, store::ErrInvalidName, false},
      {Prep::Never, Op::Abort, false, store::ErrNotFound, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << n++);
    const std::string content = "content-" + std::to_string(n);
    std::string id = "0123456789abcdef0123456789abcdef";
    if (c.prep != Prep::Never) {
      id = start();
      append(id, content);
      if (c.prep == Prep::Completed) {
        ASSERT_FALSE(st_->FinalizeUpload(id, Sha256Of(content)));
      }
      if (c.prep == Prep::Aborted) {
        ASSERT_FALSE(st_->AbortUpload(id));
      }
    }
    base::Error err;
    switch (c.op) {
      case Op::Append: {
        store::StringReader r("more");
        auto res = st_->AppendUpload(id, r);
        if (!res) {
          err = res.error();
        } else {
          EXPECT_EQ(*res, static_cast<int64_t>(content.size() + 4));
        }
        break;
      }
      case Op::FinalizeMatch: err = st_->FinalizeUpload(id, Sha256Of(content)); break;
      case Op::FinalizeMismatch: err = st_->FinalizeUpload(id, kNeverStored); break;
      case Op::FinalizeMalformed: err = st_->FinalizeUpload(id, "sha256:nope"); break;
      case Op::Abort: err = st_->AbortUpload(id); break;
    }
    if (c.wantOK) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_TRUE(base::Is(err, c.wantErr)) << err.message();
    }
    EXPECT_EQ(fs::exists(data("uploads/" + id)), c.uploadAfter);
  }
}

TEST_F(BlobsTest, MissingUploadCreatesNoFile) {
  const std::string id = "fedcba9876543210fedcba9876543210";
  store::StringReader r("xyz");
  auto res = st_->AppendUpload(id, r);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error(), store::ErrNotFound);  // the bare value
  EXPECT_FALSE(fs::exists(data("uploads/" + id)));
  EXPECT_TRUE(fs::is_empty(data("uploads")));
}

// Ids not of the issued form are unknown uploads and name no file, also when
// a file stands where such an id would lead.
TEST_F(BlobsTest, MalformedUploadIdTouchesNothing) {
  std::string valid = start();
  append(valid, "keep");
  WriteFile(data("uploads/ABCDEF0123456789ABCDEF0123456789"), "upper");
  WriteFile(data("uploads/short"), "short");
  WriteFile(root_ + "/outside", "outside");
  const std::vector<std::string> ids = {
      "",
      ".",
      "..",
      "ABCDEF0123456789ABCDEF0123456789",
      "short",
      valid.substr(1),
      valid + "0",
      "../outside",
      "../../outside0123456789abcdef012",
      "0123456789abcdef/0123456789abcde",
      std::string("0123456789abcdef\0" "123456789abcde", 31) + "f",
      "../uploads/" + valid.substr(11),
  };
  auto before = StatSnapshot(root_);
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    store::StringReader r("data");
    auto res = st_->AppendUpload(id, r);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error(), store::ErrNotFound);
    EXPECT_EQ(st_->FinalizeUpload(id, Sha256Of("upper")), store::ErrNotFound);
    EXPECT_EQ(st_->FinalizeUpload(id, Sha256Of("outside")), store::ErrNotFound);
    EXPECT_EQ(st_->AbortUpload(id), store::ErrNotFound);
  }
  EXPECT_EQ(StatSnapshot(root_), before);
}

TEST_F(BlobsTest, PermissionBits) {
  struct Case {
    mode_t mask;
    unsigned upload, dir;
  };
  for (const Case& c : {Case{022, 0644, 0755}, Case{0, 0666, 0755}, Case{077, 0600, 0700}}) {
    SCOPED_TRACE(c.mask);
    std::error_code ec;
    fs::remove_all(data("blobs/sha256"), ec);
    UmaskGuard um(c.mask);
    std::string id = start();
    EXPECT_EQ(ModeOf(data("uploads/" + id)), c.upload);
    append(id, "bits");
    ASSERT_FALSE(st_->FinalizeUpload(id, Sha256Of("bits")));
    std::string blob = blobFile(Sha256Of("bits"));
    EXPECT_EQ(ModeOf(blob), c.upload);  // the upload file, renamed
    EXPECT_EQ(ModeOf(data("blobs/sha256")), c.dir);
    EXPECT_EQ(ModeOf(fs::path(blob).parent_path()), c.dir);
  }
}

TEST_F(BlobsTest, OpenBlobHandsOutTheFile) {
  std::string d = put("blob body");
  int fd = -1;
  {
    auto f = st_->OpenBlob(d);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->size, 9);
    store::BlobFile moved = std::move(*f);
    EXPECT_FALSE(f->fd);
    fd = moved.fd.get();
    // Removing the blob does not change what the open file delivers.
    ASSERT_FALSE(st_->DeleteBlobFor("owner", d));
    char buf[32];
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "blob body");
  }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed with its owner
  EXPECT_EQ(errno, EBADF);
}

TEST_F(BlobsTest, DeleteBlobKeepsItsDirectory) {
  std::string d = put("to delete");
  ASSERT_FALSE(st_->DeleteBlobFor("owner", d));
  EXPECT_FALSE(fs::exists(blobFile(d)));
  EXPECT_TRUE(fs::is_directory(fs::path(blobFile(d)).parent_path()));
  EXPECT_EQ(st_->DeleteBlobFor("owner", d), store::ErrNotFound);
}

TEST_F(BlobsTest, PresenceAndRecompletionRefreshTheTime) {
  std::string d = put("shared layer");
  std::string file = blobFile(d);
  time_t now = ::time(nullptr);

  Backdate(file, 7200);
  auto has = st_->HasBlob(d);
  ASSERT_TRUE(has.has_value() && has->present);
  EXPECT_GE(mtimeOf(file), now - 5);

  // A second upload of the same content onto the existing blob: one file,
  // same content, fresh time, also when the upload itself was old.
  Backdate(file, 7200);
  std::string id = start();
  append(id, "shared layer");
  Backdate(data("uploads/" + id), 7200);
  ASSERT_FALSE(st_->FinalizeUpload(id, d));
  EXPECT_EQ(ReadFileOr(file), "shared layer");
  EXPECT_GE(mtimeOf(file), now - 5);
  size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(data("blobs"))) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

// A completion finds a blob file of another size under its digest (cut
// short, or grown, by something outside the store): the verified upload
// replaces it, where a file of the right size is kept as it is.
TEST_F(BlobsTest, RecompletionRepairsABlobFileOfAnotherSize) {
  const std::string content = "a layer that a disk fault cut short";
  for (const std::string& damaged : {content.substr(0, 7), content + " and more", std::string()}) {
    SCOPED_TRACE(damaged.size());
    SetUp();
    std::string d = put(content);
    std::string file = blobFile(d);
    WriteFile(file, damaged);
    std::string id = start();
    append(id, content);
    ASSERT_FALSE(st_->FinalizeUpload(id, d));
    EXPECT_EQ(ReadFileOr(file), content);
    EXPECT_FALSE(fs::exists(data("uploads/" + id)));
    TearDown();
  }
}

// Where the no-replace rename is refused, a completion names its blob by a
// link and then removes the upload's name: a process that stops between the
// two leaves the upload file under both names. The client's retried
// completion finishes the step: it answers, keeps the blob whole and leaves
// no upload behind (it must not wait for a lock that it holds itself). Run
// in a child process, so that a completion that never returns is seen.
TEST_F(BlobsTest, RetriedCompletionFinishesANamingThatStoppedBetweenLinkAndUnlink) {
  const std::string content = "a layer whose completion stopped half-way";
  const std::string d = Sha256Of(content);
  for (bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "no-replace rename refused" : "with the flag");
    SetUp();
    std::string id = start();
    append(id, content);
    fs::create_directories(fs::path(blobFile(d)).parent_path());
    ASSERT_EQ(::link(data("uploads/" + id).c_str(), blobFile(d).c_str()), 0) << std::strerror(errno);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::optional<testing_support::RefusedNoReplace> r;
      if (refused) r.emplace(EINVAL);
      ::_exit(st_->FinalizeUpload(id, d) ? 1 : 0);
    }
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {  // 10 s at most
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "the completion did not return";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the completion failed";
    EXPECT_EQ(ReadFileOr(blobFile(d)), content);
    EXPECT_FALSE(fs::exists(data("uploads/" + id)));
    TearDown();
  }
}

// The same stop between link and unlink: the upload's name still leads to
// the blob's file, whose bytes passed the digest check. An append through
// that name must not reach the blob (the upload is completed), and the
// blob keeps its bytes for the completion that follows.
TEST_F(BlobsTest, AnAppendNeverReachesABlobThatAStoppedCompletionLinked) {
  const std::string content = "a blob still linked from its upload";
  const std::string d = Sha256Of(content);
  std::string id = start();
  append(id, content);
  fs::create_directories(fs::path(blobFile(d)).parent_path());
  ASSERT_EQ(::link(data("uploads/" + id).c_str(), blobFile(d).c_str()), 0) << std::strerror(errno);
  store::StringReader more(" and bytes sent after it");
  auto n = st_->AppendUpload(id, more);
  ASSERT_FALSE(n.has_value()) << "appended up to " << *n;
  EXPECT_TRUE(base::Is(n.error(), store::ErrNotFound)) << n.error().message();
  EXPECT_EQ(ReadFileOr(blobFile(d)), content);
  ASSERT_FALSE(st_->FinalizeUpload(id, d));
  EXPECT_EQ(ReadFileOr(blobFile(d)), content);
  EXPECT_FALSE(fs::exists(data("uploads/" + id)));
}

// Bytes that reached the upload before a failed read stay, and the digest
// kept for the upload still describes exactly the file.
TEST_F(BlobsTest, ReadFailureKeepsWhatWasWritten) {
  const size_t sizes[] = {0, 5, (1 << 20) + 17, 2 * (1 << 20)};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string first = Pattern(size, 2);
    std::string id = start();
    append(id, "head:");
    FailingReader r(first, 40000);
    auto res = st_->AppendUpload(id, r);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error(), r.err);
    EXPECT_EQ(ReadFileOr(data("uploads/" + id)), "head:" + first);
    append(id, ":tail");
    std::string whole = "head:" + first + ":tail";
    ASSERT_FALSE(st_->FinalizeUpload(id, Sha256Of(whole)));
    EXPECT_EQ(ReadFileOr(blobFile(Sha256Of(whole))), whole);
  }
}

// A write that fails part-way (here: the file-size limit) keeps the bytes
// that were written, and the digest kept for the upload covers exactly them,
// whichever buffer of the append the failure hits.
TEST_F(BlobsTest, WriteFailureKeepsHashInStep) {
  struct Case {
    const char* name;
    rlim_t limit;  // file-size limit during the failing append
  };
  const std::vector<Case> cases = {
      {"inside the first buffer", 1000},
      {"inside the second buffer", kMiB + 1000},
      {"at the start of the third buffer", 2 * kMiB},
      {"inside the fourth buffer", 3 * kMiB + 7},
  };
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  std::string content = Pattern(5 * kMiB, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = start();
    base::Result<int64_t> res;
    {
      auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit lim = old;
      lim.rlim_cur = c.limit;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
      store::StringReader r(content.substr(0, 4 * kMiB), 100000);
      res = st_->AppendUpload(id, r);
      ::setrlimit(RLIMIT_FSIZE, &old);
      ::signal(SIGXFSZ, oldHandler);
    }
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().errnum(), EFBIG) << res.error().message();
    ASSERT_EQ(fs::file_size(data("uploads/" + id)), c.limit);
    EXPECT_EQ(append(id, content.substr(c.limit)), static_cast<int64_t>(content.size()));
    EXPECT_TRUE(completesFromKeptState(id, content));
  }
}

// Appends of one buffer and more that end or fail at and around buffer
// boundaries, in reads of many sizes: the upload holds exactly the bytes that
// arrived, and the digest kept for it covers exactly those bytes, whether the
// upload is then completed or appended to.
TEST_F(BlobsTest, AppendsAcrossBuffersKeepHashInStep) {
  struct Case {
    const char* name;
    size_t size;   // bytes the append delivers
    size_t chunk;  // most bytes per read
    bool fails;    // the stream fails after them instead of ending
  };
  const std::vector<Case> cases = {
      {"one buffer exactly, ends", kMiB, kMiB, false},
      {"one buffer exactly, fails", kMiB, 65536, true},
      {"one buffer and one byte, ends", kMiB + 1, 1 << 30, false},
      {"one buffer and one byte in single bytes at the seam", kMiB + 1, 1, false},
      {"two buffers exactly, fails", 2 * kMiB, kMiB, true},
      {"two buffers and a half in odd reads, fails", 2 * kMiB + kMiB / 2, 40009, true},
      {"five buffers and three bytes, ends", 5 * kMiB + 3, 7 * kMiB, false},
      {"three buffers in short reads, ends", 3 * kMiB, 4093, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (bool prefixed : {false, true}) {
      for (bool thenAppend : {false, true}) {
        SCOPED_TRACE(::testing::Message() << c.name << (prefixed ? ", after a small append" : "")
                                          << (thenAppend ? ", then more" : ""));
        std::string id = start();
        std::string want = prefixed ? "head:" : "";
        if (prefixed) append(id, want);
        std::string body = Pattern(c.size, 100 + n++);
        FailingReader r(body, c.chunk, c.fails);
        auto res = st_->AppendUpload(id, r);
        want += body;
        if (c.fails) {
          ASSERT_FALSE(res.has_value());
          EXPECT_EQ(res.error(), r.err);
        } else {
          ASSERT_TRUE(res.has_value()) << res.error().message();
          EXPECT_EQ(*res, static_cast<int64_t>(want.size()));
        }
        if (thenAppend) {
          std::string more = Pattern(kMiB + 77, n);
          EXPECT_EQ(append(id, more, 300000), static_cast<int64_t>(want.size() + more.size()));
          want += more;
        }
        EXPECT_TRUE(completesFromKeptState(id, want));
      }
    }
  }
}

// A large upload completed first with a wrong digest, then with more bytes
// and the right one: each mismatch names the digest of exactly the bytes
// that reached the upload, and the last completion succeeds.
TEST_F(BlobsTest, ManyBuffersMismatchThenSuccess) {
  std::string first = Pattern(4 * kMiB + kMiB / 2, 21), second = Pattern(2 * kMiB + 5, 22);
  std::string id = start();
  EXPECT_EQ(append(id, first, 123457), static_cast<int64_t>(first.size()));
  auto err = st_->FinalizeUpload(id, kNeverStored);
  EXPECT_EQ(err.message(), "digest mismatch: got " + Sha256Of(first) + ", expected " + kNeverStored);
  EXPECT_TRUE(base::Is(st_->FinalizeUpload(id, Sha256Of(first + second)), store::ErrDigestMismatch));
  EXPECT_EQ(append(id, second), static_cast<int64_t>(first.size() + second.size()));
  err = st_->FinalizeUpload(id, Sha256Of(first));
  EXPECT_EQ(err.message(),
            "digest mismatch: got " + Sha256Of(first + second) + ", expected " + Sha256Of(first));
  EXPECT_TRUE(completesFromKeptState(id, first + second));
  EXPECT_FALSE(fs::exists(data("uploads/" + id)));
}

// An append of up to one buffer hashes on the caller's thread; a longer one
// hashes on one helper thread beside the stream, no more.
TEST_F(BlobsTest, HelperThreadOnlyForAppendsOfMoreThanOneBuffer) {
  const int base = threadCount();
  ASSERT_GT(base, 0);
  std::string id = start();
  std::string want;
  for (size_t size : {size_t{10}, kMiB - 1, kMiB}) {
    SCOPED_TRACE(size);
    std::string body = Pattern(size, static_cast<unsigned>(size));
    ThreadCountingReader r(body, 65536);
    auto res = st_->AppendUpload(id, r);
    want += body;
    ASSERT_TRUE(res.has_value()) << res.error().message();
    for (const auto& [off, threads] : r.seen) EXPECT_EQ(threads, base) << "at " << off;
  }
  std::string body = Pattern(3 * kMiB + 10, 5);
  ThreadCountingReader r(body, 65536);
  auto res = st_->AppendUpload(id, r);
  want += body;
  ASSERT_TRUE(res.has_value()) << res.error().message();
  for (const auto& [off, threads] : r.seen) {
    // The helper starts once bytes arrive beyond the first buffer.
    EXPECT_EQ(threads, off <= kMiB ? base : base + 1) << "at " << off;
  }
  EXPECT_TRUE(completesFromKeptState(id, want));
}

// Bytes this process did not write itself (another process's append, or an
// upload carried over from before a restart) are hashed at completion.
TEST_F(BlobsTest, ForeignBytesAreHashedAtCompletion) {
  struct Case {
    const char* name;
    std::vector<std::pair<bool, std::string>> steps;  // (through the store?, bytes)
  };
  const std::vector<Case> cases = {
      {"foreign append between ours", {{true, "abc"}, {false, "XYZ"}, {true, "def"}}},
      {"foreign append last", {{true, "abc"}, {false, "XYZ"}}},
      {"carried over, then ours", {{false, "old bytes"}, {true, " new"}}},
      {"carried over only", {{false, "old bytes"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = start();
    std::string whole;
    for (const auto& [ours, bytes] : c.steps) {
      if (ours) {
        EXPECT_EQ(append(id, bytes), static_cast<int64_t>(whole.size() + bytes.size()));
      } else {
        AppendFile(data("uploads/" + id), bytes);
      }
      whole += bytes;
    }
    auto err = st_->FinalizeUpload(id, Sha256Of(whole + "!"));
    EXPECT_EQ(err.message(), "digest mismatch: got " + Sha256Of(whole) + ", expected " + Sha256Of(whole + "!"));
    ASSERT_FALSE(st_->FinalizeUpload(id, Sha256Of(whole)));
    EXPECT_EQ(ReadFileOr(blobFile(Sha256Of(whole))), whole);
  }
}

// More uploads in progress than the process keeps digests for: the ones
// whose state was dropped are read back at completion and still succeed.
TEST_F(BlobsTest, ManyOpenUploads) {
  const int n = 1500;
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    ids.push_back(start());
    append(ids.back(), "upload " + std::to_string(i));
  }
  for (int i = 0; i < n; ++i) {
    append(ids[i], "!");
    ASSERT_FALSE(st_->FinalizeUpload(ids[i], Sha256Of("upload " + std::to_string(i) + "!"))) << i;
  }
  EXPECT_TRUE(fs::is_empty(data("uploads")));
}

TEST_F(BlobsTest, CompletionFailureKeepsUpload) {
  std::string id = start();
  append(id, "blocked");
  std::string d = Sha256Of("blocked");
  // A plain file where the two-character directory belongs.
  fs::create_directories(data("blobs/sha256"));
  std::string hex2 = data("blobs/sha256/" + d.substr(7, 2));
  WriteFile(hex2, "in the way");
  auto err = st_->FinalizeUpload(id, d);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(hex2), std::string::npos) << err.message();
  EXPECT_EQ(ReadFileOr(data("uploads/" + id)), "blocked");
  fs::remove(hex2);
  ASSERT_FALSE(st_->FinalizeUpload(id, d));
  EXPECT_EQ(ReadFileOr(blobFile(d)), "blocked");
}

using testing_support::FlushFaults;

// After a failed flush of an upload's bytes the kernel counts those pages
// clean: a retried completion would flush nothing and acknowledge bytes that
// never reached the disk. The upload is gone instead, for every later call.
TEST_F(BlobsTest, FailedFlushDiscardsTheUpload) {
  struct Case {
    const char* what;
    unsigned kind;  // the flush that fails
    size_t size;    // bytes appended
  };
  for (const Case& c : {
           Case{"completion's fdatasync", FlushFaults::kData, 1000},
           Case{"completion's fdatasync, bytes over several buffers", FlushFaults::kData, 3 * kMiB},
           Case{"writeback while the bytes arrive", FlushFaults::kRange, 40 * kMiB},
       }) {
    SCOPED_TRACE(c.what);
    std::string content = Pattern(c.size, 7);
    std::string d = Sha256Of(content);
    std::string id = start();
    base::Error err;
    {
      FlushFaults faults({c.kind, "/uploads/", 1, 1, EIO});
      store::StringReader r(content);
      auto n = st_->AppendUpload(id, r);
      if (!n) {
        err = n.error();
      } else {
        err = st_->FinalizeUpload(id, d);
      }
      EXPECT_EQ(faults.failed(), 1);
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.errnum(), EIO) << err.message();
    EXPECT_FALSE(fs::exists(data("uploads/" + id)));
    // The retry and a further chunk find no upload: the client starts over.
    EXPECT_TRUE(base::Is(st_->FinalizeUpload(id, d), store::ErrNotFound));
    store::StringReader more("x");
    auto n = st_->AppendUpload(id, more);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(base::Is(n.error(), store::ErrNotFound));
    EXPECT_FALSE(fs::exists(data("uploads/" + id)));
    auto has = st_->HasBlob(d);
    ASSERT_TRUE(has.has_value());
    EXPECT_FALSE(has->present);
    // Starting over stores the blob.
    EXPECT_EQ(put(content), d);
    EXPECT_EQ(ReadFileOr(blobFile(d)), content);
    fs::remove(blobFile(d));
  }
}

TEST_F(BlobsTest, WritebackStartsWhileALargeAppendArrives) {
  FlushFaults faults;
  // Notes at each read how many range flushes were made before it.
  struct Noting : store::Reader {
    Noting(FlushFaults& f, std::string d) : faults(f), r(std::move(d), 64 * 1024) {}
    base::Result<size_t> Read(char* buf, size_t n) override {
      seen.push_back(faults.calls(FlushFaults::kRange));
      return r.Read(buf, n);
    }
    FlushFaults& faults;
    store::StringReader r;
    std::vector<int> seen;
  } body(faults, Pattern(40 * kMiB, 3));
  std::string id = start();
  ASSERT_TRUE(st_->AppendUpload(id, body).has_value());
  // Half-way through the stream, writeback of what came first had started.
  ASSERT_FALSE(body.seen.empty());
  EXPECT_GE(body.seen[body.seen.size() / 2], 2);
  EXPECT_EQ(faults.calls(FlushFaults::kData), 0);
}

// A blob name whose directory flush failed may not survive a power loss, and
// no later flush can be trusted to write it: a name the completion made is
// taken back, so a client that looks for the blob uploads it again. A name
// that was there before stays.
TEST_F(BlobsTest, FailedDirectoryFlushTakesBackANewBlobName) {
  std::string content = "flushed bytes";
  std::string d = Sha256Of(content);
  std::string blobDir = fs::path(blobFile(d)).parent_path();
  for (bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "replacing a blob" : "a new blob");
    if (existed) put(content);
    std::string id = start();
    append(id, content);
    base::Error err;
    {
      FlushFaults faults({FlushFaults::kDir, blobDir, 1, 1, EIO});
      err = st_->FinalizeUpload(id, d);
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.errnum(), EIO);
    EXPECT_EQ(fs::exists(blobFile(d)), existed);
    auto has = st_->HasBlob(d);
    ASSERT_TRUE(has.has_value());
    EXPECT_EQ(has->present, existed);
    EXPECT_TRUE(base::Is(st_->FinalizeUpload(id, d), store::ErrNotFound));
    EXPECT_EQ(put(content), d);
    EXPECT_EQ(ReadFileOr(blobFile(d)), content);
    fs::remove(blobFile(d));
  }
}

// Two completions of one new blob at once, the second one's directory flush
// failing: the name that the first made and acknowledged is never taken back
// by the second, which only replaced it.
TEST_F(BlobsTest, AFailedFlushNeverTakesBackANameAnotherCompletionAcknowledged) {
  constexpr int kRounds = 150;
  int lost = 0, acknowledged = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::string content = "same bytes, twice at once #" + std::to_string(round);
    std::string d = Sha256Of(content);
    std::string blobDir = fs::path(blobFile(d)).parent_path();
    std::string ids[2] = {start(), start()};
    for (const auto& id : ids) append(id, content);
    base::Error errs[2];
    {
      FlushFaults faults({FlushFaults::kDir, blobDir, 2, 1, EIO});
      std::atomic<int> ready{0};
      std::vector<std::thread> ts;
      for (int i = 0; i < 2; ++i) {
        ts.emplace_back([&, i] {
          ready.fetch_add(1);
          while (ready.load() < 2) std::this_thread::yield();
          errs[i] = st_->FinalizeUpload(ids[i], d);
        });
      }
      for (auto& t : ts) t.join();
    }
    if (!errs[0] || !errs[1]) {
      ++acknowledged;
      if (!fs::exists(blobFile(d))) ++lost;
    }
  }
  EXPECT_GT(acknowledged, 0);
  EXPECT_EQ(lost, 0) << "of " << acknowledged << " acknowledged blobs";
}

// A push may count on a blob only once it has looked at it under the blob's
// lock: when the blob cannot be opened to lock it (no descriptors left), the
// check fails rather than answering "present" with nothing locked, which
// would let a deletion remove the blob under the push.
TEST_F(BlobsTest, ABlobThatCannotBeOpenedToLockIsNotCountedPresent) {
  std::string d = put("held bytes");
  int code = testing_support::ExitCodeWithoutDescriptors([&] { return st_->ConfirmBlobs({d}) ? 0 : 1; });
  ASSERT_NE(code, testing_support::kNoLimit) << "could not lower the open-file limit";
  EXPECT_EQ(code, 0) << "the blob counted as present without a lock";
  EXPECT_FALSE(st_->ConfirmBlobs({d})) << "present and lockable";
}

TEST_F(BlobsTest, StartUploadNeedsUploadsDirectory) {
  fs::remove_all(data("uploads"));
  auto id = st_->StartUpload();
  ASSERT_FALSE(id.has_value());
  EXPECT_FALSE(base::Is(id.error(), store::ErrNotFound));
  EXPECT_NE(id.error().message().find("/uploads/"), std::string::npos) << id.error().message();
  EXPECT_FALSE(fs::exists(data("uploads")));
}

TEST_F(BlobsTest, UnreadableBlobIsNotAbsent) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  std::string d = put("secret");
  std::string dir = fs::path(blobFile(d)).parent_path();
  ASSERT_EQ(::chmod(dir.c_str(), 0), 0);
  auto has = st_->HasBlob(d);
  auto open = st_->OpenBlob(d);
  ::chmod(dir.c_str(), 0755);
  ASSERT_FALSE(has.has_value());
  EXPECT_FALSE(base::Is(has.error(), store::ErrNotFound));
  EXPECT_NE(has.error().message().find("permission denied"), std::string::npos);
  ASSERT_FALSE(open.has_value());
  EXPECT_FALSE(base::Is(open.error(), store::ErrNotFound));
}

}  // namespace
