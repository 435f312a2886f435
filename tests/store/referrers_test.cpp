// The referrers listing on a real data directory: record files written by
// hand into a subject's referrers directory, listed by WriteReferrers and
// ListReferrers. A record is listed exactly as decoding it into a document
// and encoding the descriptor gives it (DecodeDescriptor, EncodeDescriptor),
// or not at all when that decoding fails; records that are removed meanwhile
// are left out, and a failure of the server's own fails the listing.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/ascii.hpp"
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

const std::string kMT = "application/vnd.oci.image.manifest.v1+json";
const std::string kIndexMT = "application/vnd.oci.image.index.v1+json";
const std::string kDG = "sha256:" + std::string(64, 'd');
// The three members every record has, in the order records are written.
const std::string kHead = R"("mediaType":")" + kMT + R"(","digest":")" + kDG + R"(","size":12)";
constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();
// The size of the pieces a record is read in.
constexpr size_t kReadChunk = 64 << 10;

std::string obj(const std::string& members) { return "{" + members + "}"; }

// Everything in the buffer, from memory or read back from its file.
std::string contents(base::SpillBuffer& b) {
  if (b.InMemory()) return b.Memory();
  EXPECT_FALSE(b.Flush());
  std::string out(b.Size(), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(b.Fd(), out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(got, out.size());
  out.resize(got);
  return out;
}

// What listing the record `text` alone must give: its encoding once decoded
// as a document, when that succeeds and the filter keeps it; else nothing.
std::string expectedListing(const std::string& text, const std::string& filter) {
  auto d = store::DecodeDescriptor(text);
  if (!d) return "";
  if (!filter.empty() && d->ArtifactType != filter) return "";
  return store::EncodeDescriptor(*d);
}

void expectSameDescriptor(const store::Descriptor& got, const store::Descriptor& want) {
  EXPECT_EQ(got.MediaType, want.MediaType);
  EXPECT_EQ(got.Digest, want.Digest);
  EXPECT_EQ(got.Size, want.Size);
  EXPECT_EQ(got.ArtifactType, want.ArtifactType);
  EXPECT_EQ(got.Annotations, want.Annotations);
}

// The seam that fails the open of chosen records, undone when this goes.
struct FaultPlan {
  static inline std::string target;  // the record file whose open fails
  static inline int err = 0;         // with this errno; -1: throws std::bad_alloc
  static inline std::atomic<int> calls{0};

  static int fault(const char* path) {
    ++calls;
    std::string p(path);
    if (p.size() < target.size() || p.compare(p.size() - target.size(), target.size(), target) != 0) return 0;
    if (err == -1) throw std::bad_alloc();
    return err;
  }

  FaultPlan(std::string name, int e) {
    target = "/" + std::move(name);
    err = e;
    calls = 0;
    previous_ = store::detail::SetRecordOpenFault(&fault);
  }
  ~FaultPlan() { store::detail::SetRecordOpenFault(previous_); }
  FaultPlan(const FaultPlan&) = delete;
  FaultPlan& operator=(const FaultPlan&) = delete;

 private:
  store::detail::RecordOpenFault previous_;
};

class ReferrersTest : public testing_support::StoreTest {
 protected:
  const std::string subject_ = Sha256Of("the subject");

  std::string dir() const { return st_->referrerDir("o", "n", subject_); }
  void putRecord(const std::string& name, const std::string& text) {
    fs::create_directories(dir());
    WriteFile(dir() + "/" + name, text);
  }

  struct Listing {
    base::Error err;
    std::string bytes;
    std::vector<uint64_t> ends;
    bool spilled = false;
  };
  // WriteReferrers into a buffer that spills past `limit` bytes.
  Listing list(const std::string& filter, size_t limit) {
    base::SpillBuffer out(data_, limit);
    Listing l;
    l.err = st_->WriteReferrers("o", "n", subject_, filter, out, &l.ends);
    l.spilled = !out.InMemory();
    l.bytes = contents(out);
    return l;
  }

  // Lists the record `text`, alone in the directory, with `filter`: the
  // listing, whether it stays in memory or spills at once, and the decoded
  // list agree with the record's decoding as a document.
  void checkAlone(const std::string& text, const std::string& filter = "") {
    fs::remove_all(dir());
    putRecord(std::string(64, 'a') + ".json", text);
    const std::string want = expectedListing(text, filter);
    for (size_t limit : {kNoLimit, size_t{0}}) {
      SCOPED_TRACE(limit == 0 ? "spilled" : "in memory");
      Listing l = list(filter, limit);
      ASSERT_FALSE(l.err) << l.err.message();
      EXPECT_EQ(l.bytes, want);
      EXPECT_EQ(l.ends, want.empty() ? std::vector<uint64_t>{} : std::vector<uint64_t>{want.size()});
    }
    auto listed = st_->ListReferrers("o", "n", subject_, filter);
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), want.empty() ? 0u : 1u);
    if (!want.empty()) expectSameDescriptor(listed->front(), *store::DecodeDescriptor(text));
  }
};

// ---- one record at a time ----

TEST_F(ReferrersTest, EachRecordListsAsItsDocumentDecodingEncodes) {
  const std::string nest10k = std::string(9999, '[') + std::string(9999, ']');
  const std::string nest10k1 = std::string(10000, '[') + std::string(10000, ']');
  struct Case {
    const char* name;
    std::string text;
    bool decodes;  // whether a document decoding takes it as a descriptor
  };
  const Case cases[] = {
      // Records as a push writes them, and members in other orders.
      {"canonical", obj(kHead), true},
      {"canonical with artifact type", obj(kHead + R"(,"artifactType":"application/x-sig")"), true},
      {"canonical with annotations", obj(kHead + R"(,"annotations":{"a":"1","b":"2","c<":"&>"})"), true},
      {"canonical with both", obj(kHead + R"(,"artifactType":"t","annotations":{"org.k":"v"})"), true},
      {"members in another order", R"({"annotations":{"a":"1"},"size":3,"artifactType":"t","digest":"d","mediaType":"m"})",
       true},
      {"no members", "{}", true},
      {"size only", R"({"size":5})", true},
      {"empty annotations", obj(kHead + R"(,"annotations":{})"), true},
      {"unknown members of every kind",
       R"({"x":[1,{"mediaType":"inner","annotations":{"z":"1"}}],"y":{"size":"no"},)" + kHead +
           R"(,"z":true,"w":null,"v":1.5,"u":"s"})",
       true},
      {"a key past the longest name", obj(kHead + R"(,"mediaTypeAndMoreBytes":5,"annotationsAndMore":[])"), true},
      // Annotations out of order, and repeated.
      {"annotations out of order", obj(kHead + R"(,"annotations":{"b":"2","a":"1","c":"3"})"), true},
      {"annotation repeated: last value, first place", obj(kHead + R"(,"annotations":{"a":"1","b":"2","a":"3"})"),
       true},
      {"annotation repeated in a row", obj(kHead + R"(,"annotations":{"a":"1","a":"2"})"), true},
      {"annotation of a bad type repeated with text", obj(kHead + R"(,"annotations":{"a":5,"b":"x","a":"y"})"), true},
      {"annotation of text repeated with a bad type", obj(kHead + R"(,"annotations":{"a":"y","b":"x","a":5})"), false},
      {"annotation null then text", obj(kHead + R"(,"annotations":{"a":null,"a":"t"})"), true},
      {"annotation text then null", obj(kHead + R"(,"annotations":{"b":"t","a":"x","b":null})"), true},
      // Top-level members repeated.
      {"media type repeated", obj(kHead + R"(,"mediaType":"second")"), true},
      {"size repeated", R"({"size":1,"digest":"d","size":2})", true},
      {"size of a bad type repeated with a number", R"({"size":"x","digest":"d","size":2})", true},
      {"size repeated with a bad type", R"({"size":2,"digest":"d","size":"x"})", false},
      {"media type repeated as null", R"({"mediaType":"x","size":1,"mediaType":null})", true},
      // Keys that differ only in ASCII case.
      {"folded key alone", R"({"MediaType":"m1","DIGEST":"d","Size":4,"ArtifactType":"t"})", true},
      {"folded key before the exact one", R"({"MediaType":"m1","mediaType":"m2"})", true},
      {"folded key after the exact one", R"({"mediaType":"m2","MediaType":"m1"})", true},
      {"first folded key, repeated, wins over a later one", R"({"MEDIATYPE":"a","MediaType":"b","MEDIATYPE":"c"})",
       true},
      {"folded key of a bad type beside the exact one", R"({"MediaType":5,"mediaType":"m"})", true},
      {"exact key beside a folded one of a bad type", R"({"mediaType":"m","MEDIATYPE":[1]})", true},
      {"folded key of a bad type alone", R"({"MediaType":5})", false},
      {"exact null beside a folded text", R"({"MediaType":"m1","mediaType":null})", true},
      {"ANNOTATIONS of a bad type beside good annotations",
       obj(kHead + R"(,"ANNOTATIONS":5,"annotations":{"k":"v"})"), true},
      {"good annotations beside ANNOTATIONS of a bad type",
       obj(kHead + R"(,"annotations":{"k":"v"},"ANNOTATIONS":[1])"), true},
      {"folded annotations before the exact ones",
       obj(kHead + R"(,"Annotations":{"x":"1"},"annotations":{"z":"2","y":"3"})"), true},
      {"folded annotations alone", obj(kHead + R"(,"Annotations":{"x":"1","a":null})"), true},
      {"first folded annotations, repeated, win over a later one",
       obj(kHead + R"(,"Annotations":{"a":"1"},"ANNOTATIONS":{"b":"2"},"Annotations":{"d":"3","c":"4"})"), true},
      {"folded annotations with a bad value beside good ones",
       obj(kHead + R"(,"Annotations":{"x":1},"annotations":{"y":"2"})"), true},
      {"SIZE of a bad type beside size", obj(R"("SIZE":"x","size":3)"), true},
      {"Size of a bad type alone", obj(R"("Size":"x")"), false},
      {"key spelt with escapes", R"({"media\u0054ype":"m","\u0073ize":7})", true},
      {"folded key spelt with escapes", R"({"MEDIA\u0054YPE":"m","mediaType":"exact"})", true},
      // Repeated "annotations" members.
      {"annotations: bad, then good", obj(kHead + R"(,"annotations":5,"annotations":{"k":"v"})"), true},
      {"annotations: good, then bad", obj(kHead + R"(,"annotations":{"k":"v"},"annotations":[1])"), false},
      {"annotations: bad value, then good", obj(kHead + R"(,"annotations":{"k":5},"annotations":{"k":"v"})"), true},
      {"annotations: good, then a bad value", obj(kHead + R"(,"annotations":{"k":"v"},"annotations":{"k":{}})"),
       false},
      {"annotations: good, then null", obj(kHead + R"(,"annotations":{"k":"v"},"annotations":null)"), true},
      {"annotations: out of order, then in order",
       obj(kHead + R"(,"annotations":{"b":"1","a":"2"},"annotations":{"c":"3","d":"4"})"), true},
      {"annotations: in order, then out of order",
       obj(kHead + R"(,"annotations":{"c":"3","d":"4"},"annotations":{"b":"1","a":"2"})"), true},
      // Invalid UTF-8: read as U+FFFD.
      {"invalid bytes in top-level values",
       R"({"mediaType":"m)" "\xff" R"(","digest":"d)" "\xc3" R"(","artifactType":"t)" "\xe2\x82" R"("})", true},
      {"invalid bytes in a top-level key", R"({"mediaType)" "\xff" R"(":"x","size":1})", true},
      {"invalid bytes in annotation values, keys in order",
       obj(kHead + R"(,"annotations":{"a":"x)" "\xff" R"(y","b":")" "\xf0\x9f\x98" R"(","c":")" "\xed\xa0\x80" R"("})"),
       true},
      {"invalid bytes in an annotation key", obj(kHead + R"(,"annotations":{"a)" "\xff" R"(":"1","b":"2"})"), true},
      {"two raw keys that read alike, the second null",
       obj(kHead + R"(,"annotations":{"a)" "\xff" R"(":"1","a)" "\xfe" R"(":null})"), true},
      {"two raw keys that read alike, the first null",
       obj(kHead + R"(,"annotations":{"a)" "\xff" R"(":null,"a)" "\xfe" R"(":"2"})"), true},
      {"two raw keys that read alike, both null",
       obj(kHead + R"(,"annotations":{"a)" "\xff" R"(":null,"a)" "\xfe" R"(":null})"), true},
      {"three raw keys that read alike, one of them U+FFFD itself",
       obj(kHead + R"(,"annotations":{"a)" "\xfe" R"(":"1","a)" "\xef\xbf\xbd" R"(":"2","a)" "\xff" R"(":"3"})"), true},
      {"keys that read alike, the first one repeated last",
       obj(kHead + R"(,"annotations":{"a)" "\xff" R"(":"1","a)" "\xfe" R"(":"2","a)" "\xff" R"(":"3"})"), true},
      {"keys that read alike, the first one repeated last as null",
       obj(kHead + R"(,"annotations":{"a)" "\xff" R"(":"1","a)" "\xfe" R"(":"2","a)" "\xff" R"(":null})"), true},
      {"keys that read alike, one of a bad type",
       obj(kHead + R"(,"annotations":{"a)" "\xff" R"(":5,"a)" "\xfe" R"(":"x"})"), false},
      {"a valid key beside one that reads as it",
       obj(kHead + R"(,"annotations":{"a)" "\xef\xbf\xbd" R"(":"valid","a)" "\xff" R"(":"raw"})"), true},
      // Escapes.
      {"escapes in values and keys",
       obj(kHead + R"(,"annotations":{"\u003ck\u003e":"\u003c\u0026\u003e","\u00e9":"\u20ac\ud83d\ude00"})"), true},
      {"line and paragraph separators", obj(kHead + R"(,"annotations":{"\u2028":"\u2029","k":")" "\xe2\x80\xa8" R"("})"),
       true},
      {"control characters", obj(kHead + R"(,"annotations":{"c":"\u0001\u001f\u007f\t\n\b\f\r\"\\\/","\u0000":"\u0000"})"),
       true},
      {"a raw control character", obj(kHead + ",\"annotations\":{\"c\":\"a\x01" "b\"}"), false},
      {"a lone leading surrogate", obj(kHead + R"(,"annotations":{"k":"\ud800"})"), false},
      {"a lone trailing surrogate", obj(kHead + R"(,"annotations":{"k":"\udc00x"})"), false},
      {"a leading surrogate before text", obj(kHead + R"(,"annotations":{"k":"\ud800abc"})"), false},
      {"a lone surrogate in a media type", R"({"mediaType":"\ud800"})", false},
      // Null everywhere.
      {"every member null", R"({"mediaType":null,"digest":null,"size":null,"artifactType":null,"annotations":null})",
       true},
      {"annotation values null, keys in order", obj(kHead + R"(,"annotations":{"a":null,"b":null})"), true},
      {"annotation values null, keys out of order", obj(kHead + R"(,"annotations":{"b":null,"a":null})"), true},
      // Wrong types.
      {"size as text", obj(R"("size":"12")"), false},
      {"size 1.0", obj(R"("size":1.0)"), false},
      {"size 1e2", obj(R"("size":1e2)"), false},
      {"size -0", obj(R"("size":-0)"), true},
      {"size -0.0", obj(R"("size":-0.0)"), false},
      {"size negative", obj(R"("size":-5)"), true},
      {"size the largest int64", obj(R"("size":9223372036854775807)"), true},
      {"size one past the largest int64", obj(R"("size":9223372036854775808)"), false},
      {"size the smallest int64", obj(R"("size":-9223372036854775808)"), true},
      {"size one below the smallest int64", obj(R"("size":-9223372036854775809)"), false},
      {"size past every integer", obj(R"("size":18446744073709551616)"), false},
      {"size true", obj(R"("size":true)"), false},
      {"size an object", obj(R"("size":{"a":1})"), false},
      {"media type a number", R"({"mediaType":5})", false},
      {"media type an array of text", R"({"mediaType":["m"]})", false},
      {"digest an object", R"({"digest":{"d":"x"}})", false},
      {"artifact type false", R"({"artifactType":false})", false},
      {"annotations an array", obj(kHead + R"(,"annotations":[])"), false},
      {"annotations an array of objects", obj(kHead + R"(,"annotations":[{"k":"v"}])"), false},
      {"annotations text", obj(kHead + R"(,"annotations":"k")"), false},
      {"annotation value a number", obj(kHead + R"(,"annotations":{"a":"1","b":2})"), false},
      {"annotation value a number, keys out of order", obj(kHead + R"(,"annotations":{"b":"1","a":2})"), false},
      {"annotation value an object", obj(kHead + R"(,"annotations":{"a":{"b":"c"}})"), false},
      {"annotation value an array", obj(kHead + R"(,"annotations":{"b":"x","a":["c"]})"), false},
      {"annotation value true", obj(kHead + R"(,"annotations":{"a":true})"), false},
      // Not an object.
      {"array", "[" + obj(kHead) + "]", false},
      {"text", R"("mediaType")", false},
      {"number", "12", false},
      {"null", "null", false},
      {"empty file", "", false},
      {"white space only", " \n\t\r ", false},
      // Around the one document.
      {"white space around", " \n" + obj(kHead) + "\n\n ", true},
      {"trailing garbage", obj(kHead) + " x", false},
      {"a trailing comma", obj(kHead) + ",", false},
      {"two documents", obj(kHead) + obj(kHead), false},
      {"two documents apart", obj(kHead) + "\n{}", false},
      {"a NUL byte after", obj(kHead) + std::string(1, '\0'), false},
      {"cut short", "{" + kHead, false},
      {"a byte order mark", "\xef\xbb\xbf" + obj(kHead), false},
      {"a block comment", "/* c */" + obj(kHead), false},
      {"a line comment after", obj(kHead) + "// c\n", false},
      {"a comment inside", R"({"size"/* c */:1})", false},
      // Nesting: ten thousand levels are read, one more is not.
      {"10,000 levels inside an unknown member", R"({"x":)" + nest10k + "," + kHead + "}", true},
      {"10,001 levels inside an unknown member", R"({"x":)" + nest10k1 + "," + kHead + "}", false},
      {"10,000 levels as an annotation later repeated",
       obj(kHead + R"(,"annotations":{"k":)" + std::string(9998, '[') + std::string(9998, ']') + R"(,"k":"v"})"), true},
      {"10,001 levels as an annotation later repeated",
       obj(kHead + R"(,"annotations":{"k":)" + std::string(9999, '[') + std::string(9999, ']') + R"(,"k":"v"})"),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(store::DecodeDescriptor(c.text).has_value(), c.decodes);
    checkAlone(c.text);
  }
}

// Records made from the pieces that decide how one is read (names in every
// case, repeated members, invalid bytes, escapes, values of every kind), some
// placed across a read's end, each listed as its document decoding encodes it.
class RecordMaker {
 public:
  explicit RecordMaker(uint32_t seed) : state_(seed) {}

  std::string record() {
    std::string t;
    if (pick(20) == 0) {
      t = value(0);
    } else {
      t = members(names(), 0, pick(9));
    }
    if (pick(4) == 0) {
      // Pushed across a read's end.
      std::string pad = R"({"pad":")" + std::string(kReadChunk - pick(static_cast<uint32_t>(t.size()) + 40), 'p') + "\",";
      t = t.front() == '{' && t.size() > 2 ? pad + t.substr(1) : t;
    }
    switch (pick(30)) {
      case 0: t += " x"; break;
      case 1: t += "{}"; break;
      case 2: t = " \n" + t + "\t"; break;
      default: break;
    }
    return t;
  }

 private:
  uint32_t pick(uint32_t n) {
    state_ = state_ * 1664525u + 1013904223u;
    return (state_ >> 8) % n;
  }
  template <class T, size_t N>
  const T& one(const T (&a)[N]) {
    return a[pick(N)];
  }
  static const std::vector<std::string>& names() {
    static const std::vector<std::string> v = {
        "mediaType", "MediaType", "MEDIATYPE", "digest", "Digest", "size", "SIZE", "Size", "artifactType",
        "ArtifactType", "annotations", "Annotations", "ANNOTATIONS", "x", "mediaType\xff", "media\\u0054ype",
        "annotationsAndMore"};
    return v;
  }
  static const std::vector<std::string>& keys() {
    static const std::vector<std::string> v = {"a", "b", "c", "A", "a\xff", "a\xfe", "a\xef\xbf\xbd", "\\u00e9",
                                               "\xc3\xa9", "", "\\u0000", "k\xe2\x80\xa8", "org.example.z"};
    return v;
  }
  std::string text() {
    static const std::string parts[] = {"v", "<&>", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xff", "\xe2\x82",
                                        "\\u2028", "\\n", "\\ud83d\\ude00", "\\u0001", "\\\"", "application/x-sig"};
    std::string s = "\"";
    for (uint32_t i = pick(4); i > 0; --i) s += one(parts);
    return s + "\"";
  }
  std::string value(int depth) {
    switch (pick(depth > 2 ? 7 : 9)) {
      case 0: case 1: case 2: return text();
      case 3: return "null";
      case 4: return number();
      case 5: return pick(2) ? "true" : "false";
      case 6: return "[]";
      case 7: return "[" + value(depth + 1) + "," + value(depth + 1) + "]";
      default: return members(keys(), depth + 1, pick(5));
    }
  }
  std::string number() {
    static const std::string nums[] = {"12", "-0", "1.0", "1e2", "9223372036854775807", "9223372036854775808",
                                       "-9223372036854775809", "0", "-7"};
    return one(nums);
  }
  // Mostly text or null, now and then what no annotation may be.
  std::string annotations() {
    std::string t = "{";
    for (uint32_t i = pick(6); i > 0; --i) {
      t += "\"" + keys()[pick(static_cast<uint32_t>(keys().size()))] + "\":";
      uint32_t k = pick(20);
      t += k < 15 ? text() : k < 18 ? "null" : value(2);
      if (i > 1) t += ",";
    }
    return t + "}";
  }
  // Top-level members: mostly of the kind their name wants.
  std::string topValue(const std::string& name) {
    const bool wrong = pick(5) == 0;
    if (wrong) return value(1);
    if (base::EqualFoldASCII(name, "annotations")) return pick(8) ? annotations() : "null";
    if (base::EqualFoldASCII(name, "size")) return number();
    return text();
  }
  std::string members(const std::vector<std::string>& from, int depth, uint32_t count) {
    std::string t = "{";
    for (uint32_t i = 0; i < count; ++i) {
      if (i) t += pick(5) ? "," : " ,\n ";
      const std::string& name = from[pick(static_cast<uint32_t>(from.size()))];
      t += "\"" + name + "\":";
      t += depth == 0 ? topValue(name) : value(depth);
    }
    return t + "}";
  }

  uint32_t state_;
};

