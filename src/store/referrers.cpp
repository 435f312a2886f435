// The referrers of a subject, read one record at a time.
//
// A listing must not cost what the records hold: a record may carry the two
// million annotations of a 16 MiB manifest, and a subject any number of
// records. So no record is decoded into a document, and none is kept once it
// has been written out. Each record is tokenised twice from its open file,
// by Boost.JSON's own parser with the options records have always been read
// with (invalid UTF-8 allowed in strings, nesting up to 10,000 deep):
//
//   1. a scan decides whether it is a descriptor, and keeps its small members
//      (media type, digest, size, artifact type) and, of its annotations,
//      only whether their keys come in strictly ascending order, each valid
//      UTF-8, as every record this store writes has them;
//   2. a record that is kept is then written: its annotations, when they are
//      in that order, straight from the second tokenising into the output,
//      else gathered compactly, sorted and merged as a decoded document and
//      its map would merge them, and then written.
//
// The output is exactly the descriptor's encoding (Descriptor::WriteJSON) of
// what a document decoding of the record gives.
//
// A record that is removed meanwhile, or that is not a descriptor, is left
// out. A failure of the server itself (descriptors or memory run out, an
// I/O error) fails the listing: a shortened list would tell a client that
// referrers, signatures say, are not there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/string.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "base/spill.hpp"
#include "store/json_members.hpp"
#include "store/store.hpp"

namespace store {

namespace detail {

namespace {
std::atomic<RecordOpenFault> recordOpenFault{nullptr};
}  // namespace

RecordOpenFault SetRecordOpenFault(RecordOpenFault fn) { return recordOpenFault.exchange(fn); }

}  // namespace detail

namespace {

using detail::Pick;

constexpr std::size_t kMaxDepth = 10000;
// A record is read through a buffer of this size.
constexpr std::size_t kReadChunk = 64 << 10;
// Output gathered before it goes to the sink.
constexpr std::size_t kOutChunk = 64 << 10;

bool validUTF8(std::string_view s) {
  // ValidUTF8 changes exactly the bytes that start no valid sequence.
  for (unsigned char c : s) {
    if (c >= 0x80) return base::ValidUTF8(s) == s;
  }
  return true;
}

// What a member's value was, as far as a descriptor reads it.
enum class Kind : uint8_t { String, Null, Int, Object, Other };

struct Scalar {
  Kind kind = Kind::Null;
  std::string text;  // a string's bytes as read
  int64_t num = 0;
};

// One "annotations" member of the top level, as the scan sees it.
struct AnnotationsSeen {
  Kind kind = Kind::Null;
  std::size_t member = 0;  // its place among the top level's members
  std::size_t entries = 0;
  bool ordered = true;     // keys valid UTF-8 and strictly ascending
  bool badValue = false;   // a value that is neither text nor null
  std::string lastKey;     // while ordered
};

// The output of the writing pass: gathered in a buffer, handed to the sink
// in chunks.
struct Out {
  base::SpillBuffer& sink;
  std::string buf;
  base::Error err;

  bool flushIfFull() {
    if (buf.size() < kOutChunk) return true;
    return flush();
  }
  bool flush() {
    if (err) return false;
    err = sink.Append(buf);
    buf.clear();
    return !err;
  }
};

// The parser's handler for both passes. Depth 1 is the inside of the top
// level's object, depth 2 the inside of one of its members' values.
class RecordHandler {
 public:
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  using ec_t = boost::system::error_code;
  using sv = boost::json::string_view;

  // Scanning: `out` null. Writing: the member whose annotations are written,
  // straight to `out` (`gather` false) or into `gathered`.
  RecordHandler() = default;
  RecordHandler(std::size_t member, Out* out, bool gather) : writeMember_(member), out_(out), gather_(gather) {}

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }

