// The store's one reading of an image manifest, and the lenient escape
// decoding of collection's digest scan.
//
// A decoded document keeps one value per key and has no notion of a key
// that another reader would match without regard to case, so the structure
// the check reads comes from the raw text: a small reader walks the
// top-level object, the config object and each element of the layers array,
// decoding every key as written, one member at a time (what it keeps does
// not grow with the number of members). The caller only tells whether the
// body is valid JSON, which the raw reader then relies on.
#include "store/image_manifest.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/space.hpp"
#include "base/unicase.hpp"
#include "store/store.hpp"

namespace store {

namespace {

// The media types of image manifests, whose config and layers must be stored
// before the manifest is accepted.
constexpr std::string_view kImageManifestTypes[] = {
    "application/vnd.oci.image.manifest.v1+json",
    "application/vnd.docker.distribution.manifest.v2+json",
};

// The most bytes of a key from the body that an error message shows.
constexpr size_t kShownKeyBytes = 100;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the four hex digits at s[i], if there are four.
std::optional<uint32_t> hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return std::nullopt;
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = hexValue(s[i + k]);
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(h);
  }
  return v;
}

// Decodes the escape at s[i] (a backslash) onto `out` and returns the bytes
// it took. A backslash that starts no escape is copied alone (1 byte taken).
size_t decodeEscape(std::string_view s, size_t i, std::string& out) {
  if (i + 1 >= s.size()) {
    out.push_back('\\');
    return 1;
  }
  switch (s[i + 1]) {
    case '"': out.push_back('"'); return 2;
    case '\\': out.push_back('\\'); return 2;
    case '/': out.push_back('/'); return 2;
    case 'b': out.push_back('\b'); return 2;
    case 'f': out.push_back('\f'); return 2;
    case 'n': out.push_back('\n'); return 2;
    case 'r': out.push_back('\r'); return 2;
    case 't': out.push_back('\t'); return 2;
    case 'u': break;
    default: out.push_back('\\'); return 1;
  }
  auto unit = hex4(s, i + 2);
  if (!unit) {
    out.push_back('\\');
    return 1;
  }
  uint32_t cp = *unit;
  if (cp >= 0xD800 && cp <= 0xDBFF && i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
    if (auto low = hex4(s, i + 8); low && *low >= 0xDC00 && *low <= 0xDFFF) {
      base::AppendRune(out, 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00));
      return 12;
    }
  }
  // A surrogate not in a pair: the replacement character, as clients read it.
  base::AppendRune(out, (cp >= 0xD800 && cp <= 0xDFFF) ? 0xFFFD : cp);
  return 6;
}

