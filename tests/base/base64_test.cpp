#include "base/base64.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

struct RoundTrip {
  std::string bytes;
  std::string url;  // unpadded URL-safe
  std::string std;  // standard, padded
};

TEST(Base64, EncodesAndDecodesBothForms) {
  const RoundTrip cases[] = {
      {"", "", ""},
      {"f", "Zg", "Zg=="},
      {"fo", "Zm8", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg", "Zm9vYg=="},
      {"fooba", "Zm9vYmE", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xfb\xff\xfe", 3), "-__-", "+//+"},
      {std::string("\x00\x10\x83", 3), "ABCD", "ABCD"},
      {"{\"alg\":\"ES256\"}", "eyJhbGciOiJFUzI1NiJ9", "eyJhbGciOiJFUzI1NiJ9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::Base64URLEncode(c.bytes), c.url) << c.url;
    EXPECT_EQ(base::Base64StdEncode(c.bytes), c.std) << c.std;
    auto u = base::Base64URLDecode(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error().message();
    EXPECT_EQ(*u, c.bytes);
    auto s = base::Base64StdDecode(c.std);
    ASSERT_TRUE(s) << c.std << ": " << s.error().message();
    EXPECT_EQ(*s, c.bytes);
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t len = 0; len <= all.size(); len += 37) {
    std::string b = all.substr(0, len);
    EXPECT_EQ(*base::Base64URLDecode(base::Base64URLEncode(b)), b);
    EXPECT_EQ(*base::Base64StdDecode(base::Base64StdEncode(b)), b);
  }
}

struct Bad {
  std::string text;
  std::string error;
};

TEST(Base64, URLDecodeIsStrict) {
  const Bad cases[] = {
      {"Zg==", "illegal base64 data at input byte 2"},      // padding
      {"Zm8=", "illegal base64 data at input byte 3"},      // padding
      {"Zm9v+", "illegal base64 data at input byte 4"},     // standard alphabet
      {"Zm/v", "illegal base64 data at input byte 2"},      // standard alphabet
      {"Zm9vY", "illegal base64 data at input byte 4"},     // length 1 mod 4
      {"Z", "illegal base64 data at input byte 0"},         // length 1 mod 4
      {"Zm 9v", "illegal base64 data at input byte 2"},     // blank
      {"Zm9v\n", "illegal base64 data at input byte 4"},    // line break
      {std::string("Zm\0v", 4), "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    auto r = base::Base64URLDecode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

TEST(Base64, StdDecodeRequiresPadding) {
  const Bad cases[] = {
      {"Zg", "illegal base64 data at input byte 0"},        // padding missing
      {"Zm9vYg", "illegal base64 data at input byte 4"},    // padding missing
      {"Zg=", "illegal base64 data at input byte 3"},       // padding short
      {"Z===", "illegal base64 data at input byte 1"},      // too much padding
      {"====", "illegal base64 data at input byte 0"},
      {"Zg==Zm8=", "illegal base64 data at input byte 2"},  // padding inside
      {"Zm-v", "illegal base64 data at input byte 2"},      // URL alphabet
      {"Zm_v", "illegal base64 data at input byte 2"},
      {"Zm9$", "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    auto r = base::Base64StdDecode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

}  // namespace
