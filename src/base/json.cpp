#include "base/json.hpp"

#include <algorithm>

#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>

#include "base/ascii.hpp"

namespace base {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes
// there are not a valid, shortest-form encoding of a scalar value.
size_t utf8Len(std::string_view s, size_t i, uint32_t& cp) {
  // b reads a byte as unsigned so the comparisons with 0x80 and above hold where char is signed; n
  // is the count of bytes left from i and is checked before any continuation byte is read.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  if (c < 0x80) { cp = c; return 1; }
  // 0x80 to 0xBF are continuation bytes, and 0xC0 or 0xC1 could only encode values below 0x80
  // (overlong forms), so none of them starts a sequence.
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    if (n < 2 || (b(i + 1) & 0xC0) != 0x80) return 0;
    cp = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    return 2;
  }
  if (c < 0xF0) {
    if (n < 3 || (b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    cp = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    // E0 80 80 decodes to 0, an overlong form, and ED A0 80 decodes to 0xD800, a surrogate; both
    // are rejected.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (c < 0xF5) {
    if (n < 4 || (b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
    cp = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    // F4 90 80 80 decodes to 0x110000, past the last scalar value, and is rejected; lead bytes F5
    // to FF fall through to the final return 0.
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

namespace {

// The inside of a JSON string literal for `s`. A byte that starts no valid
// UTF-8 sequence is written as "\ufffd", or, with `invalidRaw`, as U+FFFD
// itself (what ValidUTF8 makes of it).
void appendEscaped(std::string& out, std::string_view s, bool invalidRaw) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A run of printable ASCII that needs no escape is copied with one append instead of byte by
    // byte.
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      size_t j = i + 1;
      while (j < s.size()) {
        unsigned char d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\' || d == '<' || d == '>' || d == '&') break;
        ++j;
      }
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          AppendHex(out, static_cast<unsigned char>(c), 2);
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = utf8Len(s, i, cp);
    // Only the bad byte is consumed, so the bytes after it are tried again as starts of their own;
    // C3 followed by 'A' gives one replacement, then 'A'.
    if (n == 0) {
      out += invalidRaw ? std::string_view("\xEF\xBF\xBD") : std::string_view("\\ufffd");
      ++i;
      continue;
    }
    // These two are valid raw inside a JSON string, yet they are always written as escapes.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
}

// The length of the sequence a UTF-8 lead byte begins; 1 for any other byte.
size_t leadLength(unsigned char c) {
  // Uses the same lead ranges as utf8Len, so C0, C1, F5 and above, and continuation bytes count as
  // 1 and are never held back.
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 1;
}

}  // namespace

void AppendJsonQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  appendEscaped(out, s, false);
  out.push_back('"');
}

void JsonStringParts::Append(std::string& out, std::string_view part) {
  std::string joined;
  std::string_view s = part;
  // Held bytes are joined to the new part; held E2 82 plus a part starting with AC completes E2 82
  // AC, which is written whole.
  if (heldN_ > 0) {
    joined.reserve(heldN_ + part.size());
    joined.append(held_, heldN_).append(part);
    s = joined;
    heldN_ = 0;
  }
  // A sequence cut by the part's end waits for the rest. Nothing before its
  // lead byte depends on what follows it: a sequence begun earlier that
  // reached that far is broken by the lead byte whatever comes next.
  size_t cut = s.size();
  // Walks back over at most three continuation bytes to a lead byte and cuts there if its sequence
  // needs more bytes than remain. A part ending in E2 82 has 0x82 at back 1 and E2 at back 2; E2
  // needs 3 bytes, more than 2, so two bytes are held. A complete F0 9F 98 80 passes three
  // continuation bytes and cuts nothing.
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    unsigned char c = static_cast<unsigned char>(s[s.size() - back]);
    if (c < 0x80) break;
    if (c < 0xC0) continue;
    if (leadLength(c) > back) cut = s.size() - back;
    break;
  }
  appendEscaped(out, s.substr(0, cut), true);
  // The cut lies at most three bytes from the end, so heldN_ never exceeds the three bytes of
  // held_.
  heldN_ = s.size() - cut;
  std::copy(s.begin() + static_cast<std::ptrdiff_t>(cut), s.end(), held_);
}

void JsonStringParts::Finish(std::string& out) {
  // The held bytes are an unfinished sequence, so each becomes U+FFFD (E2 82 gives two). Without
  // this call after the last Append those bytes are lost.
  appendEscaped(out, std::string_view(held_, heldN_), true);
  heldN_ = 0;
}

std::string JsonQuote(std::string_view s) {
  std::string out;
  // Two extra bytes cover the quotes; escapes can still grow the string beyond this.
  out.reserve(s.size() + 2);
  AppendJsonQuoted(out, s);
  return out;
}

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t n = utf8Len(s, i, cp);
    // This is the same per-byte replacement that appendEscaped uses, so both agree on what invalid
    // input becomes.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

void JsonWriter::newline() {
  out_.push_back('\n');
  // The indentation is depth times indent_. End calls run it after popping, so a closing bracket
  // lines up with its parent's members.
  out_.append(stack_.size() * static_cast<size_t>(indent_), ' ');
}

void JsonWriter::beforeValue() {
  // Key already ran the separator logic, so the value after it gets no comma and no newline.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!stack_.empty()) {
    Level& l = stack_.back();
    // count is incremented after the test, so only the first member of a level is written without
    // a leading comma.
    if (l.count++ > 0) out_.push_back(',');
    if (indent_ > 0) newline();
  }
}

JsonWriter& JsonWriter::BeginObject() {
  beforeValue();
  out_.push_back('{');
  stack_.push_back({true, 0});
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  // stack_ must hold an open level here. An empty container closes as "{}" with no newline, even
  // when indented.
  bool any = stack_.back().count > 0;
  stack_.pop_back();
  if (indent_ > 0 && any) newline();
  out_.push_back('}');
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back({false, 0});
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  bool any = stack_.back().count > 0;
  stack_.pop_back();
  if (indent_ > 0 && any) newline();
  out_.push_back(']');
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view k) {
  beforeValue();
  AppendJsonQuoted(out_, k);
  out_.push_back(':');
  // With indentation a member reads "key": value; compact output has no space after the colon.
  if (indent_ > 0) out_.push_back(' ');
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  beforeValue();
  AppendJsonQuoted(out_, s);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  beforeValue();
  // The text is inserted unchanged; in indented output its inner lines are not re-indented.
  out_.append(json);
  return *this;
}

JsonWriter& JsonWriter::StringList(const std::optional<std::vector<std::string>>& v) {
  // An absent list is written as null and an empty one as [].
  if (!v) return Null();
  return StringList(*v);
}

JsonWriter& JsonWriter::StringList(const std::vector<std::string>& v) {
  BeginArray();
  for (const auto& s : v) String(s);
  return EndArray();
}

JsonWriter& JsonWriter::StringMap(const std::map<std::string, std::string>& m) {
  BeginObject();  // std::map iterates in ascending byte order
  for (const auto& [k, v] : m) Key(k).String(v);
  return EndObject();
}

namespace json {

namespace {

bool isBlank(std::string_view s) {
  for (char c : s) {
    // These are the four white-space characters that JSON allows between tokens.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// Input is read leniently: strings may hold invalid UTF-8 (the field readers
// turn each bad byte into U+FFFD), and nesting may go far deeper than the
// parser's default of 32 levels, so a valid document is not refused for it.
boost::json::parse_options readerOptions() {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  opt.max_depth = 10000;
  return opt;
}

std::string toString(const boost::json::string& s) { return ValidUTF8(std::string_view(s.data(), s.size())); }

Error typeError(const boost::json::value& v, std::string_view what, std::string_view key,
                std::string_view type) {
  // For example "json: cannot unmarshal number into field X.name of type string".
  return Errorf("json: cannot unmarshal {} into field {}.{} of type {}", KindName(v), what, key, type);
}

}  // namespace

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: return "string";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
    case boost::json::kind::null: return "null";
    // int64, uint64 and double kinds all report as "number".
    default: return "number";
  }
}

Result<boost::json::value> Parse(std::string_view text) {
  // Blank input is caught before parsing and gets the same message as truncated input.
  if (isBlank(text)) return Fail(Error::New("unexpected end of JSON input"));
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec, {}, readerOptions());
  // Text such as {"a": reports incomplete and gets the end-of-input message, not the parser's own.
  if (ec == boost::json::error::incomplete) return Fail(Error::New("unexpected end of JSON input"));
  if (ec) return Fail(Error::New("invalid JSON: " + ec.message()));
  return v;
}

Result<boost::json::value> ParseFirst(std::string_view body) {
  if (isBlank(body)) return Fail(Error::New("EOF"));
  boost::json::stream_parser p({}, readerOptions());
  boost::system::error_code ec;
  // write_some stops after the first complete value, so for {"a":1} garbage only the object is
  // taken and the rest is never read.
  p.write_some(body.data(), body.size(), ec);
  if (ec) return Fail(Error::New("invalid JSON: " + ec.message()));
  if (!p.done()) {
    // A number at the very end is complete only once the input ends.
    p.finish(ec);
    // A body of just 12 cannot end in write_some, because more digits might follow; finish settles
    // it.
    if (ec || !p.done()) return Fail(Error::New("unexpected EOF"));
  }
  return p.release();
}

const boost::json::value* Find(const boost::json::object& obj, std::string_view key) {
  // The exact lookup runs first; the case-insensitive scan follows object order, so the first of
  // several case variants wins.
  if (auto it = obj.find(key); it != obj.end()) return &it->value();
  for (const auto& kv : obj) {
    if (EqualFoldASCII(kv.key(), key)) return &kv.value();
  }
  return nullptr;
}

Result<const boost::json::object*> AsObject(const boost::json::value& v, std::string_view what) {
  if (!v.is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into value of type {}", KindName(v), what));
  }
  return &v.get_object();
}

Error GetString(const boost::json::object& o, std::string_view what, std::string_view key, std::string& out) {
  const auto* v = Find(o, key);
  // Absent and null both leave out as it was.
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return typeError(*v, what, key, "string");
  out = toString(v->get_string());
  return {};
}

Error GetBool(const boost::json::object& o, std::string_view what, std::string_view key, bool& out) {
  const auto* v = Find(o, key);
  if (!v || v->is_null()) return {};
  if (!v->is_bool()) return typeError(*v, what, key, "bool");
  out = v->get_bool();
  return {};
}

Error GetOptBool(const boost::json::object& o, std::string_view what, std::string_view key,
                 std::optional<bool>& out) {
  const auto* v = Find(o, key);
  if (!v) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  if (!v->is_bool()) return typeError(*v, what, key, "bool");
  out = v->get_bool();
  return {};
}

Error GetInt(const boost::json::object& o, std::string_view what, std::string_view key, int64_t& out) {
  const auto* v = Find(o, key);
  if (!v || v->is_null()) return {};
  // Non-negative values up to INT64_MAX may be stored as uint64 and are accepted. Larger ones, and
  // any double such as 1.0, give a type error.
  if (v->is_int64()) {
    out = v->get_int64();
    return {};
  }
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->get_uint64());
    return {};
  }
  return typeError(*v, what, key, "int64");
}