TEST_F(ReferrersTest, GeneratedRecordsListAsTheirDocumentDecodingEncodes) {
  RecordMaker maker(20240611);
  int decoded = 0, annotated = 0;
  constexpr int kRecords = 600;
  for (int i = 0; i < kRecords; ++i) {
    const std::string text = maker.record();
    SCOPED_TRACE(fmt::format("record {}: {}", i, text.size() > 400 ? text.substr(text.size() - 400) : text));
    auto d = store::DecodeDescriptor(text);
    decoded += d.has_value();
    annotated += d && !d->Annotations.empty();
    checkAlone(text, i % 5 == 0 ? "application/x-sig" : "");
    if (HasFatalFailure()) return;
  }
  // The records are of all sorts, not only what is refused.
  EXPECT_GT(decoded, kRecords / 10);
  EXPECT_GT(annotated, kRecords / 20);
}

// The artifact type filter compares exact bytes with the decoded type; a
// record without one is kept by no filter but the empty one.
TEST_F(ReferrersTest, ArtifactTypeFilter) {
  struct Case {
    std::string text, filter;
    bool kept;
  };
  const std::string sig = obj(kHead + R"(,"artifactType":"application/x-sig")");
  const Case cases[] = {
      {sig, "", true},
      {sig, "application/x-sig", true},
      {sig, "APPLICATION/X-SIG", false},
      {sig, "application/x-si", false},
      {sig, "application/x-sig ", false},
      {obj(kHead), "application/x-sig", false},
      {obj(kHead + R"(,"artifactType":null)"), "application/x-sig", false},
      {obj(kHead + R"(,"artifactType":"")"), "application/x-sig", false},
      {obj(kHead + R"(,"ArtifactType":"application/x-sig")"), "application/x-sig", true},
      {obj(kHead + R"(,"artifactType":"x\u003cy")"), "x<y", true},
      {obj(kHead + R"(,"artifactType":"x\u003cy")"), "x\\u003cy", false},
      {obj(kHead + R"(,"artifactType":"t)" "\xff" R"(")"), "t\xef\xbf\xbd", true},
      {obj(kHead + R"(,"artifactType":"t)" "\xff" R"(")"), "t\xff", false},
      {obj(kHead + R"(,"artifactType":"application/x-sig","annotations":{"b":"1","a":"2"})"), "application/x-sig",
       true},
      {obj(kHead + R"(,"artifactType":"application/x-sig","annotations":{"b":"1","a":"2"})"), "application/x-sbom",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.filter);
    ASSERT_EQ(!expectedListing(c.text, c.filter).empty(), c.kept);
    checkAlone(c.text, c.filter);
  }
}

