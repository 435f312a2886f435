// The store's foundation: opening a data directory, the name and digest rules,
// random ids, atomic record writes, whole-file reads and the path builders.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "support/files.hpp"
#include "support/harness.hpp"

namespace fs = std::filesystem;

namespace {

using testing_support::ModeOf;
using testing_support::ReadFileOr;
using testing_support::UmaskGuard;
using testing_support::WriteFile;

// Fixture giving each test a fresh temporary directory whose path is root_; the TEST_F cases below
// work only inside it.
class CoreTest : public ::testing::Test {
 protected:
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  // Returns bare entry names, not recursive, as a set, so comparisons ignore directory-iteration
  // order and any unexpected extra entry makes an equality check fail.
  static std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
  // rfind with start 0 is a prefix test, so this collects only names beginning with ".tmp+", the
  // five-character prefix that the test at 293 strips with substr(5).
  static std::vector<std::string> tempFiles(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string n = e.path().filename().string();
      if (n.rfind(".tmp+", 0) == 0) out.push_back(n);
    }
    return out;
  }

  testing_support::TempDir tmp_;
  // root_ is initialised from tmp_, so tmp_ must stay declared above it; members are built in
  // declaration order, and swapping them would read tmp_ before it exists.
  const std::string root_ = tmp_.path();
};

// The exact top-level set that store::New must leave behind; tests compare against it with
// entries(), so a sixth directory or a stray file fails them.
const std::set<std::string> kTopDirs = {"blobs", "uploads", "repos", "owners", "federation"};

// ---- store::New ----

