// Differential check of the referrers listing against a document decoding:
// records whose annotations repeat keys, spell them with escapes, or carry
// invalid UTF-8 that folds several keys into one are listed alone, and the
// listing must be exactly EncodeDescriptor(DecodeDescriptor(record)), or
// nothing where that decoding fails. A second check lists many records
// under names of every shape and wants them in plain byte order of the
// names. Bounded loops, fixed seeds.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/spill.hpp"
#include "store/manifests.hpp"
#include "store/store.hpp"
#include "support/files.hpp"
#include "support/harness.hpp"
#include "support/store_fixture.hpp"

namespace fs = std::filesystem;

namespace {

using testing_support::Sha256Of;
using testing_support::WriteFile;

constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed * 2654435761u + 1) {}
  uint32_t pick(uint32_t n) {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return static_cast<uint32_t>(s_ >> 11) % n;
  }

 private:
  uint64_t s_;
};

// Keys as written inside the quotes: several read alike as raw bytes
// ("\u00e9" and its UTF-8), several only once invalid bytes become U+FFFD.
const std::vector<std::string>& keyPool() {
  static const std::vector<std::string> v = {
      "a",        "A",           "a\xff",        "a\xfe",       "a\xef\xbf\xbd", "a\\ufffd",    "\xff",
      "\xfe\xff", "\xe2\x82",    "\xef\xbf\xbd\xef\xbf\xbd",    "\xc3",          "\xc3\xa9",    "\\u00e9",
      "\\u00E9",  "",            "\\u0000",      "b",           "b\x80",         "b\xc0\x80",   "\xed\xa0\x80",
      "\xf4\x90\x80\x80",        "z",            "\\u007f",     "\x7f",          "k\xe2\x80\xa8", "k\\u2028",
      "\xf0\x9f\x98\x80",        "\\ud83d\\ude00", "\xf0\x9f\x98", "\xf0\x9f"};
  return v;
}

std::string valueText(Rng& r) {
  static const std::string parts[] = {"v", "\xff", "\xc3\xa9", "\\u00e9", "<&>", "\\n", "\xe2\x82", "\\\"", "x\x80y"};
  std::string s = "\"";
  for (uint32_t i = r.pick(3); i > 0; --i) s += parts[r.pick(std::size(parts))];
  return s + "\"";
}

std::string annValue(Rng& r) {
  uint32_t k = r.pick(40);
  if (k < 28) return valueText(r);
  if (k < 38) return "null";
  if (k == 38) return "1";
  return "{\"n\":\"x\"}";
}

std::string annotationsObject(Rng& r, uint32_t most) {
  std::string t = "{";
  const auto& keys = keyPool();
  uint32_t n = r.pick(most + 1);
  // Now and then many distinct keys beside the colliding ones, so that the
  // document's object is no longer a small table.
  bool wide = r.pick(4) == 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (i) t += ",";
    std::string key = wide && r.pick(2) ? fmt::format("w{}", r.pick(60)) : keys[r.pick(keys.size())];
    t += "\"" + key + "\":" + annValue(r);
  }
  return t + "}";
}

std::string record(Rng& r) {
  std::string t = R"({"mediaType":"m","digest":"d","size":1)";
  // Now and then the annotations cross the end of a 64 KiB read.
  if (r.pick(4) == 0) t += ",\"pad\":\"" + std::string((64 << 10) - 60 - r.pick(120), 'p') + "\"";
  uint32_t shape = r.pick(10);
  if (shape < 7) {
    t += ",\"annotations\":" + annotationsObject(r, 12);
  } else if (shape == 7) {
    // Two members of the same name: the later counts.
    t += ",\"annotations\":" + annotationsObject(r, 6) + ",\"annotations\":" + annotationsObject(r, 6);
  } else if (shape == 8) {
    // A folded spelling beside the exact one, in either order.
    std::string a = ",\"Annotations\":" + annotationsObject(r, 6), b = ",\"annotations\":" + annotationsObject(r, 6);
    t += r.pick(2) ? a + b : b + a;
  } else {
    // Folded spellings only: the first in the document counts.
    t += ",\"ANNOTATIONS\":" + annotationsObject(r, 6) + ",\"Annotations\":" + annotationsObject(r, 6) +
         ",\"ANNOTATIONS\":" + annotationsObject(r, 6);
  }
  return t + "}";
}