  bool on_object_begin(ec_t& ec) {
    if (depth_ == 0) topObject_ = true;
    if (depth_ == 1) {
      if (annotations_) {
        annotations_->kind = Kind::Object;
        inAnnotations_ = annotations_;
        writing_ = out_ && member_ == writeMember_;
      }
      setTop(Kind::Object);
    }
    if (depth_ == 2) innerContainer();
    return enter(ec);
  }
  bool on_object_end(std::size_t, ec_t&) { return leave(); }
  bool on_array_begin(ec_t& ec) {
    if (depth_ == 1) setTop(Kind::Other);
    if (depth_ == 2) innerContainer();
    return enter(ec);
  }
  bool on_array_end(std::size_t, ec_t&) { return leave(); }

  bool on_key_part(sv s, std::size_t, ec_t& ec) { return keyPart(s, ec); }
  bool on_key(sv s, std::size_t, ec_t& ec) {
    if (!keyPart(s, ec)) return false;
    if (depth_ == 1) {
      ++member_;
      topKey();
    } else if (depth_ == 2 && inAnnotations_) {
      if (!annotationKey(ec)) return false;
    }
    key_.clear();
    keyLong_ = false;
    return true;
  }

  bool on_string_part(sv s, std::size_t, ec_t& ec) { return textPart(s, ec); }
  bool on_string(sv s, std::size_t, ec_t& ec) {
    if (!textPart(s, ec)) return false;
    return scalar(Kind::String, ec);
  }
  bool on_number_part(sv, ec_t&) { return true; }
  bool on_int64(std::int64_t v, sv, ec_t& ec) {
    if (depth_ == 1 && top_) top_->num = v;
    return scalar(Kind::Int, ec);
  }
  // Above the largest int64: no size.
  bool on_uint64(std::uint64_t, sv, ec_t& ec) { return scalar(Kind::Other, ec); }
  bool on_double(double, sv, ec_t& ec) { return scalar(Kind::Other, ec); }
  bool on_bool(bool, ec_t& ec) { return scalar(Kind::Other, ec); }
  bool on_null(ec_t& ec) { return scalar(Kind::Null, ec); }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }

  // ---- what the scan found ----

  bool topObject() const { return topObject_; }
  Pick<Scalar> mediaType{"mediaType"}, digest{"digest"}, size{"size"}, artifactType{"artifactType"};
  Pick<AnnotationsSeen> annotations{"annotations"};

  // ---- what the gathering pass found: each entry's kind, key as read and
  // value, in the record's order ----
  struct Gathered {
    std::string bytes;              // kind (one byte), then key and value, each after its length (LEB128)
    std::vector<uint32_t> entries;  // where each entry starts in `bytes`
  } gathered;

 private:
  bool enter(ec_t&) {
    ++depth_;
    return true;
  }
  bool leave() {
    if (--depth_ == 1) {
      inAnnotations_ = nullptr;
      if (writing_) writing_ = false;
      clearTop();
    }
    return true;
  }
  void clearTop() {
    top_ = nullptr;
    annotations_ = nullptr;
  }
  // The value of the top-level member being read is of kind `k`.
  void setTop(Kind k) {
    if (top_) top_->kind = k;
    if (annotations_ && k != Kind::Object) annotations_->kind = k;
  }
  // An annotation's value is of kind `k`: text, null, or what no
  // annotation may be.
  void innerValue(Kind k) {
    if (!inAnnotations_) return;
    if (k != Kind::String && k != Kind::Null) inAnnotations_->badValue = true;
  }
  // A container begins as an annotation's value.
  void innerContainer() {
    innerValue(Kind::Other);
    if (gathering()) endGathered(Kind::Other);
  }

  bool scalar(Kind k, ec_t& ec) {
    if (depth_ == 1) {
      setTop(k);
      clearTop();
      return true;
    }
    if (depth_ == 2 && inAnnotations_) {
      innerValue(k);
      if (writing_) return writeValueEnd(k, ec);
      if (gathering()) endGathered(k);
    }
    return true;
  }

