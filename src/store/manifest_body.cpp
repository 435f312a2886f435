// The decoding of a manifest body: whether it is one JSON document, and its
// envelope, in one forward pass that keeps only the members the store reads.
//
// The body is tokenised by Boost.JSON's own parser with the options the store
// has always decoded manifests with (invalid UTF-8 allowed in strings, nesting
// up to 10,000 deep), so exactly the same bodies are JSON, and strings and
// keys decode to the same bytes. No document is built: a 16 MiB body of
// deeply nested or many tiny values would cost many times its size as one,
// and the store reads only a handful of members near the top.
//
// The members are matched as a document would match them: of two equal keys
// in one object the last value counts, in the place of the first; a key that
// equals the wanted name exactly wins, else the first key (in that order)
// equal to it with ASCII letters folded.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/string.hpp>

#include "base/ascii.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "store/json_members.hpp"
#include "store/manifests.hpp"

namespace store {

namespace {

using detail::Pick;

// The deepest nesting a manifest body may have.
constexpr std::size_t kMaxDepth = 10000;

// A string member's value, as written; empty when the value is of another
// type (the envelope reads those as empty).
using Text = std::string;

std::string textOf(Pick<Text>& p) {
  const Text* t = p.get();
  return t ? base::ValidUTF8(*t) : std::string();
}

// An object member of the top level whose own string member is read
// (config's "mediaType", subject's "digest").
struct Holder {
  bool isObject = false;
  Pick<Text> inner;
};

// The annotations object of the top level.
struct AnnotationsMember {
  bool isObject = false;
  ManifestAnnotations list;
};

// The parser's handler: follows the nesting and fills the members read.
// Depth 1 is the inside of the top-level object, depth 2 the inside of a
// value of one of its members.
class EnvelopeHandler {
 public:
  // The limits of a document's parser, so that the same bodies parse.
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  // `keepAnnotations` false: the annotations are passed over like any
  // member not read, and the envelope has none.
  explicit EnvelopeHandler(size_t bodyBytes, bool keepAnnotations = true)
      : bodyBytes_(bodyBytes), keepAnnotations_(keepAnnotations) {}

  using ec_t = boost::system::error_code;
  using sv = boost::json::string_view;

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }

  bool on_object_begin(ec_t&) {
    if (depth_ == 0) topObject_ = true;
    if (depth_ == 1) {
      if (holder_) {
        holder_->isObject = true;
        inner_ = holder_;
      } else if (annotations_) {
        annotations_->isObject = true;
        innerAnnotations_ = &annotations_->list;
        innerAnnotations_->SizeHint(bodyBytes_);
      }
    }
    return enter();
  }
  bool on_object_end(std::size_t, ec_t&) { return leave(); }
  bool on_array_begin(ec_t&) { return enter(); }
  bool on_array_end(std::size_t, ec_t&) { return leave(); }

  bool on_key_part(sv s, std::size_t, ec_t&) { return appendKey(s); }
  bool on_key(sv s, std::size_t, ec_t&) {
    appendKey(s);
    if (depth_ == 1) {
      topKey();
    } else if (depth_ == 2) {
      innerKey();
    }
    key_.clear();
    keyLong_ = false;
    return true;
  }

  bool on_string_part(sv s, std::size_t, ec_t&) {
    appendText(s);
    return true;
  }
  bool on_string(sv s, std::size_t, ec_t&) {
    appendText(s);
    return scalar();
  }
  bool on_number_part(sv, ec_t&) { return true; }
  bool on_int64(std::int64_t, sv, ec_t&) { return scalar(); }
  bool on_uint64(std::uint64_t, sv, ec_t&) { return scalar(); }
  bool on_double(double, sv, ec_t&) { return scalar(); }
  bool on_bool(bool, ec_t&) { return scalar(); }
  bool on_null(ec_t&) { return scalar(); }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }

  // The envelope read, once the whole body has been.
  manifestEnvelope takeEnvelope() {
    manifestEnvelope env;
    if (!topObject_) return env;
    env.MediaType = textOf(mediaType_);
    env.ArtifactType = textOf(artifactType_);
    if (Holder* c = config_.get(); c && c->isObject) env.Config.MediaType = textOf(c->inner);
    if (Holder* s = subject_.get(); s && s->isObject) {
      env.Subject = manifestEnvelope::SubjectRef{textOf(s->inner)};
    }
    if (AnnotationsMember* a = annotationsAt_.get(); a && a->isObject) env.Annotations = std::move(a->list);
    return env;
  }

