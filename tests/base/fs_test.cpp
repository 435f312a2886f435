#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "support/flush_faults.hpp"
#include "support/harness.hpp"
#include "support/refused_rename.hpp"

namespace {

TEST(CleanPath, Table) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : {
           Case{"", "."},
           Case{".", "."},
           Case{"/", "/"},
           Case{"a//b/./c/", "a/b/c"},
           Case{"a/../..", ".."},
           Case{"../a/../../b", "../../b"},
           Case{"/../a/..", "/"},
           Case{"/x/../../y", "/y"},
           Case{"a/b/..", "a"},
       }) {
    EXPECT_EQ(base::CleanPath(c.in), c.want) << c.in;
  }
}

TEST(JoinPath, SkipsEmptyPartsAndStaysRelative) {
  EXPECT_EQ(base::JoinPath("", "repos", "a"), "repos/a");
  EXPECT_EQ(base::JoinPath("/data/", "", "blobs", "sha256"), "/data/blobs/sha256");
  EXPECT_EQ(base::JoinPath("/data", "..", "x"), "/x");
  EXPECT_EQ(base::JoinPath("", ""), ".");
}

TEST(DirOf, Table) {
  EXPECT_EQ(base::DirOf("a"), ".");
  EXPECT_EQ(base::DirOf("/a"), "/");
  EXPECT_EQ(base::DirOf("a/b/c"), "a/b");
}

class FsTest : public ::testing::Test {
 protected:
  static unsigned modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  testing_support::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(FsTest, MkdirAllMakesEveryLevelAndNamesAFileInTheWay) {
  mode_t old = ::umask(0);
  EXPECT_FALSE(base::MkdirAll(dir_ + "/a//b/c", 0700));
  EXPECT_FALSE(base::MkdirAll(dir_ + "/a/b/c", 0700));  // already there
  ::umask(old);
  EXPECT_EQ(modeOf(dir_ + "/a"), 0700u);
  EXPECT_EQ(modeOf(dir_ + "/a/b/c"), 0700u);

  std::ofstream(dir_ + "/f") << "x";
  auto err = base::MkdirAll(dir_ + "/f/g", 0755);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "mkdir " + dir_ + "/f: not a directory");
}

TEST_F(FsTest, WriteFileAtomicReplacesWholeWithExactBits) {
  std::string path = dir_ + "/k/sub/file";
  ASSERT_FALSE(base::WriteFileAtomic(path, "first", 0600, 0700));
  ASSERT_FALSE(base::WriteFileAtomic(path, "second", 0644));
  auto got = base::ReadFile(path);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "second");
  EXPECT_EQ(modeOf(path), 0644u);
  // Only the file itself is left in its directory: no temporary files.
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "/k/sub")) n += e.path().filename() != "file";
  EXPECT_EQ(n, 0u);
}

TEST_F(FsTest, WriteFileAtomicFailsWhenTheDirectoryCannotBeMade) {
  std::ofstream(dir_ + "/f") << "x";
  auto err = base::WriteFileAtomic(dir_ + "/f/x", "y", 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "mkdir " + dir_ + "/f: not a directory");
}

TEST_F(FsTest, SyncDirFlushesADirectoryAndNamesWhatIsNotOne) {
  EXPECT_FALSE(base::SyncDir(dir_));
  std::ofstream(dir_ + "/f") << "x";
  struct Case {
    std::string path, want;
  };
  for (const Case& c : {
           Case{dir_ + "/missing", "open " + dir_ + "/missing: no such file or directory"},
           Case{dir_ + "/f", "open " + dir_ + "/f: not a directory"},
       }) {
    auto err = base::SyncDir(c.path);
    ASSERT_TRUE(err) << c.path;
    EXPECT_EQ(err.message(), c.want);
  }
  EXPECT_TRUE(base::IsNotExist(base::SyncDir(dir_ + "/missing")));
}

// Names in `dir` other than `keep`.
std::vector<std::string> othersIn(const std::string& dir, const std::string& keep) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename() != keep) out.push_back(e.path().filename());
  }
  return out;
}

using testing_support::FlushFaults;