  bool keyPart(sv s, ec_t& ec) {
    if (depth_ == 2 && inAnnotations_) {
      if (writing_) {
        if (!keyStarted_) {
          out_->buf += first_ ? "\"" : ",\"";
          first_ = false;
          keyStarted_ = true;
        }
        keyText_.Append(out_->buf, std::string_view(s.data(), s.size()));
        return flushOut(ec);
      }
      if (gathering()) {
        gatherKey_.append(s.data(), s.size());
        return true;
      }
      // The scan keeps keys only while their order is still in question.
      if (inAnnotations_->ordered) key_.append(s.data(), s.size());
      return true;
    }
    if (depth_ == 1) detail::appendNameKey(key_, keyLong_, std::string_view(s.data(), s.size()));
    return true;
  }

  void topKey() {
    clearTop();
    if (keyLong_) return;
    for (Pick<Scalar>* p : {&mediaType, &digest, &size, &artifactType}) {
      if (Scalar* s = p->slot(key_)) {
        top_ = s;
        return;
      }
    }
    if (AnnotationsSeen* a = annotations.slot(key_)) {
      a->member = member_;
      annotations_ = a;
    }
  }

  bool annotationKey(ec_t& ec) {
    AnnotationsSeen& a = *inAnnotations_;
    ++a.entries;
    if (writing_) {
      keyText_.Finish(out_->buf);
      out_->buf += "\":";
      keyStarted_ = false;
      return flushOut(ec);
    }
    if (gathering()) return true;
    if (!a.ordered) return true;
    if (!validUTF8(key_) || (a.entries > 1 && !(a.lastKey < key_))) {
      a.ordered = false;
      a.lastKey = std::string();
      return true;
    }
    a.lastKey.swap(key_);
    return true;
  }

  bool textPart(sv s, ec_t& ec) {
    if (depth_ == 1 && top_) {
      top_->text.append(s.data(), s.size());
    } else if (depth_ == 2 && inAnnotations_) {
      if (writing_) {
        if (!valueStarted_) {
          out_->buf.push_back('"');
          valueStarted_ = true;
        }
        valueText_.Append(out_->buf, std::string_view(s.data(), s.size()));
        return flushOut(ec);
      }
      if (gathering()) gatherValue_.append(s.data(), s.size());
    }
    return true;
  }

  bool writeValueEnd(Kind k, ec_t& ec) {
    if (k == Kind::String) {
      if (!valueStarted_) out_->buf.push_back('"');
      valueText_.Finish(out_->buf);
      out_->buf.push_back('"');
    } else {
      // Null: the empty text. (Other kinds were refused by the scan.)
      out_->buf += "\"\"";
    }
    valueStarted_ = false;
    return flushOut(ec);
  }

  bool flushOut(ec_t& ec) {
    if (out_->flushIfFull()) return true;
    ec = boost::json::error::exception;
    return false;
  }

  bool gathering() const { return gather_ && member_ == writeMember_ && inAnnotations_; }
  void endGathered(Kind k) {
    if (!gathering()) return;
    // Offsets are 32 bits: far beyond what a record that can be listed holds.
    if (gathered.bytes.size() > std::numeric_limits<uint32_t>::max()) {
      throw std::length_error("referrer record annotations too large");
    }
    gathered.entries.push_back(static_cast<uint32_t>(gathered.bytes.size()));
    gathered.bytes.push_back(static_cast<char>(k));
    detail::putLength(gathered.bytes, gatherKey_.size());
    gathered.bytes += gatherKey_;
    detail::putLength(gathered.bytes, gatherValue_.size());
    gathered.bytes += gatherValue_;
    gatherKey_.clear();
    gatherValue_.clear();
  }

 public:
  // The field (a length, then its bytes) that starts at s[i]; `i` moves past it.
  static std::string_view getField(std::string_view s, std::size_t& i) {
    std::size_t n = detail::getLength(s, i);
    std::string_view f = s.substr(i, n);
    i += n;
    return f;
  }