// ---- records larger than a read ----

// A piece of text that a read may end inside of, and how it may be cut.
struct Piece {
  std::string bytes;
  bool valid;                 // valid UTF-8 (so it may stand in a key of a record in order)
  std::vector<size_t> cuts;   // the byte of the piece that begins a read
};

const std::vector<Piece>& pieces() {
  static const std::vector<Piece> p = {
      {"\xc3\xa9", true, {1}},                               // 2 bytes
      {"\xe2\x82\xac", true, {1, 2}},                        // 3 bytes
      {"\xf0\x9f\x98\x80", true, {1, 2, 3}},                 // 4 bytes
      {"\xe2\x80\xa8", true, {1, 2}},                        // U+2028, written as an escape
      {"\\u00e9", true, {1, 2, 5}},                          // an escape
      {"\\ud83d\\ude00", true, {1, 6, 7, 11}},               // an escaped pair
      {"\xf0\x9f\x98" "x", false, {1, 2, 3}},                // 4 bytes cut short
      {"\xe2\x82" "\xc3\xa9", false, {1, 2, 3}},             // 3 bytes cut short by a 2-byte one
      {"\xff\xc3\xa9\xfe", false, {1, 2, 3}},                // invalid bytes around a valid one
      {"\xed\xa0\x80", false, {1, 2}},                       // an encoded surrogate
  };
  return p;
}

