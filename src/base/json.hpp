// JSON with this system's conventions.
//
// Writing: JsonWriter emits members in the order the caller writes them
// (records write their fields in declaration order and skip empty ones
// themselves), compact or indented by two spaces, with "<", ">", "&",
// U+2028 and U+2029 written as \u escapes and invalid UTF-8 as U+FFFD.
// Map keys are sorted by the WriteStringMap helper.
//
// Reading: Boost.JSON values mapped onto records with the helpers below.
// Keys are matched exactly first, then without regard to case; unknown keys
// are ignored; a member of the wrong JSON type is an error; null leaves a
// scalar field as it was and resets an optional or list field.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error.hpp"

namespace base {

// The JSON string literal for `s`, quotes included.
std::string JsonQuote(std::string_view s);
void AppendJsonQuoted(std::string& out, std::string_view s);

// `s` with every byte that starts no valid, shortest-form UTF-8 sequence
// replaced by U+FFFD, as text read from JSON is taken everywhere.
std::string ValidUTF8(std::string_view s);

// The encoding of a text that arrives in parts, as it stands between the
// quotes of JsonQuote(ValidUTF8(whole text)): a part's bytes are written at
// once, but for a UTF-8 sequence cut by its end, which waits for the next
// part (or Finish, which ends the text).
class JsonStringParts {
 public:
  void Append(std::string& out, std::string_view part);
  void Finish(std::string& out);

 private:
  char held_[3];
  size_t heldN_ = 0;
};

class JsonWriter {
 public:
  // indent 0: compact; indent 2: two spaces per level, "key": value.
  explicit JsonWriter(int indent = 0) : indent_(indent) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view k);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // An already encoded JSON value, inserted as is (compact input only).
  JsonWriter& Raw(std::string_view json);

  // Convenience: a member with a value.
  JsonWriter& Member(std::string_view k, std::string_view v) { return Key(k).String(v); }
  JsonWriter& Member(std::string_view k, const char* v) { return Key(k).String(v); }
  JsonWriter& Member(std::string_view k, const std::string& v) { return Key(k).String(v); }
  JsonWriter& MemberInt(std::string_view k, int64_t v) { return Key(k).Int(v); }
  JsonWriter& MemberBool(std::string_view k, bool v) { return Key(k).Bool(v); }
  // A list of strings; an absent list is written as null.
  JsonWriter& StringList(const std::optional<std::vector<std::string>>& v);
  JsonWriter& StringList(const std::vector<std::string>& v);
  // A map of strings with its keys in ascending byte order.
  JsonWriter& StringMap(const std::map<std::string, std::string>& m);

  // Room for `n` bytes of output, so that a large document is not copied as
  // it grows (pages never written cost no memory).
  void Reserve(size_t n) { out_.reserve(n); }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();
  struct Level {
    bool object;
    int count;
  };
  std::string out_;
  std::vector<Level> stack_;
  int indent_;
  bool afterKey_ = false;
};

namespace json {

// Parses a whole document (a record file): exactly one value, white space around it.
Result<boost::json::value> Parse(std::string_view text);

// Decodes only the first value of a request body, ignoring what follows it.
// An empty (or all-blank) body is "EOF"; a body that ends inside the value is
// "unexpected EOF"; other syntax errors carry the parser's message.
Result<boost::json::value> ParseFirst(std::string_view body);

// The member named `key`: an exact match first, else the first whose name
// equals `key` without regard to case. nullptr when absent.
const boost::json::value* Find(const boost::json::object& obj, std::string_view key);

// The value as an object, or an error naming the record (`what`) when it is not one.
Result<const boost::json::object*> AsObject(const boost::json::value& v, std::string_view what);

// Field readers. Absent: `out` unchanged, success. JSON null: scalars unchanged,
// optionals and lists reset. Wrong type: an error
//   "json: cannot unmarshal <kind> into field <what>.<key> of type <type>".
Error GetString(const boost::json::object& o, std::string_view what, std::string_view key, std::string& out);
Error GetBool(const boost::json::object& o, std::string_view what, std::string_view key, bool& out);
Error GetOptBool(const boost::json::object& o, std::string_view what, std::string_view key, std::optional<bool>& out);
Error GetInt(const boost::json::object& o, std::string_view what, std::string_view key, int64_t& out);
Error GetStringList(const boost::json::object& o, std::string_view what, std::string_view key,
                    std::optional<std::vector<std::string>>& out);
Error GetStringMap(const boost::json::object& o, std::string_view what, std::string_view key,
                   std::map<std::string, std::string>& out);

// The name of a value's JSON kind as the decoder's messages use it
// ("string", "number", "bool", "array", "object", "null").
std::string_view KindName(const boost::json::value& v);

}  // namespace json
}  // namespace base