TEST_F(FsTest, FailedFlushOfARecordKeepsTheOldContentAndNoTemporary) {
  std::string path = dir_ + "/r/rec";
  ASSERT_FALSE(base::WriteFileAtomic(path, "old", 0600));
  {
    FlushFaults faults({FlushFaults::kData, "/r/", 1, 1, EIO});
    auto err = base::WriteFileAtomic(path, "new", 0600);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.errnum(), EIO);
    EXPECT_NE(err.message().find("fdatasync"), std::string::npos) << err.message();
  }
  EXPECT_EQ(*base::ReadFile(path), "old");
  EXPECT_TRUE(othersIn(dir_ + "/r", "rec").empty());
  // The retry writes fresh pages into a new temporary and succeeds.
  FlushFaults counting;
  ASSERT_FALSE(base::WriteFileAtomic(path, "new", 0600));
  EXPECT_EQ(*base::ReadFile(path), "new");
  EXPECT_EQ(counting.calls(FlushFaults::kData), 1);
}

TEST_F(FsTest, FailedFlushOfANewDirectoryTakesItBack) {
  std::string path = dir_ + "/made";
  {
    FlushFaults faults({FlushFaults::kDir, dir_, 1, 1, EIO});
    auto err = base::MkdirAll(path, 0755);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.errnum(), EIO);
  }
  // A retry that found it would flush nothing new for it.
  EXPECT_FALSE(std::filesystem::exists(path));
  FlushFaults counting;
  ASSERT_FALSE(base::MkdirAll(path, 0755));
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_EQ(counting.calls(FlushFaults::kDir), 1);
}

TEST_F(FsTest, StagedFilesFlushTogetherAndNameInOrder) {
  ASSERT_FALSE(base::WriteFileAtomic(dir_ + "/b/two", "old two", 0600));
  struct Case {
    unsigned failKinds;
    std::string failPath;
    std::string wantOne, wantTwo;
  };
  for (const Case& c : {
           // A failed flush of any file names nothing: every temporary goes.
           Case{FlushFaults::kData, dir_ + "/b/", "", "old two"},
           // A failed flush of the first commit's directory stops the second.
           Case{FlushFaults::kDir, dir_ + "/a", "one", "old two"},
           Case{0, "", "one", "two"},
       }) {
    std::filesystem::remove(dir_ + "/a/one");
    FlushFaults faults({c.failKinds, c.failPath, 1, 1, EIO});
    base::Error err;
    {
      base::StagedFiles files;
      auto one = files.Add(dir_ + "/a/one", "one", 0644);
      auto two = one ? files.Add(dir_ + "/b/two", "two", 0644) : one;
      err = !one ? one.error() : !two ? two.error() : base::Error();
      if (!err) err = files.Flush();
      if (!err) err = files.Name(*one);
      if (!err) err = files.SyncNamed();
      if (!err) err = files.Name(*two);
      if (!err) err = files.SyncNamed();
    }
    EXPECT_EQ(static_cast<bool>(err), !c.failPath.empty()) << c.failPath << ": " << err.message();
    EXPECT_EQ(base::ReadFile(dir_ + "/a/one").value_or(""), c.wantOne) << c.failPath;
    EXPECT_EQ(base::ReadFile(dir_ + "/b/two").value_or(""), c.wantTwo) << c.failPath;
    EXPECT_TRUE(othersIn(dir_ + "/a", "one").empty()) << c.failPath;
    EXPECT_TRUE(othersIn(dir_ + "/b", "two").empty()) << c.failPath;
    // Both files' writeback was started before the first waited for.
    EXPECT_EQ(faults.calls(FlushFaults::kRange), 2) << c.failPath;
    EXPECT_EQ(std::filesystem::status(dir_ + "/b/two").permissions(),
              c.failPath.empty() ? std::filesystem::perms(0644) : std::filesystem::perms(0600))
        << c.failPath;
  }
}

// A name given only where none stands: the first file takes a free name,
// the second finds it taken, leaves the file there alone and its own
// temporary removed; a name already flushed is not named twice.
TEST_F(FsTest, StagedFilesNameIfFreeNeverReplaces) {
  ASSERT_FALSE(base::WriteFileAtomic(dir_ + "/c/taken", "first", 0644));
  base::StagedFiles files;
  auto fresh = files.Add(dir_ + "/c/fresh", "new", 0644);
  auto taken = files.Add(dir_ + "/c/taken", "second", 0644);
  ASSERT_TRUE(fresh && taken);
  ASSERT_FALSE(files.Flush());
  auto madeFresh = files.NameIfFree(*fresh);
  auto madeTaken = files.NameIfFree(*taken);
  ASSERT_TRUE(madeFresh && madeTaken);
  EXPECT_TRUE(*madeFresh);
  EXPECT_FALSE(*madeTaken);
  EXPECT_TRUE(files.Name(*fresh)) << "named twice";
  ASSERT_FALSE(files.SyncNamed());
  EXPECT_EQ(base::ReadFile(dir_ + "/c/fresh").value_or(""), "new");
  EXPECT_EQ(base::ReadFile(dir_ + "/c/taken").value_or(""), "first");
  EXPECT_TRUE(othersIn(dir_ + "/c", "fresh").size() == 1 && othersIn(dir_ + "/c", "taken").size() == 1)
      << "a temporary stayed";
}