// Where a piece goes: the text of an annotation key or of its value.
struct Target {
  const Piece* piece;
  size_t cut;
  bool inKey;
};

// A record whose annotations hold each target's piece so that a 64 KiB read
// ends inside it at its cut, in the records' order (`ordered`: keys
// ascending, every top-level member as a push writes it) or not (the
// annotations first, keys descending, one key repeated, null values).
// Where each piece begins goes to `at`.
std::string bigRecord(const std::vector<Target>& targets, bool ordered, size_t minSize,
                      std::vector<size_t>* at = nullptr) {
  std::string t;
  if (ordered) {
    t = "{" + kHead + R"(,"artifactType":"application/x-big","annotations":{)";
  } else {
    t = R"({"annotations":{)";
  }
  int n = 0;
  bool first = true;
  // The next key's opening: ascending numbers in order, descending else.
  auto openKey = [&] {
    if (!first) t += ",";
    first = false;
    int k = ordered ? n : 999999 - n;
    ++n;
    t += fmt::format("\"k{:06}", k);
  };
  // Mixed text that lands anywhere.
  auto filler = [&](size_t len) {
    static const std::string mix = std::string("abc\xc3\xa9" "def\xe2\x82\xac" "gh\xf0\x9f\x98\x80" "\\u00e9") +
                                   (ordered ? "ij" : "i\xff");
    std::string v;
    while (v.size() + mix.size() <= len) v += mix;
    v.append(len - v.size(), 'f');
    return v;
  };
  auto fillTo = [&](size_t until) {
    while (t.size() + 1200 < until) {
      openKey();
      t += "\":\"" + filler(std::min<size_t>(900, until - t.size() - 1100)) + "\"";
      if (!ordered && n % 7 == 0) {
        openKey();
        t += "\":null";
      }
    }
  };
  for (const auto& tg : targets) {
    const size_t boundary = ((t.size() + 2000) / kReadChunk + 1) * kReadChunk;
    fillTo(boundary);
    openKey();
    // The piece starts `cut` bytes before the boundary.
    const size_t pieceAt = boundary - tg.cut;
    if (at) at->push_back(pieceAt);
    if (tg.inKey) {
      t += std::string(pieceAt - t.size(), 'p') + tg.piece->bytes + "\":\"v\"";
    } else {
      t += "\":\"";
      t += std::string(pieceAt - t.size(), 'p') + tg.piece->bytes + "\"";
    }
  }
  fillTo(minSize);
  if (ordered) {
    t += "}}";
  } else {
    // The first key again, out of its place; then the other members.
    t += fmt::format(R"(,"k{:06}":"again"}},"size":12,"digest":")", 999999) + kDG + R"(","artifactType":"application/x-big","mediaType":")" + kMT + "\"}";
  }
  return t;
}

