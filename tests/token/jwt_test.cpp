/*
 * Unit tests for the token library: the JWT shape check, segment decoding, header encoding, ES256
 * signing and verification, and RS256 verification. Tokens are built through seg from hand-written
 * header and payload JSON. Verify calls return a base::Error that is empty on success, so
 * EXPECT_FALSE on a verify call means the signature passed. Refusal tests run tables of cases and
 * check the error kind, and for DecodeSegments and ES256 also the exact message.
 */
#include "token/jwt.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "base/base64.hpp"
#include "support/rsa_jwt.hpp"
#include "token/signer.hpp"

namespace {

using base::Base64URLEncode;

token::Key ecKey(const char* curve = "P-256") { return token::Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve)); }

// Generated once and returned to every caller, so tests that need any RSA key do not each generate
// a 2048-bit one.
token::Key rsaKey() {
  static token::Key k = testing_support::NewRSAKey();
  return k;
}

std::string seg(std::string_view bytes) { return Base64URLEncode(bytes); }

// The cases show that only the exact-case "eyJ" prefix and exactly two dots decide the answer.
TEST(LooksLikeJWT, Shapes) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"eyJ..", true},
      {"eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ4In0.c2ln", true},
      {"eyJ.a.b", true},
      {"eyJ!.%.?", true},  // segments are not looked at
      {"EYJ..", false},
      {"eyj..", false},
      {"eYJ..", false},
      {"eyJ.", false},
      {"eyJ...", false},
      {"eyJ", false},
      {"ey", false},
      {"", false},
      {"a.eyJ.b", false},
      {"password", false},
  };
  for (const auto& c : cases) EXPECT_EQ(token::LooksLikeJWT(c.text), c.want) << c.text;
}

TEST(DecodeSegments, RefusesMalformedTokens) {
  const std::string h = seg(R"({"alg":"ES256","typ":"JWT"})");
  const std::string p = seg(R"({"sub":"x"})");
  const std::string s = seg("signature");
  std::string hugeGarbage(1 << 20, 'A');  // decodes to a megabyte of zero bytes
  // One hundred nested arrays: valid JSON, but not an object.
  std::string deep = std::string(100, '[') + std::string(100, ']');
  // Each case breaks one rule: the segment count, padding, the alphabet, a length of 1 mod 4, a
  // header that is oversized, invalid JSON, not an object or has a field of the wrong type,
  // trailing text, or a trailing newline.
  const std::vector<std::string> cases = {
      "",
      "abc",
      h + "." + p,
      h + "." + p + "." + s + ".",
      h + "." + p + "." + s + "." + s,
      "..",                                        // empty header: not JSON
      seg("{\"alg\":\"ES256\"}") + "=." + p + "." + s,  // padded header (would decode padded)
      seg("{\"alg\":\"ES256\"}x") + "." + p + "." + s,  // trailing text after the JSON value
      h + "." + p + "=." + s,                       // padded payload
      h + "." + p + "." + seg("sig1") + "==",       // padded signature
      "eyJ+YWxnIjoiRVMyNTYifQ." + p + "." + s,      // standard alphabet
      h + "." + p + "." + "a/b",
      h.substr(0, 5) + "." + p + "." + s,           // length 1 mod 4
      h + ".a." + s,
      h + "." + p + ".abcde",
      seg("not json") + "." + p + "." + s,
      seg("[\"alg\",\"ES256\"]") + "." + p + "." + s,
      seg("\"ES256\"") + "." + p + "." + s,
      seg("{\"alg\":256}") + "." + p + "." + s,
      seg("{\"alg\":\"ES256\",\"kid\":[\"a\"]}") + "." + p + "." + s,
      seg("{\"typ\":{}}") + "." + p + "." + s,
      seg("{\"alg\":\"ES256\"") + "." + p + "." + s,
      hugeGarbage + "." + p + "." + s,
      seg(deep) + "." + p + "." + s,
      seg("{\"alg\":\"ES256\"} {}") + "." + p + "." + s,
      h + "." + p + "." + s + "\n",
  };
  for (const auto& c : cases) {
    auto r = token::DecodeSegments(c);
    // Messages are cut to 80 characters because one case is a megabyte long.
    ASSERT_FALSE(r) << c.substr(0, 80);
    EXPECT_TRUE(base::Is(r.error(), token::ErrMalformedJWT)) << c.substr(0, 80);
    EXPECT_EQ(r.error().message(), "malformed JWT");
  }
}

