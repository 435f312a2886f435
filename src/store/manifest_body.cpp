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
#include <map>
#include <set>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/string.hpp>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "store/manifests.hpp"

namespace store {

namespace {

// The deepest nesting a manifest body may have.
constexpr std::size_t kMaxDepth = 10000;

// The longest key worth keeping where only fixed names are read: longer keys
// match none of them ("artifactType" is the longest).
constexpr std::size_t kNameKeyBytes = 16;

// The member of one object read under the name `name`: where its value goes
// while it is decoded, and which value counts in the end.
template <class T>
struct Pick {
  std::string_view name;
  bool exactSeen = false, foldSeen = false;
  T exact{}, fold{};
  std::string foldKey;

  // The value that the member keyed `key` (whole) fills, reset; nullptr when
  // that member does not count for this name.
  T* slot(std::string_view key) {
    T* at = nullptr;
    if (key == name) {
      exactSeen = true;
      at = &exact;
    } else if (foldSeen) {
      if (key == foldKey) at = &fold;
    } else if (base::EqualFoldASCII(key, name)) {
      foldSeen = true;
      foldKey = std::string(key);
      at = &fold;
    }
    if (at) *at = T{};
    return at;
  }
  T* get() { return exactSeen ? &exact : foldSeen ? &fold : nullptr; }
};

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

// The annotations object as the envelope reports it: keys and values with
// invalid bytes read as U+FFFD, and of keys that are then equal, the one
// later in the object (in the place of its first occurrence) counts.
struct Annotations {
  bool isObject = false;
  std::map<std::string, std::string> values;
  // Only for shown keys that some key with invalid bytes reads as: the keys
  // as written seen so far, and the one whose value counts.
  struct Shared {
    std::set<std::string> seen;
    std::string winner;
  };
  std::map<std::string, Shared> shared;

  // Where the value of the member keyed `key` goes; nullptr when it counts
  // for nothing (an earlier key read alike already lost its place).
  std::string* slot(const std::string& key) {
    std::string shown = base::ValidUTF8(key);
    auto sh = shared.find(shown);
    if (sh == shared.end()) {
      if (shown == key) return &(values[shown] = std::string());
      sh = shared.emplace(shown, Shared{}).first;
      if (values.contains(shown)) sh->second.seen.insert(sh->second.winner = shown);
    }
    Shared& s = sh->second;
    if (s.seen.insert(key).second) {
      s.winner = key;
    } else if (key != s.winner) {
      return nullptr;
    }
    return &(values[shown] = std::string());
  }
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
        innerAnnotations_ = annotations_;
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
    if (std::string* t = textTarget()) t->append(s.data(), s.size());
    return true;
  }
  bool on_string(sv s, std::size_t, ec_t&) {
    if (std::string* t = textTarget()) {
      t->append(s.data(), s.size());
      // An annotation's value is kept as the envelope reports it.
      if (depth_ == 2 && innerAnnotations_) *t = base::ValidUTF8(*t);
    }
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
    if (Annotations* a = annotationsAt_.get(); a && a->isObject) {
      env.Annotations = std::move(a->values);
    }
    return env;
  }

 private:
  bool enter() {
    ++depth_;
    return true;
  }
  bool leave() {
    if (--depth_ == 1) {
      // A member's container value ends: its own members are read no more.
      inner_ = nullptr;
      innerAnnotations_ = nullptr;
      clearTop();
    }
    if (depth_ <= 2) innerText_ = nullptr;
    return true;
  }
  // A value that is no container ends (a string's last part included).
  bool scalar() {
    if (depth_ == 1) clearTop();
    if (depth_ == 2) innerText_ = nullptr;
    return true;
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
    if (depth_ > 2 || (depth_ == 2 && !inner_ && !whole) || keyLong_) return true;
    if (!whole && key_.size() + s.size() > kNameKeyBytes) {
      keyLong_ = true;
      return true;
    }
    key_.append(s.data(), s.size());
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
      annotations_ = annotationsAt_.slot(key_);
    }
  }

  void innerKey() {
    innerText_ = nullptr;
    if (innerAnnotations_) {
      innerText_ = innerAnnotations_->slot(key_);
    } else if (inner_ && !keyLong_) {
      innerText_ = inner_->inner.slot(key_);
    }
  }

  // Where the string value now being decoded goes, if anywhere. A slot is
  // emptied when its key comes (Pick::slot), so a value of another type
  // leaves it empty.
  std::string* textTarget() {
    if (depth_ == 1) return topText_;
    if (depth_ == 2) return innerText_;
    return nullptr;
  }

  std::size_t depth_ = 0;
  bool topObject_ = false;
  std::string key_;
  bool keyLong_ = false;

  Pick<Text> mediaType_{"mediaType"}, artifactType_{"artifactType"};
  Pick<Holder> config_{"config"}, subject_{"subject"};
  Pick<Annotations> annotationsAt_{"annotations"};

  // The value of the top-level member now read, by its kind.
  std::string* topText_ = nullptr;
  Holder* holder_ = nullptr;
  Annotations* annotations_ = nullptr;
  // The top-level member's object whose members are now read.
  Holder* inner_ = nullptr;
  Annotations* innerAnnotations_ = nullptr;
  std::string* innerText_ = nullptr;
};

}  // namespace

manifestBody decodeManifestBody(std::string_view body) {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  opt.max_depth = kMaxDepth;
  boost::json::basic_parser<EnvelopeHandler> p(opt);
  boost::system::error_code ec;
  std::size_t n = p.write_some(false, body.data(), body.size(), ec);
  manifestBody out;
  // One document and white space only: what follows it makes the body no JSON.
  if (ec || n != body.size()) return out;
  out.json = true;
  out.envelope = p.handler().takeEnvelope();
  return out;
}

manifestEnvelope parseManifestEnvelope(std::string_view body) {
  try {
    return decodeManifestBody(body).envelope;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace store