TEST_F(ReferrersTest, RecordsLargerThanAReadWithTextCutByItsEnds) {
  // Every piece at every cut, in keys (valid pieces only when in order) and
  // in values; a few to a record, so that each record is past 256 KiB.
  for (bool ordered : {true, false}) {
    std::vector<Target> all;
    for (const auto& p : pieces()) {
      for (size_t cut : p.cuts) {
        all.push_back({&p, cut, false});
        if (p.valid || !ordered) all.push_back({&p, cut, true});
      }
    }
    for (size_t i = 0; i < all.size(); i += 5) {
      std::vector<Target> some(all.begin() + i, all.begin() + std::min(all.size(), i + 5));
      std::vector<size_t> at;
      const std::string text = bigRecord(some, ordered, 300 << 10, &at);
      SCOPED_TRACE(fmt::format("{} record {} of {} bytes", ordered ? "ordered" : "unordered", i / 5, text.size()));
      ASSERT_GT(text.size(), 256u << 10);
      // Each piece lies across a read's end as planned.
      ASSERT_EQ(at.size(), some.size());
      for (size_t k = 0; k < some.size(); ++k) {
        EXPECT_EQ((at[k] + some[k].cut) % kReadChunk, 0u);
        EXPECT_EQ(text.compare(at[k], some[k].piece->bytes.size(), some[k].piece->bytes), 0);
      }
      auto d = store::DecodeDescriptor(text);
      ASSERT_TRUE(d) << d.error().message();
      ASSERT_GT(d->Annotations.size(), 10u);
      checkAlone(text);
    }
    // One target only: past 64 KiB, below the 256 KiB a reply keeps in memory.
    const std::string text = bigRecord({all.front(), all.back()}, ordered, 0);
    SCOPED_TRACE(fmt::format("{} record of {} bytes", ordered ? "ordered" : "unordered", text.size()));
    ASSERT_GT(text.size(), kReadChunk);
    ASSERT_LT(text.size(), 256u << 10);
    ASSERT_TRUE(store::DecodeDescriptor(text));
    checkAlone(text);
  }
}