 private:
  std::size_t depth_ = 0;
  bool topObject_ = false;
  std::size_t member_ = 0;  // top-level members seen, the current one included
  std::string key_;
  bool keyLong_ = false;
  Scalar* top_ = nullptr;                   // the scalar member being read
  AnnotationsSeen* annotations_ = nullptr;  // the annotations member whose value comes next
  AnnotationsSeen* inAnnotations_ = nullptr;  // the annotations object being read

  // Writing.
  std::size_t writeMember_ = 0;
  Out* out_ = nullptr;
  bool gather_ = false;
  bool writing_ = false;
  bool first_ = true;
  bool keyStarted_ = false, valueStarted_ = false;
  base::JsonStringParts keyText_, valueText_;
  std::string gatherKey_, gatherValue_;
};

// What reading a record's file came to.
enum class Read { Whole, NotJSON, Failed };

// The buffer a record is read through, sized to the records met (never
// filled in advance), and what it holds of the record last read.
struct ReadBuffer {
  std::unique_ptr<char[]> data;
  std::size_t cap = 0;
  // The whole record's length when one read took all of it; it is read
  // again from here, not from the file.
  std::optional<std::size_t> whole;

  void fit(uint64_t fileSize) {
    // One byte more than the file, so that a file read whole ends a read short.
    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(fileSize + 1, kReadChunk));
    if (cap < want) {
      data = std::make_unique_for_overwrite<char[]>(want);
      cap = want;
    }
    whole.reset();
  }
};

// Tokenises the open file `fd` from its start into `parser`: Whole when it
// holds one JSON document and white space only, NotJSON when it does not,
// Failed (with `err`) when it cannot be read or the handler's output failed.
template <class Parser>
Read tokenise(int fd, const std::string& path, Parser& parser, ReadBuffer& buf, base::Error& err) {
  boost::system::error_code ec;
  if (buf.whole) {
    std::size_t n = *buf.whole;
    std::size_t used = parser.write_some(false, buf.data.get(), n, ec);
    if (ec == boost::json::error::exception) return Read::Failed;
    return !ec && used == n && parser.done() ? Read::Whole : Read::NotJSON;
  }
  uint64_t off = 0;
  for (int reads = 0;; ++reads) {
    ssize_t n = ::pread(fd, buf.data.get(), buf.cap, static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      if (e == EISDIR) return Read::NotJSON;
      err = base::SysError("read", path, e);
      return Read::Failed;
    }
    if (n == 0 && reads == 1) buf.whole = static_cast<std::size_t>(off);
    off += static_cast<uint64_t>(n);
    const bool more = n > 0;
    std::size_t used = parser.write_some(more, buf.data.get(), static_cast<std::size_t>(n), ec);
    if (ec == boost::json::error::exception) return Read::Failed;
    // Anything after the one document makes the record no JSON.
    if (ec || used != static_cast<std::size_t>(n)) return Read::NotJSON;
    if (!more) return parser.done() ? Read::Whole : Read::NotJSON;
  }
}

boost::json::parse_options recordOptions() {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  opt.max_depth = kMaxDepth;
  return opt;
}

// A member that a descriptor reads as text: its text (invalid bytes as
// U+FFFD), or nothing when it is of another kind.
bool textMember(Pick<Scalar>& p, std::string& out) {
  Scalar* s = p.get();
  if (!s || s->kind == Kind::Null) return true;
  if (s->kind != Kind::String) return false;
  out = base::ValidUTF8(s->text);
  return true;
}

// The annotations of a record whose keys are out of order (or repeat, or
// are not valid UTF-8), merged as a decoded document and then its map merge
// them: equal keys keep the last value, in the place of the first; then,
// in that order, keys that read alike once invalid bytes become U+FFFD each
// set the value, but for null, which leaves it as it was (empty when new).
// Held as offsets into what the gathering pass kept, so that merging costs
// some bytes an entry beside the record's own.
class MergedAnnotations {
 public:
  explicit MergedAnnotations(RecordHandler::Gathered& g) : g_(g) {}