// Threads that each made a change in one directory and want it flushed,
// while the first flush is held until all of them have arrived.
struct DirFlushRace {
  static constexpr int kThreads = 8;
  std::atomic<int> arrived{0};
  std::atomic<int> started{0};  // directory flushes begun

  // Runs the threads; results[i] is thread i's error, and covered[i] tells
  // whether a flush had begun after its call when it returned.
  void run(FlushFaults& faults, const std::string& dir, std::vector<base::Error>& results,
           std::vector<char>& covered) {
    // Each wait is bounded: the others arrive within moments.
    auto waitUntil = [](const std::function<bool()>& done) {
      for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    faults.onDirFlush([this, waitUntil](int n) {
      started = n;
      if (n == 1) {
        waitUntil([this] { return arrived == kThreads; });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let them queue
      }
    });
    results.assign(kThreads, {});
    covered.assign(kThreads, 0);
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; ++i) {
      // The first thread starts the first flush; the others arrive while it runs.
      if (i == 1) waitUntil([this] { return started > 0; });
      ts.emplace_back([&, i] {
        int before = started;
        ++arrived;
        results[i] = base::SyncDir(dir);
        covered[i] = faults.calls(FlushFaults::kDir) > before;
      });
    }
    for (auto& t : ts) t.join();
  }
};

TEST_F(FsTest, ConcurrentDirectoryFlushesAreShared) {
  FlushFaults faults;
  DirFlushRace race;
  std::vector<base::Error> results;
  std::vector<char> covered;  // not vector<bool>: the threads write their own elements at once
  race.run(faults, dir_, results, covered);
  for (int i = 0; i < DirFlushRace::kThreads; ++i) {
    EXPECT_FALSE(results[i]) << i << ": " << results[i].message();
    EXPECT_TRUE(covered[i]) << i;
  }
  // The first flush, then one for all who arrived while it ran.
  EXPECT_EQ(faults.calls(FlushFaults::kDir), 2);
}

TEST_F(FsTest, AFailedSharedFlushFailsEveryCallerItCovered) {
  // The second flush, the one shared by all who arrived during the first,
  // fails; the first caller's own flush succeeded.
  FlushFaults faults({FlushFaults::kDir, dir_, 2, 1, EIO});
  DirFlushRace race;
  std::vector<base::Error> results;
  std::vector<char> covered;  // not vector<bool>: the threads write their own elements at once
  race.run(faults, dir_, results, covered);
  EXPECT_FALSE(results[0]) << results[0].message();
  for (int i = 1; i < DirFlushRace::kThreads; ++i) {
    ASSERT_TRUE(results[i]) << i;
    EXPECT_EQ(results[i].errnum(), EIO) << i;
  }
  EXPECT_EQ(faults.calls(FlushFaults::kDir), 2);
  // Nothing of the failed round stays behind: the next caller flushes anew.
  EXPECT_FALSE(base::SyncDir(dir_));
  EXPECT_EQ(faults.calls(FlushFaults::kDir), 3);
}

TEST(IsTempName, OnlyThePrefixAndDigits) {
  struct Case {
    std::string_view name;
    bool want;
  };
  for (const Case& c : {
           Case{".tmp+1", true},
           Case{".tmp+4294967295", true},
           Case{".tmp+", false},
           Case{".tmp+1a", false},
           Case{".tmp-123", false},  // a valid tag, never a temporary file
           Case{"tmp+1", false},
           Case{"v1", false},
       }) {
    EXPECT_EQ(base::IsTempName(c.name), c.want) << c.name;
  }
}

TEST_F(FsTest, ReadFileOfAMissingFileIsNotExist) {
  auto got = base::ReadFile(dir_ + "/missing");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::IsNotExist(got.error()));
  EXPECT_EQ(got.error().message(), "open " + dir_ + "/missing: no such file or directory");
}