 private:
  bool enter() {
    ++depth_;
    return true;
  }
  bool leave() {
    // A container that held a value of a member of the object below the top
    // level ends.
    if (--depth_ == 2) endInnerValue();
    if (depth_ == 1) {
      // A member's container value ends: its own members are read no more.
      if (innerAnnotations_) innerAnnotations_->Finish();
      inner_ = nullptr;
      innerAnnotations_ = nullptr;
      clearTop();
    }
    return true;
  }
  // A value that is no container ends (a string's last part included).
  bool scalar() {
    if (depth_ == 1) clearTop();
    if (depth_ == 2) endInnerValue();
    return true;
  }
  // The value of a member of the object a top-level member holds ends.
  void endInnerValue() {
    innerText_ = nullptr;
    if (annotationValue_) innerAnnotations_->EndValue();
    annotationValue_ = false;
  }
  void clearTop() {
    topText_ = nullptr;
    holder_ = nullptr;
    annotations_ = nullptr;
  }

  bool appendKey(sv s) {
    // Keys are kept whole only inside annotations; elsewhere only fixed
    // names are read, and a longer key is none of them.
    bool whole = depth_ == 2 && innerAnnotations_;
    if (depth_ > 2 || (depth_ == 2 && !inner_ && !whole)) return true;
    if (whole) {
      key_.append(s.data(), s.size());
    } else {
      detail::appendNameKey(key_, keyLong_, std::string_view(s.data(), s.size()));
    }
    return true;
  }

  void topKey() {
    clearTop();
    if (keyLong_) return;
    if (Text* t = mediaType_.slot(key_)) {
      topText_ = t;
    } else if (Text* a = artifactType_.slot(key_)) {
      topText_ = a;
    } else if (Holder* c = config_.slot(key_)) {
      holder_ = c;
      c->inner.name = "mediaType";
    } else if (Holder* s = subject_.slot(key_)) {
      holder_ = s;
      s->inner.name = "digest";
    } else {
      if (keepAnnotations_) annotations_ = annotationsAt_.slot(key_);
    }
  }

  void innerKey() {
    innerText_ = nullptr;
    if (innerAnnotations_) {
      innerAnnotations_->Add(key_);
      annotationValue_ = true;
    } else if (inner_ && !keyLong_) {
      innerText_ = inner_->inner.slot(key_);
    }
  }

  // A part of the string value now being decoded, kept where it is read. A
  // slot is emptied when its key comes (Pick::slot), so a value of another
  // type leaves it empty.
  void appendText(sv s) {
    if (depth_ == 1 && topText_) {
      topText_->append(s.data(), s.size());
    } else if (depth_ == 2 && innerText_) {
      innerText_->append(s.data(), s.size());
    } else if (depth_ == 2 && annotationValue_) {
      innerAnnotations_->AppendValue(std::string_view(s.data(), s.size()));
    }
  }

  const std::size_t bodyBytes_;
  const bool keepAnnotations_;
  std::size_t depth_ = 0;
  bool topObject_ = false;
  std::string key_;
  bool keyLong_ = false;

  Pick<Text> mediaType_{"mediaType"}, artifactType_{"artifactType"};
  Pick<Holder> config_{"config"}, subject_{"subject"};
  Pick<AnnotationsMember> annotationsAt_{"annotations"};

  // The value of the top-level member now read, by its kind.
  std::string* topText_ = nullptr;
  Holder* holder_ = nullptr;
  AnnotationsMember* annotations_ = nullptr;
  // The top-level member's object whose members are now read.
  Holder* inner_ = nullptr;
  ManifestAnnotations* innerAnnotations_ = nullptr;
  std::string* innerText_ = nullptr;
  bool annotationValue_ = false;  // an annotation's value is being read
};

}  // namespace

// ---- annotations ----

namespace {

using detail::getLength;
using detail::putLength;

// The key as read of the entry at `at`: the sort's comparison, kept cheap.
inline std::string_view keyAt(const std::string& bytes, uint32_t at) {
  const char* p = bytes.data() + at;
  if (static_cast<unsigned char>(*p) < 0x80) return {p + 1, static_cast<unsigned char>(*p)};
  size_t i = at;
  size_t n = getLength(bytes, i);
  return {bytes.data() + i, n};
}

}  // namespace

struct ManifestAnnotations::Parts {
  std::string_view key, written, value;  // written: the key as written
};

ManifestAnnotations::Parts ManifestAnnotations::partsOf(const Entry& e) const {
  std::string_view s(bytes_);
  size_t i = e.at;
  Parts p;
  size_t n = getLength(s, i);
  p.key = s.substr(i, n);
  i += n;
  n = getLength(s, i);
  p.written = n ? s.substr(i, n) : p.key;
  i += n;
  p.value = s.substr(i, e.end - i);
  return p;
}

std::string_view ManifestAnnotations::key(size_t i) const { return partsOf(entries_[i]).key; }
std::string_view ManifestAnnotations::value(size_t i) const { return partsOf(entries_[i]).value; }

void ManifestAnnotations::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject();
  for (const Entry& e : entries_) {
    Parts p = partsOf(e);
    w.Key(p.key).String(p.value);
  }
  w.EndObject();
}