// The string literal whose opening quote is s[i], decoded; `end` is set past
// its closing quote (or to the text's end when it has none).
std::string decodeStringAt(std::string_view s, size_t i, size_t& end) {
  std::string out;
  size_t j = i + 1;
  while (j < s.size()) {
    size_t stop = s.find_first_of("\"\\", j);
    if (stop == std::string_view::npos) {
      out.append(s.substr(j));
      j = s.size();
      break;
    }
    out.append(s.substr(j, stop - j));
    j = stop;
    if (s[j] == '"') {
      ++j;
      break;
    }
    j += decodeEscape(s, j, out);
  }
  end = j;
  return out;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A reader over a body known to be one valid JSON document: positions are
// byte offsets of values, and every step moves forward, so each walk ends
// within the body's length.
class RawReader {
 public:
  explicit RawReader(std::string_view s) : s_(s) {}

  size_t skipSpace(size_t i) const {
    while (i < s_.size() && isJsonSpace(s_[i])) ++i;
    return i;
  }
  // The first byte of the value at i: '{', '[', '"', or a literal's or number's.
  // A missing value (npos) is of no kind.
  char kind(size_t i) const { return i < s_.size() ? s_[i] : '\0'; }

  // Past the end of the value at i.
  size_t skipValue(size_t i) const {
    if (i >= s_.size()) return i;
    char c = s_[i];
    if (c == '"') return skipString(i);
    if (c != '{' && c != '[') {
      while (i < s_.size() && !isJsonSpace(s_[i]) && s_[i] != ',' && s_[i] != '}' && s_[i] != ']') ++i;
      return i;
    }
    size_t depth = 0;
    while (i < s_.size()) {
      c = s_[i];
      if (c == '"') {
        i = skipString(i);
        continue;
      }
      ++i;
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) break;
      }
    }
    return i;
  }

  std::string decodeString(size_t i) const {
    size_t end;
    return decodeStringAt(s_, i, end);
  }

  // Calls fn(key, offset of its value) for the members of the object at i,
  // in order, duplicates kept, keys decoded; fn returns false to stop.
  template <class Fn>
  void forEachMember(size_t i, Fn&& fn) const {
    i = skipSpace(i + 1);
    while (i < s_.size() && s_[i] == '"') {
      size_t end;
      std::string key = decodeStringAt(s_, i, end);
      i = skipSpace(end);
      if (i >= s_.size() || s_[i] != ':') break;
      i = skipSpace(i + 1);
      if (!fn(key, i)) return;
      i = skipSpace(skipValue(i));
      if (i >= s_.size() || s_[i] != ',') break;
      i = skipSpace(i + 1);
    }
  }

  // Calls fn(index, offset) for the elements of the array at i, in order;
  // fn returns false to stop.
  template <class Fn>
  void forEachElement(size_t i, Fn&& fn) const {
    i = skipSpace(i + 1);
    if (i < s_.size() && s_[i] == ']') return;
    for (size_t n = 0; i < s_.size(); ++n) {
      if (!fn(n, i)) return;
      i = skipSpace(skipValue(i));
      if (i >= s_.size() || s_[i] != ',') break;
      i = skipSpace(i + 1);
    }
  }

 private:
  size_t skipString(size_t i) const {
    ++i;
    while (i < s_.size()) {
      size_t stop = s_.find_first_of("\"\\", i);
      if (stop == std::string_view::npos) return s_.size();
      if (s_[stop] == '"') return stop + 1;
      i = stop + 2;
    }
    return s_.size();
  }

  std::string_view s_;
};

base::Error invalid(std::string_view what) {
  return base::Error::Wrap(fmt::format("{}: {}", ErrManifestInvalid.message(), what), ErrManifestInvalid);
}

// A key from the body as an error message shows it: quoted, valid UTF-8, and
// cut to a bounded length at a character's start.
std::string shownKey(std::string_view key) {
  bool cut = key.size() > kShownKeyBytes;
  if (cut) {
    size_t n = kShownKeyBytes;
    while (n > 0 && (static_cast<unsigned char>(key[n]) & 0xC0) == 0x80) --n;
    key = key.substr(0, n);
  }
  return "\"" + base::ValidUTF8(key) + (cut ? "\u2026\"" : "\"");
}

// Checks the members of the object at `obj` against the keys the check
// reads there: none twice, and none that only folds to one. `where` prefixes
// the message ("" at the top level). Returns the offset of each read key's
// value (npos when absent), in the order of `keys`.
template <size_t N>
base::Result<std::array<size_t, N>> readKeys(const RawReader& r, size_t obj, const std::array<std::string_view, N>& keys,
                                             std::string_view where) {
  std::array<size_t, N> at;
  at.fill(std::string_view::npos);
  const std::string prefix = where.empty() ? std::string() : std::string(where) + ": ";
  base::Error err;
  r.forEachMember(obj, [&](const std::string& key, size_t value) {
    for (size_t k = 0; k < N; ++k) {
      if (key == keys[k]) {
        if (at[k] != std::string_view::npos) {
          err = invalid(fmt::format("{}key \"{}\" appears twice", prefix, keys[k]));
          return false;
        }
        at[k] = value;
        return true;
      }
      if (base::EqualFoldUnicode(key, keys[k])) {
        err = invalid(fmt::format("{}key {} would be read as \"{}\"", prefix, shownKey(key), keys[k]));
        return false;
      }
    }
    return true;
  });
  if (err) return base::Fail(err);
  return at;
}

constexpr std::array<std::string_view, 3> kTopKeys = {"mediaType", "config", "layers"};
constexpr std::array<std::string_view, 2> kDescriptorKeys = {"digest", "urls"};