TEST_F(FsTest, UniqueFdClosesWhatItOwnsOnce) {
  auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int raw = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    base::UniqueFd a(raw);
    base::UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(b.get(), raw);
    base::UniqueFd c;
    c = std::move(b);  // the empty one it replaces closes nothing
    EXPECT_TRUE(isOpen(raw));
    EXPECT_EQ(c.release(), raw);
    EXPECT_FALSE(c);
  }
  EXPECT_TRUE(isOpen(raw));  // released: the caller's to close
  base::UniqueFd d(raw);
  d.reset();
  EXPECT_FALSE(isOpen(raw));
  EXPECT_EQ(base::UniqueFd(::open((dir_ + "/missing").c_str(), O_RDONLY)).get(), -1);
  EXPECT_EQ(errno, ENOENT);  // left as the failed open set it
}

TEST_F(FsTest, NamesFileFollowsTheNameAsAsked) {
  const std::string path = dir_ + "/f";
  base::UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  struct Case {
    const char* name;
    std::function<void()> change;  // done to the name after the file was opened
    bool want, wantNoFollow;       // by path, and by name in the directory without following a link
  };
  std::vector<Case> cases = {
      {"untouched", [] {}, true, true},
      {"removed", [&] { ::unlink(path.c_str()); }, false, false},
      {"replaced by a rename",
       [&] {
         std::ofstream(dir_ + "/g") << "other";
         ::rename((dir_ + "/g").c_str(), path.c_str());
       },
       false, false},
      {"a link to it in its place",
       [&] {
         ::rename(path.c_str(), (dir_ + "/h").c_str());
         ::symlink("h", path.c_str());
       },
       true, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(path);
    std::filesystem::remove_all(dir_ + "/h");
    std::ofstream(path) << "bytes";
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd) << c.name;
    c.change();
    auto byPath = base::NamesFile(fd.get(), path);
    ASSERT_TRUE(byPath) << c.name << ": " << byPath.error().message();
    EXPECT_EQ(*byPath, c.want) << c.name;
    struct stat held {};
    auto byName = base::NamesFile(fd.get(), "f", dir.get(), AT_SYMLINK_NOFOLLOW, &held);
    ASSERT_TRUE(byName) << c.name << ": " << byName.error().message();
    EXPECT_EQ(*byName, c.wantNoFollow) << c.name;
    EXPECT_EQ(held.st_size, 5) << c.name;  // the open file's status
  }
  // A lookup that fails otherwise than with a missing name is an error.
  base::UniqueFd fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto err = base::NamesFile(fd.get(), dir_ + "/f/below");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().errnum(), ENOTDIR);
}

// The entries of `dir` that are temporaries (base::IsTempName).
std::vector<std::string> tempsIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (base::IsTempName(e.path().filename().string())) out.push_back(e.path().filename().string());
  }
  return out;
}

// Every step that names a file unless the name is taken, and the move of a
// directory aside, keep their guarantee on the real file system (0) and
// where the file system refuses the no-replace rename, whatever it answers.
class NoReplaceNaming : public FsTest, public ::testing::WithParamInterface<int> {};