TEST_F(CoreTest, NewCreatesTheFiveDirectoriesAndNothingElse) {
  // wantMode is 0777 with the umask bits cleared: 0777 & ~022 = 0755 and 0777 & ~077 = 0700, so
  // created directories follow the process umask.
  struct Case {
    const char* name;
    mode_t umask;
    std::string rel;  // data directory below root_ ("" = root_ itself, already existing)
    unsigned wantMode;
  };
  const Case cases[] = {
      {"existing empty directory", 022, "", 0755},
      {"missing parents", 022, "a/b/data", 0755},
      {"missing parents under umask 077", 077, "x/y", 0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = c.rel.empty() ? root_ : path(c.rel);
    // Declared inside the loop, so the changed umask lasts for one case only.
    UmaskGuard g(c.umask);
    auto s = store::New(dir);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ((*s)->DataDir, dir);
    EXPECT_EQ(entries(dir), kTopDirs);
    for (const auto& d : kTopDirs) {
      EXPECT_TRUE(fs::is_directory(dir + "/" + d)) << d;
      EXPECT_EQ(ModeOf(dir + "/" + d), c.wantMode) << d;
      EXPECT_TRUE(fs::is_empty(dir + "/" + d)) << d;
    }
    // root_ already existed with TempDir's mode, so a mode is checked only where New created the
    // directory; for "a/b/data" only the leaf is checked, not its parents.
    if (!c.rel.empty()) {
      EXPECT_EQ(ModeOf(dir), c.wantMode);
    }
  }
}

// The chmod and the file inside owners prove a second New neither resets modes nor empties
// directories, and "keep" proves unknown entries are tolerated.
TEST_F(CoreTest, NewOnAPreparedDirectoryChangesNothing) {
  ASSERT_TRUE(store::New(root_).has_value());
  ::chmod(path("owners").c_str(), 0700);
  WriteFile(path("owners/alice.json"), "{}");
  WriteFile(path("keep"), "x");

  // The trailing slash is not normalised away; DataDir is stored verbatim, as the next check
  // shows.
  auto s = store::New(root_ + "/");  // kept exactly as given
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ((*s)->DataDir, root_ + "/");
  EXPECT_EQ(ModeOf(path("owners")), 0700u);
  EXPECT_EQ(ReadFileOr(path("owners/alice.json")), "{}");
  auto want = kTopDirs;
  want.insert("keep");
  EXPECT_EQ(entries(root_), want);
}

TEST_F(CoreTest, NewFailsAtAFileNamedUploadsAfterMakingBlobs) {
  WriteFile(path("uploads"), "not a directory");
  auto s = store::New(root_);
  ASSERT_FALSE(s.has_value());
  // Failures are reported as "mkdir <path>: <lower-case errno text>" with the raw errno kept, and
  // ENOTDIR is not mapped to ErrNotFound.
  EXPECT_EQ(s.error().message(), "mkdir " + root_ + "/uploads: not a directory");
  EXPECT_EQ(s.error().errnum(), ENOTDIR);
  EXPECT_FALSE(base::Is(s.error(), store::ErrNotFound));
  // "blobs" came first and stays; nothing after the failure was attempted.
  EXPECT_EQ(entries(root_), (std::set<std::string>{"blobs", "uploads"}));
  EXPECT_TRUE(fs::is_directory(path("blobs")));
  EXPECT_EQ(ReadFileOr(path("uploads")), "not a directory");
}

// ---- rules ----

TEST(NameRuleTest, Table) {
  struct Case {
    std::string in;
    bool want;
  };
  // Accepted names are 1 to 255 bytes of lower-case letters, digits, '-', '_' and '.', including
  // "." and "..". The NUL case is built with an explicit length of 3 so the byte survives
  // construction.
  const Case cases[] = {
      {"a", true},
      {std::string(255, 'x'), true},
      {"abc-def_ghi.0123456789", true},
      {".", true},
      {"..", true},
      {"_", true},
      {".hidden", true},
      {"-dash", true},
      {"", false},
      {std::string(256, 'x'), false},
      {"Abc", false},
      {"a b", false},
      {"a/b", false},
      {"caf\xc3\xa9", false},
      {"tab\t", false},
      {std::string("a\0b", 3), false},
      {"a:b", false},
      {"a@b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(store::ValidName(c.in), c.want) << "\"" << c.in << "\"";
}

TEST(DigestRuleTest, Table) {
  const std::string hex64(64, 'a');
  const std::string mixed = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string in;
    bool want;
  };
  // The length cannot be the only check: "sha256" without a colon plus 65 hex digits is 6 + 65 =
  // 71 characters, the same as a valid 7 + 64, so it fails only because of the missing colon.
  const Case cases[] = {
      {"sha256:" + hex64, true},
      {"sha256:" + mixed, true},
      {"sha256:" + hex64.substr(1), false},  // 63
      {"sha256:" + hex64 + "a", false},      // 65
      {"sha256:A" + hex64.substr(1), false},
      {"sha512:" + hex64, false},
      {"SHA256:" + hex64, false},
      {"sha256:" + hex64.substr(1) + "g", false},
      {"sha256" + hex64 + "a", false},
      {hex64, false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(store::ValidDigest(c.in), c.want) << c.in;
}

TEST(ParseRepoTest, Table) {
  struct Case {
    std::string in;
    bool ok;
    std::string owner, name;
  };
  // Exactly one slash splits owner from name, and each half must pass ValidName; every failure is
  // ErrInvalidName itself, compared with ==, not a wrapped error.
  const Case cases[] = {
      {"alice/app", true, "alice", "app"},
      {"a.b-c_d/x.y", true, "a.b-c_d", "x.y"},
      {"../..", true, "..", ".."},  // the name rule alone admits dot names
      {"alice", false, "", ""},
      {"/app", false, "", ""},
      {"alice/", false, "", ""},
      {"alice/app/x", false, "", ""},
      {"Alice/app", false, "", ""},
      {"alice/App", false, "", ""},
      {"", false, "", ""},
      {"/", false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = store::ParseRepo(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r->first, c.owner);
      EXPECT_EQ(r->second, c.name);
    } else {
      EXPECT_EQ(r.error(), store::ErrInvalidName) << c.in;
    }
  }
}

TEST(PathSegmentTest, SafeSegmentTable) {
  struct Case {
    std::string in;
    bool want;
  };
  // safeSegment is a different rule from ValidName: it allows spaces, upper case and "...", but
  // rejects empty, "." and "..", and any segment containing a '/' or a NUL byte.
  const Case cases[] = {
      {"a", true},      {"...", true},          {".x", true},       {"a b", true},
      {"", false},      {".", false},           {"..", false},      {"/", false},
      {"a/b", false},   {"../x", false},        {std::string("a\0b", 3), false},
      {std::string(1, '\0'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(store::safeSegment(c.in), c.want) << "\"" << c.in << "\"";
}

TEST(PathSegmentTest, UploadIDTable) {
  struct Case {
    std::string in;
    bool want;
  };
  // The traversal string is 8 × "../" (24) plus "etc/pass" (8), 32 characters in all, so it passes
  // the length check and fails only on its characters.
  const Case cases[] = {
      {"0123456789abcdef0123456789abcdef", true},
      {"0123456789abcdef0123456789abcde", false},
      {"0123456789abcdef0123456789abcdef0", false},
      {"0123456789ABCDEF0123456789abcdef", false},
      {"../../../../../../../../etc/pass", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(store::validUploadID(c.in), c.want) << c.in;
}

TEST(RandomIDTest, ThirtyTwoLowercaseHexAndFresh) {
  std::set<std::string> seen;
  // Eight draws that all land in the set show no repeats; 32 hex digits carry 128 bits, so a
  // collision here would point to a broken source.
  for (int i = 0; i < 8; ++i) {
    auto id = store::randomID();
    ASSERT_TRUE(id.has_value()) << id.error().message();
    EXPECT_EQ(id->size(), 32u);
    EXPECT_TRUE(store::validUploadID(*id)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 8u);
}

// ---- writeFileAtomic ----

TEST_F(CoreTest, AtomicWriteSetsExactBitsWhateverTheUmask) {
  struct Case {
    mode_t umask;
    unsigned perm;
  };
  // The mode must equal perm exactly rather than perm masked by the umask: plain creation under
  // umask 077 would give 0644 & ~077 = 0600, and under 0777 it would give 0.
  const Case cases[] = {{077, 0644}, {0, 0600}, {022, 0644}, {0777, 0640}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask << " perm " << c.perm);
    std::string target = path("rec");
    UmaskGuard g(c.umask);
    // writeFileAtomic returns an error object that converts to false on success.
    ASSERT_FALSE(store::writeFileAtomic(target, "content", c.perm));
    EXPECT_EQ(ModeOf(target), c.perm);
    EXPECT_EQ(ReadFileOr(target), "content");
    EXPECT_TRUE(tempFiles(root_).empty());
    // Removed so the next case creates the file fresh instead of replacing this one.
    fs::remove(target);
  }
}

TEST_F(CoreTest, AtomicWriteCreatesMissingDirectories) {
  struct Case {
    mode_t umask;
    unsigned dirMode;
  };
  // Unlike the record itself, created parent directories follow the umask (0755 or 0700), while
  // the file stays at the requested 0644.
  const Case cases[] = {{022, 0755}, {077, 0700}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask);
    UmaskGuard g(c.umask);
    std::string target = path("new/deeper/rec.json");
    ASSERT_FALSE(store::writeFileAtomic(target, "{}", 0644));
    EXPECT_EQ(ReadFileOr(target), "{}");
    EXPECT_EQ(ModeOf(target), 0644u);
    EXPECT_EQ(ModeOf(path("new")), c.dirMode);
    EXPECT_EQ(ModeOf(path("new/deeper")), c.dirMode);
    EXPECT_EQ(entries(path("new/deeper")), std::set<std::string>{"rec.json"});
    // remove_all lets the next iteration create both directories again under its own umask.
    fs::remove_all(path("new"));
  }
}

// A non-empty directory cannot be replaced by rename, so the failure comes only at the last step;
// the leftover file shows the temporary is created beside the target, and already holds the
// content and mode before the rename.
TEST_F(CoreTest, AtomicWriteOntoADirectoryFailsAtTheRenameAndLeavesOneTempFile) {
  fs::create_directories(path("dir/target"));
  WriteFile(path("dir/target/inside"), "x");
  auto err = store::writeFileAtomic(path("dir/target"), "payload", 0644);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("rename ", 0), 0u) << err.message();
  EXPECT_NE(err.message().find(path("dir/target")), std::string::npos) << err.message();

  auto tmps = tempFiles(path("dir"));
  ASSERT_EQ(tmps.size(), 1u);
  std::string digits = tmps[0].substr(5);
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << tmps[0];
  // '+' is outside the name rule, so no client-chosen record name can collide with a temporary
  // file.
  EXPECT_FALSE(store::ValidName(tmps[0])) << "a client could choose the name " << tmps[0];
  EXPECT_EQ(ReadFileOr(path("dir/" + tmps[0])), "payload");
  EXPECT_EQ(ModeOf(path("dir/" + tmps[0])), 0644u);
  EXPECT_EQ(entries(path("dir")), (std::set<std::string>{"target", tmps[0]}));
  EXPECT_EQ(ReadFileOr(path("dir/target/inside")), "x");
}

TEST_F(CoreTest, AtomicWriteFailsWhenAFileBlocksTheDirectory) {
  WriteFile(path("blocker"), "keep");
  auto err = store::writeFileAtomic(path("blocker/rec"), "x", 0644);
  ASSERT_TRUE(err);
  // The message names the blocking file, not the record path under it, and the blocker's content
  // is left alone.
  EXPECT_EQ(err.message(), "mkdir " + path("blocker") + ": not a directory");
  EXPECT_EQ(ReadFileOr(path("blocker")), "keep");
}

// Replacing 1000 bytes with "short" must leave no trailing 'o' bytes, and each write applies its
// own mode, including going back from 0644 to 0600 and writing empty content.
TEST_F(CoreTest, AtomicWriteReplacesARecordWhole) {
  std::string target = path("rec");
  WriteFile(target, std::string(1000, 'o'));
  ::chmod(target.c_str(), 0600);
  ASSERT_FALSE(store::writeFileAtomic(target, "short", 0644));
  EXPECT_EQ(ReadFileOr(target), "short");
  EXPECT_EQ(ModeOf(target), 0644u);
  ASSERT_FALSE(store::writeFileAtomic(target, "", 0600));
  EXPECT_EQ(ReadFileOr(target), "");
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(entries(root_), std::set<std::string>{"rec"});
}

TEST_F(CoreTest, ConcurrentReaderSeesWholeOldOrNewContent) {
  const std::string target = path("rec");
  const std::string a(64 * 1024, 'a');
  // The sizes differ (65536 against 49159 bytes), so a torn or truncated read matches neither
  // string and is counted as bad.
  const std::string b(48 * 1024 + 7, 'b');
  ASSERT_FALSE(store::writeFileAtomic(target, a, 0644));

  std::atomic<bool> done{false};
  std::atomic<int> writeFailures{0};
  std::thread writer([&] {
    for (int i = 0; i < 400; ++i) {
      if (store::writeFileAtomic(target, (i % 2) ? a : b, 0644)) ++writeFailures;
    }
    done = true;
  });
  int reads = 0, bad = 0, missing = 0;
  // Reading stops at 20000 reads even if the writer is still running, and once the writer is done
  // it continues until at least 50 reads have been made.
  while (reads < 20000 && (!done || reads < 50)) {
    auto r = store::readFile(target);
    ++reads;
    if (!r) {
      ++missing;
      continue;
    }
    if (*r != a && *r != b) ++bad;
  }
  writer.join();
  EXPECT_EQ(writeFailures.load(), 0);
  // missing == 0 shows the target never vanishes during a replacement; the path always names a
  // whole old or whole new file.
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(bad, 0);
  EXPECT_TRUE(tempFiles(root_).empty());
}

// ---- readFile ----

TEST_F(CoreTest, ReadFileMissingIsBareNotFound) {
  // A missing file and a missing parent directory both give the bare ErrNotFound whose message is
  // just "not found", with no call or path in it.
  for (const char* rel : {"nope", "no/such/dir/file"}) {
    auto r = store::readFile(path(rel));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), store::ErrNotFound) << rel;
    EXPECT_EQ(r.error().message(), "not found");
  }
}

TEST_F(CoreTest, ReadFileOtherFailuresNameTheCallAndPath) {
  WriteFile(path("file"), "x");
  fs::create_directory(path("dir"));
  struct Case {
    std::string p, want;
  };
  // Opening a directory read-only succeeds on POSIX, and the read then fails with EISDIR, which is
  // why the second message names "read" rather than "open".
  const Case cases[] = {
      {path("file/x"), "open " + path("file/x") + ": not a directory"},
      {path("dir"), "read " + path("dir") + ": is a directory"},
  };
  for (const auto& c : cases) {
    auto r = store::readFile(c.p);
    ASSERT_FALSE(r.has_value()) << c.p;
    EXPECT_FALSE(base::Is(r.error(), store::ErrNotFound));
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST_F(CoreTest, ReadFilePermissionFailureIsTheFileSystemsError) {
  // Permission bits do not stop root, so the open would succeed and the test would say nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  WriteFile(path("secret"), "x");
  ::chmod(path("secret").c_str(), 0);
  auto r = store::readFile(path("secret"));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(base::Is(r.error(), store::ErrNotFound));
  EXPECT_EQ(r.error().message(), "open " + path("secret") + ": permission denied");
}

// ---- path builders ----

TEST(PathBuilderTest, Table) {
  // The digest hex starts with "ab", so the blob path fans out on its first two hex digits;
  // manifests and referrers use the bare hex, without "sha256:".
  const std::string hex = "ab" + std::string(62, 'c');
  const std::string dg = "sha256:" + hex;
  const std::string sub = "sha256:" + std::string(64, 'e');
  auto build = [&](const std::string& dd) {
    // Built directly rather than through New, so no directories need to exist; the builders only
    // produce strings.
    store::Store s(dd);
    return std::vector<std::pair<std::string, std::string>>{
        {s.blobPath(dg), "blobs/sha256/ab/" + hex},
        {s.uploadPath("0123"), "uploads/0123"},
        {s.repoDir("o", "n"), "repos/o/n"},
        {s.manifestPath("o", "n", dg), "repos/o/n/manifests/" + hex},
        {s.referrerDir("o", "n", sub), "repos/o/n/referrers/" + std::string(64, 'e')},
        {s.tagPath("o", "n", "v1"), "repos/o/n/tags/v1"},
        {s.ownerPath("alice"), "owners/alice.json"},
        {s.bindingPath("0f"), "federation/0f.json"},
    };
  };
  struct Dir {
    std::string dataDir, prefix;
  };
  // The data directory is joined as given and the result cleaned lexically;
  // an empty one stays relative.
  const Dir dirs[] = {{"/data", "/data/"}, {"/data/", "/data/"}, {"./rel//d", "rel/d/"}, {"", ""}};
  // Trace: "./rel//d" cleans to "rel/d", so each result has the prefix "rel/d/"; "/data" and
  // "/data/" both give the prefix "/data/".
  for (const auto& d : dirs) {
    for (const auto& [got, want] : build(d.dataDir)) EXPECT_EQ(got, d.prefix + want) << "dataDir=\"" << d.dataDir << "\"";
  }

  // The builders check nothing: ".." elements are resolved lexically, which
  // is why every caller refuses such values first.
  store::Store s("/data");
  // "/data/repos/o/n/tags/.." cleans to "/data/repos/o/n", and "/data/repos/../.." climbs to "/";
  // a "." owner or name simply disappears.
  EXPECT_EQ(s.tagPath("o", "n", ".."), "/data/repos/o/n");
  EXPECT_EQ(s.repoDir("..", ".."), "/");
  EXPECT_EQ(s.tagPath("o", ".", "v1"), "/data/repos/o/tags/v1");
}

}  // namespace