  // False when a member that counts is neither text nor null.
  bool merge() {
    // Equal keys as read: the last value counts, in the place of the first.
    std::vector<uint32_t>& at = g_.entries;  // in the record's order
    std::sort(at.begin(), at.end(), [&](uint32_t a, uint32_t b) {
      int c = parts(a).raw.compare(parts(b).raw);
      return c != 0 ? c < 0 : a < b;
    });
    members_.reserve(at.size());
    for (std::size_t i = 0; i < at.size();) {
      std::size_t j = i + 1;
      std::string_view raw = parts(at[i]).raw;
      while (j < at.size() && parts(at[j]).raw == raw) ++j;
      Member m{at[i], at[j - 1], kRaw};
      Kind k = parts(m.last).kind;
      if (k != Kind::String && k != Kind::Null) return false;
      // The key as the map has it, kept apart only where it differs.
      if (!validUTF8(raw)) {
        m.key = static_cast<uint32_t>(keys_.size());
        std::string shown = base::ValidUTF8(raw);
        detail::putLength(keys_, shown.size());
        keys_ += shown;
      }
      members_.push_back(m);
      i = j;
    }
    at = std::vector<uint32_t>();
    // Then the map: keys that read alike, in the document's order.
    std::sort(members_.begin(), members_.end(), [&](const Member& a, const Member& b) {
      int c = keyOf(a).compare(keyOf(b));
      return c != 0 ? c < 0 : a.first < b.first;
    });
    return true;
  }

  bool empty() const { return members_.empty(); }

  // Writes the members, "key":"value" separated by commas.
  bool write(Out& o) const {
    for (std::size_t i = 0; i < members_.size();) {
      std::string_view key = keyOf(members_[i]);
      std::size_t j = i + 1;
      while (j < members_.size() && keyOf(members_[j]) == key) ++j;
      std::string_view value;
      for (std::size_t k = i; k < j; ++k) {
        Parts p = parts(members_[k].last);
        if (p.kind == Kind::String) value = p.value;
      }
      if (i > 0) o.buf.push_back(',');
      base::AppendJsonQuoted(o.buf, key);
      o.buf += ":\"";
      base::JsonStringParts text;
      text.Append(o.buf, value);
      text.Finish(o.buf);
      o.buf.push_back('"');
      if (!o.flushIfFull()) return false;
      i = j;
    }
    return true;
  }

 private:
  static constexpr uint32_t kRaw = std::numeric_limits<uint32_t>::max();
  struct Member {
    uint32_t first, last;  // its first and last entries
    uint32_t key;          // where its key as the map has it is in keys_, or kRaw: the key as read
  };
  struct Parts {
    Kind kind;
    std::string_view raw, value;
  };
  Parts parts(uint32_t at) const {
    std::size_t i = at;
    Parts p;
    p.kind = static_cast<Kind>(g_.bytes[i++]);
    p.raw = RecordHandler::getField(g_.bytes, i);
    p.value = RecordHandler::getField(g_.bytes, i);
    return p;
  }
  std::string_view keyOf(const Member& m) const {
    if (m.key == kRaw) return parts(m.first).raw;
    std::size_t i = m.key;
    return RecordHandler::getField(keys_, i);
  }

  RecordHandler::Gathered& g_;
  std::vector<Member> members_;
  std::string keys_;  // the keys as the map has them that differ from the keys as read
};

