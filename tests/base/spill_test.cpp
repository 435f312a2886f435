// A reply body that moves from memory to an unnamed file past its limit:
// what it holds, wherever it holds it, is every byte appended and not taken
// back, read through its descriptor once flushed.
#include "base/spill.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/harness.hpp"

namespace {

// The bytes of the buffer's file, read back through its descriptor.
std::string fileBytes(const base::SpillBuffer& b) {
  struct stat st {};
  EXPECT_EQ(::fstat(b.Fd(), &st), 0);
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(b.Fd(), out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// What the buffer holds, flushed or not: its memory alone, or its file and
// then what waits in memory to be written.
std::string held(const base::SpillBuffer& b) {
  if (b.InMemory()) return b.Memory();
  return fileBytes(b) + b.Memory();
}

// The temporary directory holds nothing once the buffer has spilled: the
// file has no name.
TEST(SpillBuffer, StepsAcrossTheLimit) {
  testing_support::TempDir tmp;
  const size_t kLimit = 10;
  struct Step {
    const char* what;
    char op;          // 'a': append `n` bytes, 't': truncate to `n`, 'f': flush
    size_t n;
    bool inMemory;    // after the step
  };
  const Step steps[] = {
      {"below the limit", 'a', 6, true},
      {"up to the limit", 'a', 4, true},
      {"truncate in memory", 't', 7, true},
      {"truncate past the end changes nothing", 't', 100, true},
      {"across the limit", 'a', 8, false},
      {"truncate to what is not yet written", 't', 12, false},
      {"a flush", 'f', 0, false},
      {"truncate below the file's end", 't', 5, false},
      {"truncate again, nothing waiting", 't', 4, false},
      {"a small append after it", 'a', 3, false},
      {"an append larger than a write", 'a', 200 << 10, false},
      {"truncate into it", 't', 100 << 10, false},
      {"appends that gather", 'a', 60 << 10, false},
      {"and pass a write's size", 'a', 10 << 10, false},
      {"truncate to nothing", 't', 0, false},
      {"append again", 'a', 1, false},
      {"the last flush", 'f', 0, false},
  };
  base::SpillBuffer b(tmp.path(), kLimit);
  std::string model;
  unsigned seed = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.op == 'a') {
      std::string data = testing_support::Pattern(s.n, ++seed);
      ASSERT_FALSE(b.Append(data));
      model += data;
    } else if (s.op == 't') {
      ASSERT_FALSE(b.Truncate(s.n));
      if (s.n < model.size()) model.resize(s.n);
    } else {
      ASSERT_FALSE(b.Flush());
      // The file alone holds everything.
      EXPECT_EQ(fileBytes(b), model);
    }
    EXPECT_EQ(b.Size(), model.size());
    EXPECT_EQ(b.InMemory(), s.inMemory);
    if (!b.InMemory()) {
      EXPECT_GE(b.Fd(), 0);
      // Once spilled, what waits in memory is a write's worth at most.
      EXPECT_LE(b.Memory().size(), size_t{64 << 10});
    }
    EXPECT_EQ(held(b), model);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  }
}

// Appends of every size pattern through a spill at each place of a record.
TEST(SpillBuffer, SameBytesWhateverTheLimit) {
  testing_support::TempDir tmp;
  std::vector<std::string> pieces;
  for (size_t n : {1u, 7u, 64u << 10, 3u, (64u << 10) - 1, 100u << 10, 0u, 5u}) {
    pieces.push_back(testing_support::Pattern(n, static_cast<unsigned>(pieces.size() + 1)));
  }
  std::string whole;
  for (const auto& p : pieces) whole += p;
  for (size_t limit : {size_t{0}, size_t{1}, size_t{8}, size_t{64 << 10}, whole.size() - 1, whole.size()}) {
    SCOPED_TRACE(limit);
    base::SpillBuffer b(tmp.path(), limit);
    for (const auto& p : pieces) ASSERT_FALSE(b.Append(p));
    EXPECT_EQ(b.InMemory(), limit >= whole.size());
    EXPECT_EQ(b.Size(), whole.size());
    EXPECT_EQ(held(b), whole);
    ASSERT_FALSE(b.Flush());
    if (!b.InMemory()) {
      EXPECT_EQ(fileBytes(b), whole);
    }
  }
}

// Where no file can be made (a missing directory, a file in its place) the
// append that needs one fails, and what was held stays.
TEST(SpillBuffer, NoPlaceForTheFile) {
  testing_support::TempDir tmp;
  for (const std::string& dir : {tmp / "missing", tmp / "file"}) {
    SCOPED_TRACE(dir);
    if (dir.ends_with("file")) testing_support::WriteFile(dir, "x");
    base::SpillBuffer b(dir, 4);
    ASSERT_FALSE(b.Append("abc"));
    base::Error err = b.Append("defgh");
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(dir), std::string::npos) << err.message();
    EXPECT_TRUE(b.InMemory());
    EXPECT_EQ(b.Memory(), "abc");
    EXPECT_EQ(b.Size(), 3u);
    // Within the limit it goes on in memory; past it, fails again.
    ASSERT_FALSE(b.Append("d"));
    EXPECT_EQ(b.Memory(), "abcd");
    EXPECT_TRUE(b.Append("e"));
    EXPECT_EQ(b.Size(), 4u);
  }
}

}  // namespace