TEST(DecodeSegments, DecodesWellFormedTokens) {
  struct Case {
    std::string headerJSON;
    token::Header want;
  } cases[] = {
      {R"({"alg":"ES256","typ":"JWT","kid":"abc"})", {"ES256", "JWT", "abc"}},
      {R"({"ALG":"RS256","Kid":"k1","x5t":"ignored","extra":{"a":[1,2]}})", {"RS256", "", "k1"}},
      {"null", {"", "", ""}},
      {R"({})", {"", "", ""}},
      {R"({"alg":null,"typ":"at+jwt"})", {"", "at+jwt", ""}},
      {" {\"alg\":\"none\"} ", {"none", "", ""}},
      {R"({"alg":"ES256","pad":")" + std::string(1 << 20, 'p') + "\"}", {"ES256", "", ""}},
  };
  // The cases show that header names match regardless of case, unknown and very large fields are
  // skipped, null values and a null header read as empty, and whitespace around the object is
  // allowed.
  for (const auto& c : cases) {
    // The payload holds a control byte and is not JSON, which shows that only the header is
    // parsed.
    std::string hs = seg(c.headerJSON), ps = seg("payload\x01bytes"), ss = seg("sig");
    auto r = token::DecodeSegments(hs + "." + ps + "." + ss);
    ASSERT_TRUE(r) << c.headerJSON.substr(0, 80);
    EXPECT_EQ(r->header.Alg, c.want.Alg);
    EXPECT_EQ(r->header.Typ, c.want.Typ);
    EXPECT_EQ(r->header.Kid, c.want.Kid);
    EXPECT_EQ(r->payload, "payload\x01bytes");
    EXPECT_EQ(r->signature, "sig");
    // The signing input is the first two segments exactly as received, not re-encoded.
    EXPECT_EQ(r->signingInput, hs + "." + ps);
  }
  // Empty payload and signature segments decode to empty bytes.
  auto r = token::DecodeSegments(seg("{}") + "..");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload, "");
  EXPECT_EQ(r->signature, "");
}

TEST(Header, EncodesInFieldOrderOmittingEmpty) {
  EXPECT_EQ(token::EncodeHeader({"ES256", "JWT", "0123456789abcdef"}),
            R"({"alg":"ES256","typ":"JWT","kid":"0123456789abcdef"})");
  EXPECT_EQ(token::EncodeHeader({"RS256", "", ""}), R"({"alg":"RS256"})");
  EXPECT_EQ(token::EncodeHeader({"", "", "k<&>"}), R"({"alg":"","kid":"k\u003c\u0026\u003e"})");
}

TEST(ES256, SignsAndVerifies) {
  token::Key key = ecKey();
  std::string header = R"({"alg":"ES256","typ":"JWT"})";
  std::string payload = R"({"sub":"alice","n":1})";
  auto t1 = token::SignES256(header, payload, key);
  auto t2 = token::SignES256(header, payload, key);
  ASSERT_TRUE(t1) << t1.error().message();
  ASSERT_TRUE(t2);
  EXPECT_NE(*t1, *t2);  // fresh randomness per signature

  for (const auto& t : {*t1, *t2}) {
    auto d = token::DecodeSegments(t);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->header.Alg, "ES256");
    EXPECT_EQ(d->payload, payload);
    EXPECT_EQ(d->signingInput, seg(header) + "." + seg(payload));
    EXPECT_EQ(d->signature.size(), 64u);  // r||s, never DER
    EXPECT_FALSE(token::VerifyES256(d->signingInput, d->signature, key));
  }
}