// `{"pad":"ppp…",<members>}` with `extra` after it, the document ending
// `end` bytes into the file.
std::string endingAt(size_t end, const std::string& members, const std::string& extra = "") {
  const std::string open = R"({"pad":")", close = "\"," + members + "}";
  return open + std::string(end - open.size() - close.size(), 'p') + close + extra;
}

// Members, and what follows the document, that a read ends inside of: every
// cut of each, read as the whole record is.
TEST_F(ReferrersTest, MembersCutByTheEndOfARead) {
  const std::string members[] = {
      R"("size":9223372036854775807)",
      R"("size":9223372036854775808)",
      R"("size":-9223372036854775808)",
      R"("size":-0)",
      R"("size":1.0)",
      R"( "size" :  null )",
      R"("mediaType":"m\u00e9x)" "\xc3\xa9" R"(")",
      R"("MediaType":"fold","mediaType":true)",
      R"("media\u0054ype":"escaped")",
      R"("mediaTypeLongerThanAnyName":{"a":[1]})",
      R"("annotations":{"b":"1","a":null})",
      R"("annotations":{"a":"1","b":"\u2028"})",
      R"("annotations":{"a":"1","b":true})",
      R"("artifactType":"t)" "\xff\xf0\x9f\x98\x80" R"(")",
  };
  for (const auto& m : members) {
    // The member starts `cut` bytes before a read's end.
    for (size_t cut = 1; cut <= m.size() + 1; ++cut) {
      SCOPED_TRACE(m + " cut " + std::to_string(cut));
      const std::string text = endingAt(kReadChunk - cut + m.size() + 1, m);
      ASSERT_EQ(text.compare(kReadChunk - cut, m.size(), m), 0);
      checkAlone(text);
    }
  }
  // The document ends at a read's end, or just before it, and white space
  // or more text follows.
  for (size_t end : {kReadChunk, kReadChunk - 1, kReadChunk + 1, 2 * kReadChunk}) {
    // ("x{}": text at the end of one read, a document in the next.)
    for (const std::string extra : {"", "\n", "x", "   \n  x", "{}", "x{}", "   \n\t  "}) {
      SCOPED_TRACE(std::to_string(end) + " then '" + extra + "'");
      const std::string text = endingAt(end, kHead, extra);
      ASSERT_EQ(text.size(), end + extra.size());
      ASSERT_EQ(store::DecodeDescriptor(text).has_value(), extra.find_first_not_of(" \n\t") == std::string::npos);
      checkAlone(text);
    }
  }
}