// Appends the record `name` of the directory `dir` to `out` when it is a
// descriptor that the filter keeps, after a comma unless it is the first
// (`first`, then cleared). A record that is gone or is no descriptor adds
// nothing; an error is the server's own failure.
base::Error appendRecord(const std::string& dir, const std::string& name, std::string_view filter,
                         base::SpillBuffer& out, bool& first, ReadBuffer& buf) {
  const std::string path = dir + "/" + name;
  int fault = 0;
  if (auto f = detail::recordOpenFault.load()) fault = f(path.c_str());
  // Not blocking: a FIFO at the name must not hold the listing up.
  base::UniqueFd fd(fault ? -1 : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    int e = fault ? fault : errno;
    // Removed meanwhile, or not a file: nothing to list.
    if (e == ENOENT || e == ENOTDIR || e == EISDIR || e == ELOOP) return {};
    return base::SysError("open", path, e);
  }
  struct stat sb;
  if (::fstat(fd.get(), &sb) != 0) return base::SysError("stat", path, errno);
  if (!S_ISREG(sb.st_mode)) return {};
  buf.fit(static_cast<uint64_t>(sb.st_size));

  base::Error err;
  boost::json::basic_parser<RecordHandler> scan(recordOptions());
  Read r = tokenise(fd.get(), path, scan, buf, err);
  if (r == Read::Failed) return err;
  RecordHandler& h = scan.handler();
  if (r == Read::NotJSON || !h.topObject()) return {};

  store::Descriptor d;
  if (!textMember(h.mediaType, d.MediaType) || !textMember(h.digest, d.Digest) ||
      !textMember(h.artifactType, d.ArtifactType)) {
    return {};
  }
  if (Scalar* s = h.size.get(); s && s->kind != Kind::Null) {
    if (s->kind != Kind::Int) return {};
    d.Size = s->num;
  }
  AnnotationsSeen* a = h.annotations.get();
  if (a && a->kind != Kind::Null && a->kind != Kind::Object) return {};
  if (a && a->ordered && a->badValue) return {};
  if (!filter.empty() && d.ArtifactType != filter) return {};
  const bool annotated = a && a->kind == Kind::Object && a->entries > 0;

  // The merged annotations of a record whose keys are out of order.
  std::optional<boost::json::basic_parser<RecordHandler>> gather;
  std::optional<MergedAnnotations> merged;
  if (annotated && !a->ordered) {
    gather.emplace(recordOptions(), a->member, nullptr, true);
    r = tokenise(fd.get(), path, *gather, buf, err);
    if (r == Read::Failed) return err;
    if (r != Read::Whole) return {};
    merged.emplace(gather->handler().gathered);
    if (!merged->merge()) return {};
  }

  const uint64_t mark = out.Size();
  Out o{out, {}, {}};
  if (!first) o.buf.push_back(',');
  std::string head = EncodeDescriptor(d);
  if (!annotated || (merged && merged->empty())) {
    o.buf += head;
    if (!o.flush()) return o.err;
    first = false;
    return {};
  }
  head.pop_back();  // the closing brace: the annotations follow
  o.buf += head;
  o.buf += ",\"annotations\":{";
  if (a->ordered) {
    boost::json::basic_parser<RecordHandler> write(recordOptions(), a->member, &o, false);
    r = tokenise(fd.get(), path, write, buf, err);
    if (r == Read::Failed) {
      (void)out.Truncate(mark);
      return o.err ? o.err : err;
    }
    // The file is read through one descriptor and never changed in place,
    // so the second reading finds what the first did.
    if (r != Read::Whole) return out.Truncate(mark);
  } else if (!merged->write(o)) {
    (void)out.Truncate(mark);
    return o.err;
  }
  o.buf += "}}";
  if (!o.flush()) return o.err;
  first = false;
  return {};
}

// The names of a subject's records, held compactly, for they are all held
// at once to be listed in order: the referring manifest's digest in 32 bytes
// for a name of the form "<64 lowercase hex>.json" (each record this store
// writes), any other "*.json" name whole. Their order is that of the names.
class RecordNames {
 public:
  void add(const base::DirEntry& e) {
    if (e.isDir || e.name.size() < 5 || !e.name.ends_with(".json")) return;
    std::string_view hex = std::string_view(e.name).substr(0, e.name.size() - 5);
    if (hex.size() == 64 && ValidDigest("sha256:" + std::string(hex))) {
      for (std::size_t i = 0; i < 64; i += 2) digests_.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    } else {
      others_.push_back(e.name);
    }
  }