class ReferrersMergeFuzzTest : public testing_support::StoreTest {
 protected:
  const std::string subject_ = Sha256Of("the subject");
  std::string dir() const { return st_->referrerDir("o", "n", subject_); }

  std::string listAll(size_t limit) {
    base::SpillBuffer out(data_, limit);
    auto err = st_->WriteReferrers("o", "n", subject_, "", out);
    EXPECT_FALSE(err) << (err ? err.message() : "");
    EXPECT_FALSE(out.Flush());
    if (out.InMemory()) return out.Memory();
    std::string s(out.Size(), '\0');
    size_t got = 0;
    while (got < s.size()) {
      ssize_t n = ::pread(out.Fd(), s.data() + got, s.size() - got, static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    s.resize(got);
    return s;
  }
};

TEST_F(ReferrersMergeFuzzTest, RecordsWithRepeatedAndFoldedKeysListAsTheirDocumentDecodingEncodes) {
  Rng r(std::getenv("FUZZ_SEED") ? std::atoi(std::getenv("FUZZ_SEED")) : 7);
  fs::create_directories(dir());
  const std::string file = dir() + "/" + std::string(64, 'a') + ".json";
  int decoded = 0, merged = 0;
  const int kRecords = std::getenv("FUZZ_RECORDS") ? std::atoi(std::getenv("FUZZ_RECORDS")) : 4000;
  for (int i = 0; i < kRecords; ++i) {
    const std::string text = record(r);
    WriteFile(file, text);
    auto d = store::DecodeDescriptor(text);
    const std::string want = d ? store::EncodeDescriptor(*d) : "";
    decoded += d.has_value();
    merged += d && d->Annotations.size() > 1;
    std::string got = listAll(kNoLimit);
    ASSERT_EQ(got, want) << "record " << i << ": " << text;
  }
  EXPECT_GT(decoded, kRecords / 3);
  EXPECT_GT(merged, kRecords / 10);
}

// Names of every shape around the names of digests: uppercase and mixed
// hex, hex one short or one long, a digest's name with more before the
// suffix, names that sort between digests' names, and bytes above ASCII.
TEST_F(ReferrersMergeFuzzTest, RecordsListInByteOrderOfTheirNames) {
  Rng r(11);
  fs::create_directories(dir());
  static const char kHex[] = "0123456789abcdef";
  std::vector<std::string> names;
  auto hex = [&](size_t n) {
    std::string h;
    for (size_t i = 0; i < n; ++i) h.push_back(kHex[r.pick(16)]);
    return h;
  };
  for (int i = 0; i < 400; ++i) {
    std::string h = hex(64);
    switch (r.pick(12)) {
      case 0: for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c))); break;
      case 1: h[r.pick(64)] = 'G'; break;
      case 2: h.pop_back(); break;
      case 3: h += hex(1); break;
      case 4: h += "x"; break;
      case 5: h = h.substr(0, r.pick(64)); break;
      case 6: h = h.substr(0, r.pick(64)) + "\xc3\xa9"; break;
      case 7: h = h.substr(0, r.pick(64)) + "~"; break;
      case 8: h = h.substr(0, r.pick(64)) + "-"; break;
      default: break;
    }
    names.push_back(h + ".json");
  }
  names.push_back(".json");
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // Each record tells its own name through its digest.
  for (const auto& n : names) WriteFile(dir() + "/" + n, R"({"mediaType":"m","digest":")" + n + R"(","size":1})");
  std::string want;
  for (const auto& n : names) {
    if (!want.empty()) want += ",";
    want += R"({"mediaType":"m","digest":")" + n + R"(","size":1})";
  }
  EXPECT_EQ(listAll(kNoLimit), want);
  EXPECT_EQ(listAll(0), want);
}

}  // namespace