TEST(ES256, RefusesWhatDoesNotVerify) {
  token::Key key = ecKey();
  token::Key other = ecKey();
  auto t = token::SignES256(R"({"alg":"ES256"})", R"({"sub":"alice"})", key);
  ASSERT_TRUE(t);
  auto d = token::DecodeSegments(*t);
  ASSERT_TRUE(d);
  const std::string sig = d->signature;
  const std::string input = d->signingInput;

  // The raw signature holds r in its first 32 bytes and s in the last 32, so each half can be
  // zeroed on its own.
  std::string zeroR = std::string(32, '\0') + sig.substr(32);
  std::string zeroS = sig.substr(0, 32) + std::string(32, '\0');
  std::string flipped = sig;
  flipped[10] ^= 0x01;
  // The same payload spelled with other spacing decodes alike but is another input.
  std::string respaced = seg(R"({"alg":"ES256"})") + "." + seg(R"({ "sub": "alice" })");
  // The DER form of the same r and s.
  ECDSA_SIG* es = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes ownership of both numbers, so ECDSA_SIG_free below releases them.
  ECDSA_SIG_set0(es, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // With der null, i2d_ECDSA_SIG allocates the buffer, and OPENSSL_free releases it after the
  // copy.
  int derLen = i2d_ECDSA_SIG(es, &der);
  std::string derSig(reinterpret_cast<char*>(der), static_cast<size_t>(derLen));
  OPENSSL_free(der);
  ECDSA_SIG_free(es);

  struct Case {
    std::string name;
    std::string input;
    std::string sig;
    token::Key key;
  } cases[] = {
      {"other key", input, sig, other},
      {"r zero", input, zeroR, key},
      {"s zero", input, zeroS, key},
      {"all zero", input, std::string(64, '\0'), key},
      {"63 bytes", input, sig.substr(0, 63), key},
      {"65 bytes", input, sig + "x", key},
      {"empty", input, "", key},
      {"flipped bit", input, flipped, key},
      {"re-encoded payload", respaced, sig, key},
      {"DER signature", input, derSig, key},
      {"RSA key", input, sig, rsaKey()},
      {"no key", input, sig, token::Key()},
  };
  for (const auto& c : cases) {
    base::Error err = token::VerifyES256(c.input, c.sig, c.key);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(base::Is(err, token::ErrInvalidSignature)) << c.name;
    EXPECT_EQ(err.message(), "invalid JWT signature") << c.name;
  }
  // The unchanged signature still verifies, so each refusal above came from its one change.
  EXPECT_FALSE(token::VerifyES256(input, sig, key));
}

// Keys come and go, alternate on one thread and are shared between threads:
// every signature is made and checked with the key passed in that call.
TEST(ES256, EachCallUsesTheKeyItIsGiven) {
  const std::string header = R"({"alg":"ES256"})";
  token::Key prev = ecKey();
  auto prevTok = token::SignES256(header, "{}", prev);
  ASSERT_TRUE(prevTok);
  // Each round checks that a token verifies only with the key that signed it, for the new token
  // and the previous one, before the previous key is dropped.
  for (int i = 0; i < 4; ++i) {
    token::Key cur = ecKey();
    auto tok = token::SignES256(header, "{}", cur);
    ASSERT_TRUE(tok);
    auto d = token::DecodeSegments(*tok);
    auto pd = token::DecodeSegments(*prevTok);
    ASSERT_TRUE(d && pd);
    EXPECT_FALSE(token::VerifyES256(d->signingInput, d->signature, cur)) << i;
    EXPECT_TRUE(token::VerifyES256(d->signingInput, d->signature, prev)) << i;
    EXPECT_TRUE(token::VerifyES256(pd->signingInput, pd->signature, cur)) << i;
    EXPECT_FALSE(token::VerifyES256(pd->signingInput, pd->signature, prev)) << i;
    prev = cur;  // the older key is released here
    prevTok = tok;
  }

  token::Key a = ecKey(), b = ecKey();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // The parity of t + i alternates a and b within each thread and across threads, so both
        // keys are shared by several threads.
        const token::Key& mine = (t + i) % 2 ? a : b;
        const token::Key& other = (t + i) % 2 ? b : a;
        auto tok = token::SignES256(header, "{}", mine);
        // A failed signing becomes a failed decode, so it is counted as wrong below.
        auto d = tok ? token::DecodeSegments(*tok) : base::Result<token::Segments>(base::Fail(token::ErrMalformedJWT));
        // A case counts as wrong when decoding fails, the signer's own key is refused, or the
        // other key is accepted.
        if (!d || token::VerifyES256(d->signingInput, d->signature, mine) ||
            !token::VerifyES256(d->signingInput, d->signature, other)) {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ES256, EmptySignatureSegmentDecodesButFails) {
  token::Key key = ecKey();
  // The trailing dot gives an empty signature segment, which decodes to empty bytes.
  auto d = token::DecodeSegments(seg(R"({"alg":"ES256"})") + "." + seg("{}") + ".");
  ASSERT_TRUE(d);
  EXPECT_TRUE(base::Is(token::VerifyES256(d->signingInput, d->signature, key), token::ErrInvalidSignature));
}

TEST(ES256, SigningNeedsAP256Key) {
  // P-384, P-521, RSA and empty keys are all refused, so ES256 signing accepts only a P-256 key.
  for (const auto& k : {ecKey("P-384"), ecKey("P-521"), rsaKey(), token::Key()}) {
    auto t = token::SignES256("{}", "{}", k);
    EXPECT_FALSE(t);
  }
}

TEST(RS256, Verifies) {
  token::Key key = rsaKey();
  std::string input = seg(R"({"alg":"RS256","kid":"k"})") + "." + seg(R"({"iss":"x"})");
  // Signed with the support helper, which calls OpenSSL directly, so verification is checked
  // against signatures the library did not make.
  std::string sig = testing_support::RS256Sign(key, input);
  EXPECT_FALSE(token::VerifyRS256(input, sig, key));

  token::Key other = testing_support::NewRSAKey();
  std::string flipped = sig;
  flipped[0] ^= 0x80;
  struct Case {
    std::string name;
    std::string input;
    std::string sig;
    token::Key key;
  } cases[] = {
      {"other key", input, sig, other},
      {"changed input", input + "x", sig, key},
      {"flipped bit", input, flipped, key},
      {"short", input, sig.substr(1), key},
      {"leading zero added", input, std::string(1, '\0') + sig, key},
      {"empty", input, "", key},
      {"EC key", input, sig, ecKey()},
      {"no key", input, sig, token::Key()},
  };
  // The "leading zero added" case shows that a signature one byte longer is refused even though
  // its numeric value is unchanged; only the error kind is checked here, not the message.
  for (const auto& c : cases) {
    base::Error err = token::VerifyRS256(c.input, c.sig, c.key);
    EXPECT_TRUE(base::Is(err, token::ErrInvalidSignature)) << c.name;
  }
}

}  // namespace
