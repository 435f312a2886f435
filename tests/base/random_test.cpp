/*
 * Tests the random-data helpers. HexEncode is checked against fixed byte strings. RandomHexID,
 * RandomBytes and RandomU32 are checked by the shape of what they return and by their values not
 * repeating.
 */
#include "base/random.hpp"

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Accepts only digits and lower-case a to f; the empty string passes as well.
bool isLowerHex(const std::string& s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(Random, HexEncode) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {std::string("\x00", 1), "00"},
      {"\xff\x10\x0a", "ff100a"},
      {"abc", "616263"},
      {std::string("\x00\x01\xab\xcd\xef", 5), "0001abcdef"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::HexEncode(c.in), c.want);
}

TEST(Random, HexIDsAreWellFormedAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = base::RandomHexID();
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(id->size(), 32u);
    EXPECT_TRUE(isLowerHex(*id)) << *id;
    seen.insert(*id);
  }
  // All 200 IDs must differ; a single repeat fails the test.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Random, Bytes) {
  // RandomBytes returns an error that tests true on failure, so EXPECT_FALSE means success: a
  // zero-length request on a null buffer must succeed.
  EXPECT_FALSE(base::RandomBytes(nullptr, 0));

  // Two large draws fill every byte and differ.
  std::vector<unsigned char> a(1 << 16, 0), b(1 << 16, 0);
  ASSERT_FALSE(base::RandomBytes(a.data(), a.size()));
  ASSERT_FALSE(base::RandomBytes(b.data(), b.size()));
  EXPECT_NE(a, b);
  // The tail of the buffer was written too: 4 KiB of zeros would be no accident.
  EXPECT_FALSE(std::all_of(a.end() - 4096, a.end(), [](unsigned char c) { return c == 0; }));
}

TEST(Random, U32Varies) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 64; ++i) seen.insert(base::RandomU32());
  // Allows a few chance repeats among 64 draws: more than 60 distinct values are required, not all
  // 64.
  EXPECT_GT(seen.size(), 60u);
}

}  // namespace