// Whether a body's own words make it an image manifest.
bool namesImageType(std::string_view body, bool json) {
  if (json) {
    RawReader r(body);
    size_t top = r.skipSpace(0);
    if (r.kind(top) != '{') return false;
    bool named = false;
    r.forEachMember(top, [&](const std::string& key, size_t value) {
      named = r.kind(value) == '"' && base::EqualFoldUnicode(key, "mediaType") &&
              isImageManifestType(r.decodeString(value));
      return !named;
    });
    return named;
  }
  // Not JSON to the store's parser, yet perhaps to a client's: any string
  // literal in it, from one quote to the next unescaped one, counts.
  size_t i = 0;
  while (i < body.size()) {
    size_t q = body.find('"', i);
    if (q == std::string_view::npos) break;
    if (isImageManifestType(decodeStringAt(body, q, i))) return true;
  }
  return false;
}

// The descriptor at `at` (the config or layers[i], named `where`): its digest,
// and whether it carries a non-empty "urls" array.
struct DescriptorRead {
  std::string digest;
  bool hasURLs = false;
};
base::Result<DescriptorRead> readDescriptor(const RawReader& r, size_t at, const std::string& where) {
  if (r.kind(at) != '{') return base::Fail(invalid(where + " must be an object"));
  auto keys = readKeys(r, at, kDescriptorKeys, where);
  if (!keys) return base::Fail(keys.error());
  auto [digest, urls] = *keys;
  if (digest == std::string_view::npos || r.kind(digest) != '"') {
    return base::Fail(invalid(where + ".digest must be a string"));
  }
  DescriptorRead d;
  d.digest = r.decodeString(digest);
  if (urls != std::string_view::npos && r.kind(urls) == '[') {
    r.forEachElement(urls, [&](size_t, size_t) {
      d.hasURLs = true;
      return false;
    });
  }
  return d;
}

}  // namespace

bool isImageManifestType(std::string_view mt) {
  mt = base::TrimSpace(mt.substr(0, mt.find(';')));
  return std::any_of(std::begin(kImageManifestTypes), std::end(kImageManifestTypes),
                     [&](std::string_view t) { return base::EqualFoldASCII(mt, t); });
}

base::Result<ImageManifestCheck> checkImageManifest(std::string_view mediaType, std::string_view body, bool json) {
  ImageManifestCheck out;
  try {
    if (!isImageManifestType(mediaType) && !namesImageType(body, json)) return out;
    if (!json) return base::Fail(invalid("not valid JSON"));

    RawReader r(body);
    size_t top = r.skipSpace(0);
    if (r.kind(top) != '{') return base::Fail(invalid("not a JSON object"));
    auto keys = readKeys(r, top, kTopKeys, "");
    if (!keys) return base::Fail(keys.error());
    auto [mediaTypeAt, config, layers] = *keys;
    (void)mediaTypeAt;

    auto cfg = readDescriptor(r, config, "config");
    if (!cfg) return base::Fail(cfg.error());
    out.blobs.push_back(std::move(cfg->digest));

    // Missing or null: an image of its config alone, as clients that write
    // an empty layer list as null send it.
    if (layers == std::string_view::npos || r.kind(layers) == 'n') return out;
    if (r.kind(layers) != '[') {
      return base::Fail(invalid("layers must be an array"));
    }
    base::Error err;
    r.forEachElement(layers, [&](size_t i, size_t at) {
      auto layer = readDescriptor(r, at, fmt::format("layers[{}]", i));
      if (!layer) {
        err = layer.error();
        return false;
      }
      // A non-distributable layer is fetched from its URLs, not from here.
      if (!layer->hasURLs) out.blobs.push_back(std::move(layer->digest));
      return true;
    });
    if (err) return base::Fail(err);
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("decode manifest: {}", e.what()));
  }
  return out;
}

size_t decodeEscapesLenientlyPiece(std::string_view s, bool last, std::string& out) {
  size_t i = 0;
  while (i < s.size()) {
    size_t bs = s.find('\\', i);
    if (bs == std::string_view::npos) {
      out.append(s.substr(i));
      return s.size();
    }
    out.append(s.substr(i, bs - i));
    // An escape reads at most kLongestEscape bytes: with that many at hand,
    // what it decodes to is decided.
    if (!last && s.size() - bs < kLongestEscape) return bs;
    i = bs + decodeEscape(s, bs, out);
  }
  return i;
}

std::string decodeEscapesLeniently(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  decodeEscapesLenientlyPiece(body, true, out);
  return out;
}

}  // namespace store