void ManifestAnnotations::roomFor(size_t more) {
  // Offsets are 32 bits: far beyond what a manifest body may hold.
  if (bytes_.size() + more > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("manifest annotations too large");
  }
  // Once they are large, room for what the body can hold at most: its bytes
  // (decoded never more, but for invalid bytes) and an entry per 5 bytes
  // ("":0,). Pages never written cost no memory, and nothing is copied as
  // it grows; small ones (most, and perhaps many in one body) reserve
  // nothing.
  constexpr size_t kLarge = 64 << 10;
  if (bytes_.size() + more > kLarge && bytes_.capacity() < hint_) {
    bytes_.reserve(std::min<size_t>(hint_, std::numeric_limits<uint32_t>::max()));
    entries_.reserve(hint_ / 5);
  }
}

void ManifestAnnotations::closeLast() {
  if (!entries_.empty() && entries_.back().end == 0) entries_.back().end = static_cast<uint32_t>(bytes_.size());
}

void ManifestAnnotations::Add(std::string_view key) {
  closeLast();
  std::string shown = base::ValidUTF8(key);
  roomFor(key.size() + shown.size() + 20);
  entries_.push_back({static_cast<uint32_t>(bytes_.size()), 0});
  putLength(bytes_, shown.size());
  bytes_ += shown;
  if (shown == key) {
    putLength(bytes_, 0);
  } else {
    putLength(bytes_, key.size());
    bytes_ += key;
  }
  valueAt_ = bytes_.size();
}

void ManifestAnnotations::AppendValue(std::string_view part) {
  roomFor(part.size());
  bytes_ += part;
}

void ManifestAnnotations::EndValue() {
  std::string_view value = std::string_view(bytes_).substr(valueAt_);
  std::string valid = base::ValidUTF8(value);
  if (valid != value) {
    bytes_.resize(valueAt_);
    AppendValue(valid);
  }
}

void ManifestAnnotations::Finish() {
  closeLast();
  // Members reading alike come together, in the body's order.
  std::sort(entries_.begin(), entries_.end(), [&](const Entry& a, const Entry& b) {
    int c = keyAt(bytes_, a.at).compare(keyAt(bytes_, b.at));
    return c != 0 ? c < 0 : a.at < b.at;
  });
  size_t out = 0;
  for (size_t i = 0; i < entries_.size();) {
    std::string_view key = keyAt(bytes_, entries_[i].at);
    size_t j = i + 1;
    bool oneSpelling = true;
    while (j < entries_.size() && keyAt(bytes_, entries_[j].at) == key) {
      oneSpelling = oneSpelling && partsOf(entries_[j]).written == partsOf(entries_[i]).written;
      ++j;
    }
    // One spelling: its last value. Several: the spelling seen first last
    // (a document keeps each spelling in the place of its first occurrence),
    // with that spelling's last value.
    size_t winner = j - 1;
    if (!oneSpelling) {
      std::sort(entries_.begin() + i, entries_.begin() + j, [&](const Entry& a, const Entry& b) {
        std::string_view wa = partsOf(a).written, wb = partsOf(b).written;
        return wa != wb ? wa < wb : a.at < b.at;
      });
      uint32_t latestFirst = 0;
      for (size_t k = i; k < j;) {
        std::string_view written = partsOf(entries_[k]).written;
        size_t m = k + 1;
        while (m < j && partsOf(entries_[m]).written == written) ++m;
        if (k == i || entries_[k].at > latestFirst) {
          latestFirst = entries_[k].at;
          winner = m - 1;
        }
        k = m;
      }
    }
    entries_[out++] = entries_[winner];
    i = j;
  }
  entries_.resize(out);
}

manifestBody decodeManifestBody(std::string_view body) {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  opt.max_depth = kMaxDepth;
  boost::json::basic_parser<EnvelopeHandler> p(opt, body.size());
  boost::system::error_code ec;
  std::size_t n = p.write_some(false, body.data(), body.size(), ec);
  manifestBody out;
  // One document and white space only: what follows it makes the body no JSON.
  if (ec || n != body.size()) return out;
  out.json = true;
  out.envelope = p.handler().takeEnvelope();
  return out;
}

base::Result<manifestEnvelope> readManifestEnvelope(int fd, const std::string& path) {
  constexpr size_t kPiece = 64 << 10;
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  opt.max_depth = kMaxDepth;
  boost::json::basic_parser<EnvelopeHandler> p(opt, 0, false);
  auto buf = std::make_unique_for_overwrite<char[]>(kPiece);
  boost::system::error_code ec;
  for (off_t off = 0;;) {
    ssize_t n = ::pread(fd, buf.get(), kPiece, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::SysError("read", path, errno));
    }
    off += n;
    // One document and white space only, as decodeManifestBody reads it;
    // anything else names no subject.
    size_t used = p.write_some(n > 0, buf.get(), static_cast<size_t>(n), ec);
    if (ec || used != static_cast<size_t>(n)) return manifestEnvelope{};
    if (n == 0) return p.done() ? p.handler().takeEnvelope() : manifestEnvelope{};
  }
}

manifestEnvelope parseManifestEnvelope(std::string_view body) {
  try {
    return decodeManifestBody(body).envelope;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace store