Error GetStringList(const boost::json::object& o, std::string_view what, std::string_view key,
                    std::optional<std::vector<std::string>>& out) {
  const auto* v = Find(o, key);
  if (!v) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  if (!v->is_array()) return typeError(*v, what, key, "[]string");
  std::vector<std::string> list;
  list.reserve(v->get_array().size());
  for (const auto& item : v->get_array()) {
    // Null elements become empty strings, not errors.
    if (item.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!item.is_string()) return typeError(item, what, key, "string");
    list.push_back(toString(item.get_string()));
  }
  out = std::move(list);
  return {};
}

Error GetStringMap(const boost::json::object& o, std::string_view what, std::string_view key,
                   std::map<std::string, std::string>& out) {
  const auto* v = Find(o, key);
  if (!v) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_object()) return typeError(*v, what, key, "map[string]string");
  std::map<std::string, std::string> m;
  for (const auto& kv : v->get_object()) {
    // Keys pass through ValidUTF8, so two keys that differ only in invalid bytes merge into one
    // entry. A later string overwrites the earlier one, but a later null leaves an earlier value
    // in place.
    std::string k = ValidUTF8(kv.key());
    if (kv.value().is_null()) {
      m[k];
      continue;
    }
    if (!kv.value().is_string()) return typeError(kv.value(), what, key, "string");
    m[k] = toString(kv.value().get_string());
  }
  // out is replaced only once every element has been read, so on an error it keeps its previous
  // contents.
  out = std::move(m);
  return {};
}

}  // namespace json
}  // namespace base
