#include "base/fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "support/harness.hpp"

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