TEST_P(NoReplaceNaming, NamesOnlyFreeNamesAndMovesDirectoriesAside) {
  std::optional<testing_support::RefusedNoReplace> refused;
  if (GetParam() != 0) refused.emplace(GetParam());
  auto read = [](const std::string& p) { return base::ReadFile(p).value_or("<missing>"); };
  const std::string from = dir_ + "/from", taken = dir_ + "/taken", fresh = dir_ + "/fresh";

  testing_support::WriteFile(from, "new");
  testing_support::WriteFile(taken, "old");
  auto onTaken = base::RenameNoReplace(from, taken);
  ASSERT_TRUE(onTaken) << onTaken.error().message();
  EXPECT_FALSE(*onTaken);
  EXPECT_EQ(read(taken), "old");
  EXPECT_EQ(read(from), "new");
  auto onFresh = base::RenameNoReplace(from, fresh);
  ASSERT_TRUE(onFresh) << onFresh.error().message();
  EXPECT_TRUE(*onFresh);
  EXPECT_FALSE(testing_support::Exists(from));
  EXPECT_EQ(read(fresh), "new");
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u) << "the old name stayed";

  auto first = base::CreateFileExclusive(dir_ + "/rec", "one", 0600);
  auto second = base::CreateFileExclusive(dir_ + "/rec", "two", 0600);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  EXPECT_EQ(read(dir_ + "/rec"), "one");
  EXPECT_EQ(modeOf(dir_ + "/rec"), 0600u);

  base::StagedFiles files;
  auto staged = files.Add(dir_ + "/staged", "staged", 0644);
  auto clash = files.Add(taken, "clash", 0644);
  ASSERT_TRUE(staged && clash);
  ASSERT_FALSE(files.Flush());
  auto named = files.NameIfFree(*staged);
  auto refusedName = files.NameIfFree(*clash);
  ASSERT_TRUE(named && refusedName);
  EXPECT_TRUE(*named);
  EXPECT_FALSE(*refusedName);
  ASSERT_FALSE(files.SyncNamed());
  EXPECT_EQ(read(dir_ + "/staged"), "staged");
  EXPECT_EQ(read(taken), "old");
  EXPECT_EQ(tempsIn(dir_), std::vector<std::string>{}) << "a temporary stayed";

  testing_support::WriteFile(dir_ + "/repo/sub/file", "inside");
  base::UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto aside = base::MoveAside(dir.get(), "repo", dir_);
  ASSERT_TRUE(aside) << aside.error().message();
  EXPECT_TRUE(base::IsTempName(*aside)) << *aside;
  EXPECT_FALSE(testing_support::Exists(dir_ + "/repo"));
  EXPECT_EQ(read(dir_ + "/" + *aside + "/sub/file"), "inside");
  auto gone = base::MoveAside(dir.get(), "repo", dir_);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::IsNotExist(gone.error())) << gone.error().message();
  if (refused) {
    EXPECT_GE(refused->calls(), 5);
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, NoReplaceNaming, ::testing::Values(0, EINVAL, ENOSYS, EOPNOTSUPP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           switch (info.param) {
                             case 0: return std::string("WithTheFlag");
                             case EINVAL: return std::string("RefusedEINVAL");
                             case ENOSYS: return std::string("RefusedENOSYS");
                             default: return std::string("RefusedEOPNOTSUPP");
                           }
                         });

TEST_F(FsTest, NoReplaceRenameFailureIsTheErrorAndChangesNothing) {
  testing_support::RefusedNoReplace broken(EIO);
  testing_support::WriteFile(dir_ + "/from", "x");
  auto r = base::RenameNoReplace(dir_ + "/from", dir_ + "/to");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rename " + dir_ + "/from " + dir_ + "/to: input/output error");
  EXPECT_TRUE(testing_support::Exists(dir_ + "/from"));
  EXPECT_FALSE(testing_support::Exists(dir_ + "/to"));
  auto created = base::CreateFileExclusive(dir_ + "/rec", "one", 0600);
  EXPECT_FALSE(created);
  EXPECT_FALSE(testing_support::Exists(dir_ + "/rec"));
  EXPECT_EQ(tempsIn(dir_), std::vector<std::string>{});
}

TEST_F(FsTest, ReadDirLeavesTheGivenDescriptorAsItWas) {
  for (const char* n : {"a", "b", "c"}) testing_support::WriteFile(dir_ + "/" + n, n);
  base::UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  for (int round = 0; round < 2; ++round) {
    auto got = base::ReadDir(dir_, dir.get());
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> names;
    for (const auto& e : *got) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(::lseek(dir.get(), 0, SEEK_CUR), 0) << "the listing moved the caller's position";
  }
}

TEST(ValidUTF8, ReplacesEachBadByte) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : {
           Case{"plain", "plain"},
           Case{"\xC3\xA9", "\xC3\xA9"},                          // é
           Case{"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},          // 4-byte sequence
           Case{"a\xFFz", "a\xEF\xBF\xBDz"},                      // never valid
           Case{"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
           Case{"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
           Case{"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // cut short
       }) {
    EXPECT_EQ(base::ValidUTF8(c.in), c.want);
  }
}

TEST(EqualFoldASCII, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(base::EqualFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_FALSE(base::EqualFoldASCII("Content-Type", "Content-Typ"));
  EXPECT_FALSE(base::EqualFoldASCII("[", "{"));              // 0x5B vs 0x7B: not letters
  EXPECT_FALSE(base::EqualFoldASCII("\xC3\x89", "\xC3\xA9"));  // É vs é: bytes as they are
}

}  // namespace
