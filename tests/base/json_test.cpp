/*
 * Tests the base JSON writer and reader by comparing their output and errors against exact
 * expected text in table-driven cases, with SCOPED_TRACE naming each failing case. JsonWriter is
 * driven by nested Begin/End, Key and value calls, then str or take returns the text. JsonQuote
 * and JsonStringParts are checked to escape text the same way, the latter when the text arrives in
 * arbitrary pieces. On the reading side, Parse and ParseFirst produce boost::json values, and
 * decodeRec shows the intended order: Parse, then AsObject, then one Get call per field, whose
 * errors name the record and field.
 */
#include "base/json.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

namespace {

using base::JsonWriter;
namespace bj = boost::json;

// ---- writer -----------------------------------------------------------------

// An owner-like record written the way record files are written.
std::string writeOwner(int indent, const std::optional<std::vector<std::string>>& scopes, bool withPerms) {
  // An indent of 0 gives compact output with no space after colons; a positive indent puts each
  // member on its own line, indented by that many spaces per nesting level, as the expected texts
  // below show.
  JsonWriter w(indent);
  w.BeginObject();
  w.Member("name", "alice");
  w.Member("passwordHash", "$2a$10$abc");
  w.Member("createdAt", "2024-01-02T03:04:05.5Z");
  if (withPerms) {
    // Key returns the writer, so the chained BeginObject opens the value of that key.
    w.Key("permissions").BeginObject();
    w.MemberBool("push", true);
    // A nullopt list is written as null and an empty vector as [], which the cases below tell
    // apart.
    w.Key("pullScopes").StringList(scopes);
    w.EndObject();
  }
  w.EndObject();
  return w.take();
}

TEST(JsonWriter, RecordLayouts) {
  struct Case {
    const char* name;
    int indent;
    std::optional<std::vector<std::string>> scopes;
    bool withPerms;
    const char* want;
  };
  // The cases cover the permissions block with a filled list, an empty list, an absent list and no
  // block at all, in both indented and compact form.
  const Case cases[] = {
      {"indented with list", 2, std::vector<std::string>{"a/*", "b/c"}, true,
       "{\n"
       "  \"name\": \"alice\",\n"
       "  \"passwordHash\": \"$2a$10$abc\",\n"
       "  \"createdAt\": \"2024-01-02T03:04:05.5Z\",\n"
       "  \"permissions\": {\n"
       "    \"push\": true,\n"
       "    \"pullScopes\": [\n"
       "      \"a/*\",\n"
       "      \"b/c\"\n"
       "    ]\n"
       "  }\n"
       "}"},
      {"indented, empty list", 2, std::vector<std::string>{}, true,
       "{\n"
       "  \"name\": \"alice\",\n"
       "  \"passwordHash\": \"$2a$10$abc\",\n"
       "  \"createdAt\": \"2024-01-02T03:04:05.5Z\",\n"
       "  \"permissions\": {\n"
       "    \"push\": true,\n"
       "    \"pullScopes\": []\n"
       "  }\n"
       "}"},
      {"indented, absent list", 2, std::nullopt, true,
       "{\n"
       "  \"name\": \"alice\",\n"
       "  \"passwordHash\": \"$2a$10$abc\",\n"
       "  \"createdAt\": \"2024-01-02T03:04:05.5Z\",\n"
       "  \"permissions\": {\n"
       "    \"push\": true,\n"
       "    \"pullScopes\": null\n"
       "  }\n"
       "}"},
      {"indented, no block", 2, std::nullopt, false,
       "{\n"
       "  \"name\": \"alice\",\n"
       "  \"passwordHash\": \"$2a$10$abc\",\n"
       "  \"createdAt\": \"2024-01-02T03:04:05.5Z\"\n"
       "}"},
      {"compact", 0, std::vector<std::string>{"a/*"}, true,
       "{\"name\":\"alice\",\"passwordHash\":\"$2a$10$abc\",\"createdAt\":\"2024-01-02T03:04:05.5Z\","
       "\"permissions\":{\"push\":true,\"pullScopes\":[\"a/*\"]}}"},
      {"compact, empty and absent", 0, std::vector<std::string>{}, true,
       "{\"name\":\"alice\",\"passwordHash\":\"$2a$10$abc\",\"createdAt\":\"2024-01-02T03:04:05.5Z\","
       "\"permissions\":{\"push\":true,\"pullScopes\":[]}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(writeOwner(c.indent, c.scopes, c.withPerms), c.want);
  }
}

TEST(JsonWriter, EmptyContainersAndNesting) {
  struct Case {
    int indent;
    const char* want;
  };
  auto build = [](int indent) {
    JsonWriter w(indent);
    w.BeginObject();
    // An empty object or array is written as {} or [] with no inner line break, even when
    // indented.
    w.Key("o").BeginObject().EndObject();
    w.Key("a").BeginArray().EndArray();
    w.Key("list").BeginArray();
    w.BeginObject().MemberInt("n", -7).EndObject();
    w.BeginArray().EndArray();
    w.Null();
    // Uint takes the value unsigned; the reader tests show this same number is rejected for an
    // int64 field.
    w.Uint(18446744073709551615ull);
    w.EndArray();
    // The expected output orders the keys B, a, b, which is byte order (uppercase sorts before
    // lowercase), not the order given here.
    w.Key("m").StringMap({{"b", "2"}, {"B", "1"}, {"a", "3"}});
    w.EndObject();
    return w.take();
  };
  const Case cases[] = {
      {0, "{\"o\":{},\"a\":[],\"list\":[{\"n\":-7},[],null,18446744073709551615],"
          "\"m\":{\"B\":\"1\",\"a\":\"3\",\"b\":\"2\"}}"},
      {2,
       "{\n"
       "  \"o\": {},\n"
       "  \"a\": [],\n"
       "  \"list\": [\n"
       "    {\n"
       "      \"n\": -7\n"
       "    },\n"
       "    [],\n"
       "    null,\n"
       "    18446744073709551615\n"
       "  ],\n"
       "  \"m\": {\n"
       "    \"B\": \"1\",\n"
       "    \"a\": \"3\",\n"
       "    \"b\": \"2\"\n"
       "  }\n"
       "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.indent);
    EXPECT_EQ(build(c.indent), c.want);
  }
  EXPECT_EQ(JsonWriter(2).BeginObject().EndObject().str(), "{}");
  EXPECT_EQ(JsonWriter(2).BeginArray().EndArray().str(), "[]");
  // Raw inserts its text unchanged, with no escaping or re-indenting.
  EXPECT_EQ(JsonWriter(0).BeginObject().Key("r").Raw("{\"x\":1}").EndObject().str(), "{\"r\":{\"x\":1}}");
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    const char* name;
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"plain", "abc", "\"abc\""},
      {"empty", "", "\"\""},
      {"html characters", "<a href=\"x\">&</a>", "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"short escapes", "\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {"other controls", std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"DEL stays", "\x7f", "\"\x7f\""},
      {"line separators", "a\u2028b\u2029c", "\"a\\u2028b\\u2029c\""},
      {"valid UTF-8 stays", "é日😀\uFFFD", "\"é日😀\uFFFD\""},
      {"invalid byte", "a\xffz", "\"a\\ufffdz\""},
      {"cut sequence", "\xe2\x82", "\"\\ufffd\\ufffd\""},
      {"encoded surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"overlong slash", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"slash stays", "a/b", "\"a/b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::JsonQuote(c.in), c.want);
    // Keys go through the same escaping.
    EXPECT_EQ(JsonWriter().BeginObject().Key(c.in).Int(1).EndObject().str(),
              std::string("{") + c.want + ":1}");
  }
}

TEST(JsonWriter, OutputParsesBackToTheSameStrings) {
  // The NUL value is built with an explicit length of 2 so the string keeps its embedded zero
  // byte.
  const std::vector<std::string> values = {"<&>", "tab\there", "\u2028", "日本", std::string("\x00z", 2), "\"\\"};
  JsonWriter w(2);
  w.BeginObject();
  w.Key("v").StringList(values);
  w.EndObject();
  auto parsed = base::json::Parse(w.str());
  ASSERT_TRUE(parsed) << parsed.error().message();
  const auto& arr = parsed->as_object().at("v").as_array();
  ASSERT_EQ(arr.size(), values.size());
  // Every escape the writer produced decodes back to the exact original bytes.
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(std::string(arr[i].as_string()), values[i]);
}

// A text handed over in parts is written as the whole text would be: a
// sequence cut by a part's end waits for the rest, however the text is cut.
TEST(JsonStringParts, EverySplitWritesTheWholeText) {
  // kEscaped ends in an explicit \x00; sizeof minus 1 drops only the implicit terminator, so the
  // explicit NUL stays in the test text.
  static const char kEscaped[] = "<a href=\"x\">&\\\n\r\t\b\f\x01\x1f\x7f\x00";
  struct Case {
    const char* name;
    std::string in;
  };
  const Case cases[] = {
      {"ascii", "plain text"},
      {"bytes that need escapes", std::string(kEscaped, sizeof kEscaped - 1)},
      {"2-byte sequences", "\xc3\xa9t\xc3\xa9\xc3\xa9"},
      {"3-byte sequences", "\xe2\x82\xac\xe6\x97\xa5\xe6\x9c\xac"},
      {"4-byte sequences", "\xf0\x9f\x98\x80\xf0\x9f\x98\x81x\xf4\x8f\xbf\xbf"},
      {"line and paragraph separators", "a\xe2\x80\xa8\xe2\x80\xa9" "b"},
      {"U+FFFD itself", "\xef\xbf\xbd\xef\xbf\xbe"},
      {"invalid bytes", "a\xff\xfe\xc0\xaf\x80\xbfz"},
      {"encoded surrogate and beyond U+10FFFF", "\xed\xa0\x80\xf4\x90\x80\x80"},
      {"a 4-byte sequence cut short before text", "\xf0\x9f\x98" "a"},
      {"a 3-byte sequence cut short by a lead byte", "\xe2\x82\xc3\xa9"},
      {"a lead byte after continuation bytes", "\x80\x80\x80\xf0\x9f\x98\x80"},
      {"truncated 2-byte sequence at the end", "ab\xc3"},
      {"truncated 3-byte sequence at the end", "ab\xe2\x82"},
      {"truncated 4-byte sequence at the end", "ab\xf0\x9f\x98"},
      {"a lone lead byte at the end", "ab\xf0"},
      {"only a truncated sequence", "\xf0\x9f"},
      {"everything", "<\xc3\xa9>\xe2\x80\xa8\xf0\x9f\x98\x80\xff\x01\"\xe2\x82\xac\xf0\x9f\x98"},
  };
  // The reference runs the text through ValidUTF8 before JsonQuote and strips the quotes, so the
  // parts writer must match that two-step result and writes no quotes of its own.
  auto unquoted = [](const std::string& s) {
    std::string q = base::JsonQuote(base::ValidUTF8(s));
    return q.substr(1, q.size() - 2);
  };
  auto viaParts = [](const std::vector<std::string_view>& parts) {
    base::JsonStringParts p;
    // Starting from a non-empty string checks that Append only appends; substr(6) removes the
    // six-character prefix.
    std::string out = "prefix";
    for (auto part : parts) p.Append(out, part);
    // Finish flushes a sequence still held at the end; without it a trailing cut sequence would
    // produce nothing.
    p.Finish(out);
    return out.substr(6);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = unquoted(c.in);
    const std::string_view s = c.in;
    EXPECT_EQ(viaParts({s}), want);
    // i runs up to and including size, so empty first and last parts are tried too; the inner loop
    // tries every three-way split, which is quadratic in the text length.
    for (size_t i = 0; i <= s.size(); ++i) {
      EXPECT_EQ(viaParts({s.substr(0, i), s.substr(i)}), want) << "cut at " << i;
      for (size_t j = i; j <= s.size(); ++j) {
        EXPECT_EQ(viaParts({s.substr(0, i), s.substr(i, j - i), s.substr(j)}), want) << "cut at " << i << ", " << j;
      }
    }
    // One byte at a time, with empty parts between.
    std::vector<std::string_view> bytes;
    // An empty part after each byte checks that appending nothing neither flushes nor drops bytes
    // held from a cut sequence.
    for (size_t i = 0; i < s.size(); ++i) {
      bytes.push_back(s.substr(i, 1));
      bytes.push_back(s.substr(i, 0));
    }
    EXPECT_EQ(viaParts(bytes), want);
  }
  // One writer does one text after another once each is finished.
  base::JsonStringParts p;
  std::string out;
  // Finish closes the first text, so the continuation bytes that follow are not joined to the held
  // lead bytes and are treated as a new text's invalid bytes.
  p.Append(out, "a\xf0\x9f");
  p.Finish(out);
  p.Append(out, "\x98\x80");
  p.Finish(out);
  EXPECT_EQ(out, unquoted("a\xf0\x9f") + unquoted("\x98\x80"));
}

// ---- reader -----------------------------------------------------------------

struct Rec {
  // The defaults are non-zero values so the tests can tell a field the decoder left alone from one
  // it reset or wrote.
  std::string name = "keep";
  bool push = true;
  int64_t n = 42;
  std::optional<bool> flag = true;
  std::optional<std::vector<std::string>> scopes = std::vector<std::string>{"old"};
  std::map<std::string, std::string> ann = {{"old", "1"}};
};

using Scopes = std::optional<std::vector<std::string>>;
using Ann = std::map<std::string, std::string>;
// These equal the Rec defaults and stand for "field untouched" in the expectations.
const Scopes kOld = std::vector<std::string>{"old"};
const Ann kOldAnn = {{"old", "1"}};

// All Get calls in the braced list run left to right before the loop, so every field is decoded
// even when one fails, and the first error in field order is returned.
base::Error decodeRec(std::string_view text, Rec& r) {
  auto v = base::json::Parse(text);
  if (!v) return v.error();
  // The "rec" name passed here and to each Get call becomes the type and field prefix in error
  // texts such as field rec.name.
  auto o = base::json::AsObject(*v, "rec");
  if (!o) return o.error();
  const bj::object& obj = **o;
  for (auto err : {base::json::GetString(obj, "rec", "name", r.name), base::json::GetBool(obj, "rec", "push", r.push),
                   base::json::GetInt(obj, "rec", "n", r.n), base::json::GetOptBool(obj, "rec", "flag", r.flag),
                   base::json::GetStringList(obj, "rec", "scopes", r.scopes),
                   base::json::GetStringMap(obj, "rec", "ann", r.ann)}) {
    if (err) return err;
  }
  return {};
}

TEST(JsonReader, FieldMapping) {
  struct Case {
    const char* name;
    const char* json;
    std::string wantName;
    bool wantPush;
    int64_t wantN;
    std::optional<bool> wantFlag;
    Scopes wantScopes;
    Ann wantAnn;
  };
  const Scopes& old = kOld;
  const Ann& oldAnn = kOldAnn;
  // Absent keys leave fields as they were and unknown keys are skipped. Null leaves scalars
  // unchanged, sets the optional bool and the list to nullopt and empties the map. Keys match
  // without regard to case, and an empty JSON array yields an empty vector, not nullopt.
  const Case cases[] = {
      {"absent keys leave fields", "{}", "keep", true, 42, true, old, oldAnn},
      {"all set", R"({"name":"x","push":false,"n":-5,"flag":false,"scopes":["a","b"],"ann":{"k":"v"}})", "x",
       false, -5, false, Scopes{{"a", "b"}}, Ann{{"k", "v"}}},
      {"keys without regard to case", R"({"NAME":"x","Push":false,"N":7,"sCoPeS":[]})", "x", false, 7, true,
       Scopes{std::vector<std::string>{}}, oldAnn},
      {"unknown keys ignored", R"({"other":{"deep":[1,2]},"name":"y","extra":null})", "y", true, 42, true, old,
       oldAnn},
      {"null keeps scalars, resets optionals and lists",
       R"({"name":null,"push":null,"n":null,"flag":null,"scopes":null,"ann":null})", "keep", true, 42,
       std::nullopt, std::nullopt, Ann{}},
      {"null list items become empty strings", R"({"scopes":["a",null]})", "keep", true, 42, true,
       Scopes{{"a", ""}}, oldAnn},
      {"large integer stays exact", R"({"n":9007199254740993})", "keep", true, 9007199254740993, true, old,
       oldAnn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rec r;
    base::Error err = decodeRec(c.json, r);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(r.name, c.wantName);
    EXPECT_EQ(r.push, c.wantPush);
    EXPECT_EQ(r.n, c.wantN);
    EXPECT_EQ(r.flag, c.wantFlag);
    EXPECT_EQ(r.scopes, c.wantScopes);
    EXPECT_EQ(r.ann, c.wantAnn);
  }
}

TEST(JsonReader, WrongTypesAreErrors) {
  struct Case {
    const char* json;
    const char* want;
  };
  // A wrong field value reports its JSON kind and the field's type. A bad list or map element
  // reports the element type string, and a non-object document reports value of type rec. Both a
  // fraction and a number too large for int64 fail as number into int64.
  const Case cases[] = {
      {R"({"name":1})", "json: cannot unmarshal number into field rec.name of type string"},
      {R"({"push":"true"})", "json: cannot unmarshal string into field rec.push of type bool"},
      {R"({"n":1.5})", "json: cannot unmarshal number into field rec.n of type int64"},
      {R"({"n":18446744073709551615})", "json: cannot unmarshal number into field rec.n of type int64"},
      {R"({"n":"1"})", "json: cannot unmarshal string into field rec.n of type int64"},
      {R"({"flag":0})", "json: cannot unmarshal number into field rec.flag of type bool"},
      {R"({"scopes":"a/*"})", "json: cannot unmarshal string into field rec.scopes of type []string"},
      {R"({"scopes":["a",1]})", "json: cannot unmarshal number into field rec.scopes of type string"},
      {R"({"ann":[]})", "json: cannot unmarshal array into field rec.ann of type map[string]string"},
      {R"({"ann":{"k":true}})", "json: cannot unmarshal bool into field rec.ann of type string"},
      {R"([])", "json: cannot unmarshal array into value of type rec"},
      {R"("x")", "json: cannot unmarshal string into value of type rec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Rec r;
    base::Error err = decodeRec(c.json, r);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
  }
}

// Input is read leniently: invalid UTF-8 inside strings becomes U+FFFD per bad
// byte, and nesting deeper than a few dozen levels is accepted.
TEST(JsonReader, LenientInput) {
  struct Case {
    const char* name;
    std::string json;
    std::string wantName;
    Scopes wantScopes;
    Ann wantAnn;
  };
  const Case cases[] = {
      {"invalid byte in a string", "{\"name\":\"a\xff" "b\"}", "a\uFFFDb", kOld, kOldAnn},
      {"cut sequence", "{\"name\":\"\xe2\x82\"}", "\uFFFD\uFFFD", kOld, kOldAnn},
      {"list item and map entry", "{\"scopes\":[\"\xc0\"],\"ann\":{\"k\xff\":\"v\xfe\"}}", "keep",
       Scopes{{"\uFFFD"}}, Ann{{"k\uFFFD", "v\uFFFD"}}},
      {"valid text unchanged", "{\"name\":\"caf\u00e9 \\u00e9\"}", "caf\u00e9 \u00e9", kOld, kOldAnn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rec r;
    base::Error err = decodeRec(c.json, r);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(r.name, c.wantName);
    EXPECT_EQ(r.scopes, c.wantScopes);
    EXPECT_EQ(r.ann, c.wantAnn);
  }

  // The 1000 nested arrays must be accepted by both Parse and ParseFirst; the member after them
  // checks that reading continues past the deep value.
  const std::string deep = "{\"x\":" + std::string(1000, '[') + std::string(1000, ']') + ",\"name\":\"d\"}";
  Rec r;
  base::Error err = decodeRec(deep, r);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(r.name, "d");
  // ParseFirst must accept the same deep value followed by trailing text.
  auto first = base::json::ParseFirst(deep + " tail");
  ASSERT_TRUE(first) << first.error().message();
}

// Find prefers a key equal to the requested one; otherwise the first key in document order that
// matches without regard to case wins, so nAmE finds first. A longer or shorter key never matches.
TEST(JsonReader, FindPrefersExactMatch) {
  auto v = base::json::Parse(R"({"Name":"first","name":"exact","NAME":"third"})");
  ASSERT_TRUE(v);
  const auto& o = v->as_object();
  struct Case {
    const char* key;
    const char* want;  // nullptr: absent
  };
  const Case cases[] = {{"name", "exact"}, {"Name", "first"}, {"NAME", "third"}, {"nAmE", "first"},
                        {"names", nullptr}, {"nam", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const bj::value* got = base::json::Find(o, c.key);
    if (!c.want) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(std::string(got->as_string()), c.want);
    }
  }
}

TEST(JsonReader, KindNames) {
  struct Case {
    const char* json;
    const char* want;
  };
  // Every number is reported as number, whether negative, in exponent form or beyond the int64
  // range.
  const Case cases[] = {{"\"s\"", "string"}, {"1", "number"}, {"-1", "number"}, {"1e3", "number"},
                        {"18446744073709551615", "number"}, {"true", "bool"}, {"[]", "array"},
                        {"{}", "object"}, {"null", "null"}};
  for (const auto& c : cases) {
    auto v = base::json::Parse(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(base::json::KindName(*v), c.want) << c.json;
  }
}

TEST(JsonReader, ParseWholeDocument) {
  struct Case {
    const char* text;
    const char* wantError;  // nullptr: parses; "": any syntax error
  };
  // Parse requires the whole text to be one value with only whitespace around it. Empty or
  // cut-short input gives the end-of-input text, while content after a complete value or a bad
  // token gives some other syntax error.
  const Case cases[] = {
      {"{\"a\":1}", nullptr},
      {"  {\"a\":1}\n", nullptr},
      {"[1,2]", nullptr},
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},  // a record file cut short
      {"{\"name\":\"al", "unexpected end of JSON input"},
      {"{} x", ""},
      {"{}{}", ""},
      {"{]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = base::json::Parse(c.text);
    if (!c.wantError) {
      EXPECT_TRUE(v) << v.error().message();
    } else if (*c.wantError) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message(), c.wantError);
    } else {
      ASSERT_FALSE(v);
      // An empty wantError only requires the error to differ from the end-of-input text.
      EXPECT_NE(v.error().message(), "unexpected end of JSON input");
    }
  }
}

TEST(JsonReader, ParseFirstReadsOnlyTheFirstValue) {
  struct Case {
    const char* body;
    const char* wantValue;  // serialized value, or nullptr for an error
    const char* wantError;  // exact error text, "" for "any other than the EOF texts"
  };
  // ParseFirst reports EOF for input that is empty or whitespace only, unexpected EOF for a value
  // cut short and another non-empty message for a syntax error. Anything after the first complete
  // value is ignored, even more JSON or stray brackets.
  const Case cases[] = {
      {"", nullptr, "EOF"},
      {" \n\t\r ", nullptr, "EOF"},
      {"{", nullptr, "unexpected EOF"},
      {"{\"a\":", nullptr, "unexpected EOF"},
      {"[1,", nullptr, "unexpected EOF"},
      {"\"abc", nullptr, "unexpected EOF"},
      {"{\"a\":tr", nullptr, "unexpected EOF"},
      {"{]", nullptr, ""},
      {"x", nullptr, ""},
      {"{\"a\" 1}", nullptr, ""},
      {"{} trailing garbage", "{}", nullptr},
      {"{\"a\":1}{\"b\":2}", "{\"a\":1}", nullptr},
      {"{\"a\":1}\n", "{\"a\":1}", nullptr},
      {"  [1,2] ]]]", "[1,2]", nullptr},
      {"123", "123", nullptr},
      {"true", "true", nullptr},
      {"null", "null", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto v = base::json::ParseFirst(c.body);
    if (c.wantValue) {
      ASSERT_TRUE(v) << v.error().message();
      // bj::serialize gives compact text, so the expected values carry no whitespace.
      EXPECT_EQ(bj::serialize(*v), c.wantValue);
    } else {
      ASSERT_FALSE(v);
      if (*c.wantError) {
        EXPECT_EQ(v.error().message(), c.wantError);
      } else {
        EXPECT_NE(v.error().message(), "EOF");
        EXPECT_NE(v.error().message(), "unexpected EOF");
        EXPECT_FALSE(v.error().message().empty());
      }
    }
  }
}

}  // namespace