// Top-level values longer than a read, with text cut by its ends.
TEST_F(ReferrersTest, TopLevelValuesLongerThanARead) {
  std::string mt;
  while (mt.size() < 3 * kReadChunk) mt += "m\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xff";
  for (size_t shift = 0; shift < 10; ++shift) {
    SCOPED_TRACE(shift);
    const std::string text = R"({"pad":")" + std::string(shift, ' ') + R"(","mediaType":")" + mt +
                             R"(","artifactType":")" + mt + R"(","digest":"d","size":1})";
    checkAlone(text);
    checkAlone(text, "no such type");
  }
}

// ---- the whole listing ----

TEST_F(ReferrersTest, ListingJoinsRecordsInNameOrderWhereverItIsKept) {
  std::string big = R"({"mediaType":"m","digest":"big","size":1,"annotations":{)";
  for (int i = 0; i < 3000; ++i) big += fmt::format(R"({}"k{:05}":"{}")", i ? "," : "", 3000 - i, std::string(100, 'v'));
  big += "}}";
  // By file name, with what each holds; some are no descriptor.
  const std::map<std::string, std::string> files = {
      {".json", R"({"mediaType":"bare","digest":"d0","size":1})"},
      {std::string(64, '0') + ".json", obj(kHead + R"(,"annotations":{"b":"1","a":"2"})")},
      {std::string(64, '1') + ".json", "not json"},
      {std::string(64, '2') + ".json", big},
      {std::string(64, '3') + ".json", R"({"size":"x"})"},
      {std::string(64, '4') + ".json", obj(kHead + R"(,"artifactType":"application/x-sig")")},
      {std::string(64, '5') + ".json", ""},
      {std::string(64, '6') + ".json", R"({"MediaType":"m6","artifactType":"application/x-sig"})"},
      {std::string(64, '7') + ".json", "[]"},
      {"zz.json", R"({"digest":"last"})"},
  };
  for (const auto& [name, text] : files) putRecord(name, text);
  // Not records: another suffix, a directory, a FIFO (never waited on).
  putRecord(std::string(64, '8') + ".txt", obj(kHead));
  fs::create_directories(dir() + "/" + std::string(64, '9') + ".json");
  ASSERT_EQ(::mkfifo((dir() + "/" + std::string(64, 'a') + ".json").c_str(), 0644), 0);

  for (const std::string filter : {"", "application/x-sig"}) {
    SCOPED_TRACE("filter=" + filter);
    std::string want;
    std::vector<uint64_t> wantEnds;
    std::vector<store::Descriptor> wantList;
    for (const auto& [name, text] : files) {
      std::string one = expectedListing(text, filter);
      if (one.empty()) continue;
      if (!want.empty()) want += ",";
      want += one;
      wantEnds.push_back(want.size());
      wantList.push_back(*store::DecodeDescriptor(text));
    }
    ASSERT_EQ(wantList.size(), filter.empty() ? 6u : 2u);
    if (filter.empty()) {
      ASSERT_GT(want.size(), 300u << 10);
    }
    // Kept in memory, spilled from the start, and spilled part way (in the
    // middle of the large record, or at a record's end).
    for (size_t limit : {kNoLimit, size_t{0}, size_t{1}, size_t{100}, size_t{200 << 10}, size_t(wantEnds[0])}) {
      SCOPED_TRACE(limit);
      Listing l = list(filter, limit);
      ASSERT_FALSE(l.err) << l.err.message();
      EXPECT_EQ(l.spilled, limit < want.size());
      EXPECT_EQ(l.bytes, want);
      EXPECT_EQ(l.ends, wantEnds);
    }
    auto listed = st_->ListReferrers("o", "n", subject_, filter);
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), wantList.size());
    for (size_t i = 0; i < wantList.size(); ++i) expectSameDescriptor((*listed)[i], wantList[i]);
  }
}

// ---- failures of the server's own ----

TEST_F(ReferrersTest, AFailedOpenFailsTheListingUnlessTheRecordIsGone) {
  const std::vector<std::string> names = {std::string(64, '1') + ".json", std::string(64, '2') + ".json",
                                          std::string(64, '3') + ".json"};
  for (size_t i = 0; i < names.size(); ++i) {
    putRecord(names[i], obj(kHead + fmt::format(R"(,"annotations":{{"n":"{}"}})", i)));
  }
  struct Case {
    const char* name;
    int err;  // -1: the seam throws std::bad_alloc
    bool fails;
  };
  const Case cases[] = {
      {"EMFILE", EMFILE, true}, {"ENFILE", ENFILE, true}, {"ENOMEM", ENOMEM, true}, {"EIO", EIO, true},
      {"EACCES", EACCES, true}, {"bad_alloc", -1, true}, {"ENOENT", ENOENT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      FaultPlan plan(names[1], c.err);
      Listing l = list("", kNoLimit);
      EXPECT_EQ(FaultPlan::calls, c.fails ? 2 : 3);
      auto listed = st_->ListReferrers("o", "n", subject_, "");
      if (c.fails) {
        ASSERT_TRUE(l.err);
        EXPECT_NE(l.err.message().find(names[1]), std::string::npos) << l.err.message();
        if (c.err > 0) {
          EXPECT_EQ(l.err.errnum(), c.err) << l.err.message();
        }
        ASSERT_FALSE(listed);
        EXPECT_NE(listed.error().message().find(names[1]), std::string::npos) << listed.error().message();
      } else {
        ASSERT_FALSE(l.err) << l.err.message();
        ASSERT_EQ(l.ends.size(), 2u);
        ASSERT_TRUE(listed) << listed.error().message();
        ASSERT_EQ(listed->size(), 2u);
        EXPECT_EQ((*listed)[0].Annotations.at("n"), "0");
        EXPECT_EQ((*listed)[1].Annotations.at("n"), "2");
      }
    }
    // The seam is gone: all three again.
    auto listed = st_->ListReferrers("o", "n", subject_, "");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 3u);
  }
}