  // Ascending byte order of the names: that of the digests' bytes for the
  // names of digests, whose hex is lowercase.
  void sort() {
    const std::size_t n = digests_.size() / 32;
    order_.resize(n);
    for (std::size_t i = 0; i < n; ++i) order_[i] = static_cast<uint32_t>(i);
    std::sort(order_.begin(), order_.end(),
              [&](uint32_t a, uint32_t b) { return digestAt(a) < digestAt(b); });
    std::sort(others_.begin(), others_.end());
    // Merged: which comes next, a digest's name or another.
    merged_.clear();
    merged_.reserve(n + others_.size());
    std::size_t d = 0, o = 0;
    while (d < n || o < others_.size()) {
      bool takeDigest = o == others_.size() || (d < n && nameOf(order_[d]) < others_[o]);
      merged_.push_back(takeDigest ? Ref{true, order_[d++]} : Ref{false, static_cast<uint32_t>(o++)});
    }
    order_ = std::vector<uint32_t>();
  }

  std::size_t size() const { return merged_.size(); }
  // The name of the i-th record in order.
  std::string take(std::size_t i) const {
    const Ref& r = merged_[i];
    return r.digest ? nameOf(r.index) : others_[r.index];
  }

 private:
  struct Ref {
    bool digest;
    uint32_t index;
  };
  static int nibble(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }
  std::string_view digestAt(uint32_t i) const { return std::string_view(digests_).substr(std::size_t(i) * 32, 32); }
  std::string nameOf(uint32_t i) const { return base::HexEncode(digestAt(i)) + ".json"; }

  std::string digests_;  // 32 bytes a digest, in the directory's order
  std::vector<std::string> others_;
  std::vector<uint32_t> order_;
  std::vector<Ref> merged_;
};

}  // namespace

base::Error Store::WriteReferrers(std::string_view owner, std::string_view name, std::string_view subject,
                                  std::string_view artifactType, base::SpillBuffer& out,
                                  std::vector<uint64_t>* ends) const {
  if (!ValidName(owner) || !safeSegment(owner) || !ValidName(name) || !safeSegment(name) ||
      !ValidDigest(subject)) {
    return ErrInvalidName;
  }
  const std::string dir = referrerDir(owner, name, subject);
  RecordNames names;
  try {
    if (auto err = base::EachDirEntry(dir, -1, [&](const base::DirEntry& e) { names.add(e); })) {
      if (base::IsNotExist(err)) return {};
      return err;
    }
    names.sort();
  } catch (const std::bad_alloc&) {
    return base::Errorf("list referrer records {}: out of memory", dir);
  }

  ReadBuffer buf;
  bool first = true;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string n;
    const uint64_t before = out.Size();
    try {
      n = names.take(i);
      if (auto err = appendRecord(dir, n, artifactType, out, first, buf)) return err;
    } catch (const std::bad_alloc&) {
      return base::Errorf("read referrer record {}/{}: out of memory", dir, n);
    } catch (const std::length_error& e) {
      return base::Errorf("read referrer record {}/{}: {}", dir, n, e.what());
    }
    if (ends && out.Size() != before) ends->push_back(out.Size());
  }
  return {};
}

base::Result<std::vector<Descriptor>> Store::ListReferrers(std::string_view owner, std::string_view name,
                                                           std::string_view subject,
                                                           std::string_view artifactType) const {
  base::SpillBuffer out(DataDir, std::numeric_limits<std::size_t>::max());
  std::vector<uint64_t> ends;
  if (auto err = WriteReferrers(owner, name, subject, artifactType, out, &ends)) return base::Fail(err);
  std::vector<Descriptor> list;
  std::string_view all = out.Memory();
  uint64_t at = 0;
  for (uint64_t end : ends) {
    std::string_view one = all.substr(at, end - at);
    if (!one.empty() && one.front() == ',') one.remove_prefix(1);
    auto d = DecodeDescriptor(one);
    if (!d) return base::Fail(base::Errorf("referrer record: {}", d.error().message()));
    list.push_back(std::move(*d));
    at = end;
  }
  return list;
}

}  // namespace store