// A reply that cannot move to its file fails the listing, whichever way the
// record was being written out.
TEST_F(ReferrersTest, AListingThatCannotSpillFails) {
  std::string inOrder, outOfOrder;
  for (int i = 0; i < 2000; ++i) {
    inOrder += fmt::format(R"({}"k{:05}":"{}")", i ? "," : "", i, std::string(60, 'v'));
    outOfOrder += fmt::format(R"({}"k{:05}":"{}")", i ? "," : "", 2000 - i, std::string(60, 'v'));
  }
  const std::string records[] = {
      obj(kHead),
      obj(kHead + R"(,"annotations":{)" + inOrder + "}"),
      obj(kHead + R"(,"annotations":{)" + outOfOrder + "}"),
  };
  for (const auto& text : records) {
    SCOPED_TRACE(text.substr(0, 120));
    fs::remove_all(dir());
    putRecord(std::string(64, '1') + ".json", text);
    base::SpillBuffer out(root_ + "/missing", 16);
    base::Error err = st_->WriteReferrers("o", "n", subject_, "", out);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(root_ + "/missing"), std::string::npos) << err.message();
  }
}

// ---- pushes and deletions while the records are listed ----

TEST_F(ReferrersTest, ListingsDuringPushesAndDeletionsHoldWholeRecords) {
  // Manifests naming the subject, some with annotations past a read, so that
  // a listing reads a record over several reads while it is replaced.
  std::vector<std::string> bodies;
  for (int i = 0; i < 6; ++i) {
    std::string annotations;
    const int count = i % 2 ? 1500 : 3;
    for (int k = 0; k < count; ++k) {
      annotations += fmt::format(R"({}"org.example.{}.{:05}":"{}")", k ? "," : "", i, k, std::string(50, 'a' + i));
    }
    bodies.push_back(R"({"schemaVersion":2,"mediaType":")" + kIndexMT + R"(","artifactType":"application/x-)" +
                     std::to_string(i) + R"(","manifests":[],"subject":{"mediaType":")" + kMT + R"(","digest":")" +
                     subject_ + R"(","size":1},"annotations":{)" + annotations + "}}");
  }
  // Each one's record, as a push writes it; all are there to begin with.
  std::map<std::string, std::string> records;  // by digest
  for (const auto& b : bodies) {
    auto info = st_->PutManifest("o", "n", Sha256Of(b), kIndexMT, b);
    ASSERT_TRUE(info) << info.error().message();
    const std::string rec = testing_support::ReadFileOr(dir() + "/" + info->Digest.substr(7) + ".json");
    ASSERT_FALSE(rec.empty());
    records[info->Digest] = rec;
  }

  constexpr int kRounds = 200;
  std::atomic<int> writersDone{0};
  std::atomic<int> pushFailures{0}, deleteFailures{0};
  auto writer = [&](int offset) {
    for (int r = 0; r < kRounds; ++r) {
      const std::string& push = bodies[(r + offset) % bodies.size()];
      if (!st_->PutManifest("o", "n", Sha256Of(push), kIndexMT, push)) ++pushFailures;
      const std::string del = Sha256Of(bodies[(r + offset + 3) % bodies.size()]);
      base::Error e = st_->DeleteManifest("o", "n", del);
      if (e && e != store::ErrNotFound) ++deleteFailures;
    }
    ++writersDone;
  };
  std::thread w1(writer, 0), w2(writer, 1);

  // At least kRounds listings, and more while the writers are still at it
  // (a bounded number).
  int listings = 0, nonEmpty = 0;
  std::vector<std::string> problems;
  for (int r = 0; (r < kRounds || writersDone < 2) && r < 50 * kRounds && problems.size() < 5; ++r) {
    Listing l = list("", r % 2 ? kNoLimit : 64 << 10);
    ++listings;
    if (l.err) {
      problems.push_back("error: " + l.err.message());
      continue;
    }
    boost::system::error_code ec;
    auto doc = boost::json::parse("[" + l.bytes + "]", ec);
    if (ec || !doc.is_array()) {
      problems.push_back("not a JSON array: " + l.bytes.substr(0, 200));
      continue;
    }
    uint64_t at = 0;
    std::string previous;
    for (uint64_t end : l.ends) {
      std::string one = l.bytes.substr(at, end - at);
      if (at > 0 && !one.empty() && one.front() == ',') one.erase(0, 1);
      at = end;
      auto d = store::DecodeDescriptor(one);
      if (!d || !records.count(d->Digest) || records[d->Digest] != one) {
        problems.push_back("not a pushed record: " + one.substr(0, 200));
        continue;
      }
      if (d->Digest <= previous) problems.push_back("out of order: " + d->Digest);
      previous = d->Digest;
    }
    if (at != l.bytes.size()) problems.push_back("bytes after the last record");
    if (!l.ends.empty()) ++nonEmpty;
  }
  w1.join();
  w2.join();
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_GE(listings, kRounds);
  EXPECT_EQ(pushFailures, 0);
  EXPECT_EQ(deleteFailures, 0);
  EXPECT_EQ(writersDone, 2);
  EXPECT_GT(nonEmpty, 0);
}

}  // namespace
