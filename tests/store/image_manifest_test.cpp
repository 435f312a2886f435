// The push check's reading of an image manifest: which bodies are image
// manifests, the ones it refuses because readers would disagree on them, the
// blobs it reads; and the lenient escape decoding of collection's scan.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/image_manifest.hpp"
#include "store/manifests.hpp"
#include "store/store.hpp"

namespace {

using Blobs = std::vector<std::string>;

// The OCI image manifest type: pushed under it, a body must pass the check and the blobs it names
// are read, unless the body is refused.
const std::string kOCI = "application/vnd.oci.image.manifest.v1+json";
// The index type: pushed under it, a body is not an image manifest and is stored unchecked,
// whatever its shape, as the last group of cases shows.
const std::string kIndex = "application/vnd.oci.image.index.v1+json";
// Three well-formed digests that differ only in their repeated hex letter, so each expected blob
// list shows which descriptors were read and in what order.
const std::string A = "sha256:" + std::string(64, 'a');
const std::string B = "sha256:" + std::string(64, 'b');
const std::string C = "sha256:" + std::string(64, 'c');

// Whether the store reads the body as one JSON document.
bool isJSON(const std::string& body) { return store::decodeManifestBody(body).json; }

// An array value nested `depth` deep. As a member of the top-level object it
// makes the body one deeper: 10,000 levels are allowed, as always.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Every descriptor built here has the same mediaType and size, so the expected lists depend on the
// digest alone.
std::string desc(const std::string& digest) {
  return R"({"mediaType":"application/octet-stream","digest":")" + digest + R"(","size":1})";
}
// An image manifest with the config `cfg` and the layers `layers` (JSON texts).
std::string image(const std::string& cfg, const std::string& layers, const std::string& extra = "") {
  // `extra` goes right after schemaVersion and must end with its own comma; for example,
  // image(desc(A), "[]", R"("x":1,)") gives {"schemaVersion":2,"x":1,"config":{…A…},"layers":[]}.
  return R"({"schemaVersion":2,)" + extra + R"("config":)" + cfg + R"(,"layers":)" + layers + "}";
}

// Each case gives a pushed media type (possibly empty) and a body. Either the check accepts it
// with the blobs expected, or it refuses it with ErrManifestInvalid and a message holding the
// expected fragment.
TEST(CheckImageManifest, Table) {
  // Accepted under kOCI, this yields {A, B, C}: the config's digest first, then each layer's in
  // array order.
  const std::string good = image(desc(A), "[" + desc(B) + "," + desc(C) + "]");
  // One row of the table; `image` matters only for accepted rows, where it says whether the result
  // lists any blob.
  struct Case {
    const char* name;
    std::string mediaType;
    std::string body;
    bool image;
    std::string error;  // a part of the message; empty: accepted with `blobs`
    // The digests expected in order, config first, with repeats kept; empty for refused rows and
    // for bodies that are not image manifests.
    Blobs blobs;
  };
  // In the second lone-surrogate row the pushed type is not an image type, yet the body's own
  // mediaType, written with an escaped slash, still makes it an image manifest, so it is refused
  // rather than stored unchecked.
  const std::vector<Case> cases = {
      // Accepted, and what is read.
      {"config and layers in order", kOCI, good, true, "", {A, B, C}},
      {"repeats kept", kOCI, image(desc(A), "[" + desc(A) + "," + desc(A) + "]"), true, "", {A, A, A}},
      {"no layers", kOCI, image(desc(A), "[]"), true, "", {A}},
      {"layers missing: a config alone", kOCI, R"({"schemaVersion":2,"config":)" + desc(A) + "}", true, "", {A}},
      {"layers null, as clients write an empty list", kOCI, image(desc(A), "null"), true, "", {A}},
      {"a config alone of Docker's type, the type only in the body", "",
       R"({"mediaType":"application/vnd.docker.distribution.manifest.v2+json","config":)" + desc(B) + "}", true, "",
       {B}},
      {"a value nested as deep as a body may be", kOCI,
       image(desc(A), "[" + desc(B) + "]", R"("x":)" + nested(9999) + ","), true, "", {A, B}},
      {"a layer with URLs is not read; one with none is", kOCI,
       image(desc(A), R"([{"digest":")" + B + R"(","urls":["https://example.com/b"]},{"digest":")" + C +
                          R"(","urls":[]}])"),
       true, "", {A, C}},
      {"media type with parameters, spaces and other case",
       " Application/VND.Docker.Distribution.Manifest.V2+JSON ; x=y", good, true, "", {A, B, C}},
      {"the type only in the body", "", image(desc(A), "[" + desc(B) + "]", R"("mediaType":")" + kOCI + R"(",)"), true,
       "", {A, B}},
      {"escapes in keys and digests decoded", kOCI,
       R"({"con\u0066ig":{"digest":"sha256:\u0061)" + A.substr(8) + R"("},"lay\u0065rs":[{"d\u0069gest":")" + B +
           R"("}]})",
       true, "", {A, B}},
      {"values holding quotes and brackets skipped whole", kOCI,
       image(desc(A), "[" + desc(B) + "]", R"("x":["\"}],{[\\",{"layers":"}"}],)"), true, "", {A, B}},
      {"cased keys below other keys are not read", kOCI,
       image(desc(A), "[" + desc(B) + "]", R"("annotations":{"Layers":"x","CONFIG":"y"},)"), true, "", {A, B}},

      // Refused: not the document it must be.
      {"not JSON", kOCI, "not json", true, "not valid JSON", {}},
      {"empty body", kOCI, "", true, "not valid JSON", {}},
      {"trailing garbage", kOCI, good + "x", true, "not valid JSON", {}},
      {"a lone surrogate beside a layer", kOCI, image(desc(A), "[" + desc(B) + "]", R"("annotations":{"x":"\ud800"},)"),
       true, "not valid JSON", {}},
      {"a lone surrogate with the type only in the body", "application/octet-stream",
       R"({"mediaType":"application\/vnd.oci.image.manifest.v1+json","x":"\udc00","layers":[]})", true,
       "not valid JSON", {}},
      {"a JSON array", kOCI, "[" + good + "]", true, "not a JSON object", {}},
      {"an index sent as an image manifest", kOCI, R"({"schemaVersion":2,"manifests":[)" + desc(A) + "]}", true,
       "config must be an object", {}},
      {"config as a string", kOCI, image("\"" + A + "\"", "[]"), true, "config must be an object", {}},
      {"config without a digest", kOCI, image(R"({"size":1})", "[]"), true, "config.digest must be a string", {}},
      {"layers as an object", kOCI, image(desc(A), R"({"0":)" + desc(B) + "}"), true, "layers must be an array", {}},
      {"layers as a string", kOCI, image(desc(A), "\"" + B + "\""), true, "layers must be an array", {}},
      {"layers as a number", kOCI, image(desc(A), "0"), true, "layers must be an array", {}},
      {"layers as true", kOCI, image(desc(A), "true"), true, "layers must be an array", {}},
      {"layers as false", kOCI, image(desc(A), "false"), true, "layers must be an array", {}},
      {"a config alone still needs its config", kOCI, R"({"schemaVersion":2,"layers":null})", true,
       "config must be an object", {}},
      {"a config alone whose config has no digest", kOCI, R"({"config":{"digest":null}})", true,
       "config.digest must be a string", {}},
      {"a value nested deeper than a body may be", kOCI,
       image(desc(A), "[" + desc(B) + "]", R"("x":)" + nested(10000) + ","), true, "not valid JSON", {}},
      {"a layer that is not an object", kOCI, image(desc(A), "[\"" + B + "\"]"), true, "layers[0] must be an object",
       {}},
      {"a layer without a digest", kOCI, image(desc(A), R"([{"size":1}])"), true, "layers[0].digest must be a string",
       {}},
      {"a digest that is not a string", kOCI, image(desc(A), "[" + desc(B) + R"(,{"digest":7}])"), true,
       "layers[1].digest must be a string", {}},

      // Refused: keys that readers would take differently.
      {"layers and Layers", kOCI,
       R"({"config":)" + desc(A) + R"(,"layers":[)" + desc(B) + R"(],"Layers":[)" + desc(C) + "]}", true,
       R"(key "Layers" would be read as "layers")", {}},
      {"a long s for s", kOCI,
       R"({"config":)" + desc(A) + R"(,"layers":[],"layer)" "\xC5\xBF" R"(":[)" + desc(C) + "]}", true,
       "key \"layer\xC5\xBF\" would be read as \"layers\"", {}},
      {"Layers without layers", kOCI, R"({"config":)" + desc(A) + R"(,"Layers":[)" + desc(C) + "]}", true,
       R"(key "Layers" would be read as "layers")", {}},
      {"Layers null without layers", kOCI, R"({"config":)" + desc(A) + R"(,"LAYERS":null})", true,
       R"(key "LAYERS" would be read as "layers")", {}},
      {"layers null twice", kOCI, image(desc(A), "null", R"("layers":null,)"), true, R"(key "layers" appears twice)",
       {}},
      {"layers twice", kOCI, R"({"config":)" + desc(A) + R"(,"layers":[)" + desc(B) + R"(],"layers":[]})", true,
       R"(key "layers" appears twice)", {}},
      {"the type in the body under another case", "", image(desc(A), "[]", R"("MediaType":")" + kOCI + R"(",)"), true,
       R"(key "MediaType" would be read as "mediaType")", {}},
      {"a config digest twice", kOCI, image(R"({"digest":")" + A + R"(","digest":")" + B + R"("})", "[]"), true,
       R"(config: key "digest" appears twice)", {}},
      {"a layer's digest under another case", kOCI,
       image(desc(A), "[" + desc(B) + R"(,{"digest":")" + B + R"(","Digest":")" + C + R"("}])"), true,
       R"(layers[1]: key "Digest" would be read as "digest")", {}},
      {"a layer's URLs under another case", kOCI,
       image(desc(A), R"([{"digest":")" + B + R"(","URLs":["https://example.com/b"]}])"), true,
       R"(layers[0]: key "URLs" would be read as "urls")", {}},

      // Not image manifests: stored unchecked.
      {"another type with a broken body", kIndex, "{\"layers\":", false, "", {}},
      {"another type with layers of any shape", kIndex, image("\"x\"", "{}"), false, "", {}},
      {"no type anywhere", "", image(desc(A), "[" + desc(B) + "]"), false, "", {}},
      {"the body names another type", "", image("1", "2", R"("mediaType":")" + kIndex + R"(",)"), false, "", {}},
      {"the image type below the top level", "", image(R"({"mediaType":")" + kOCI + R"("})", "1"), false, "", {}},
  };
  // An ASSERT failure returns from the whole test, so the cases after a failing one are not run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The third argument is the store's own verdict, from decodeManifestBody, on whether the body
    // is one JSON document; the check is given the same verdict the decoder reaches.
    auto got = store::checkImageManifest(c.mediaType, c.body, isJSON(c.body));
    // An empty expected error marks a row that must be accepted.
    if (c.error.empty()) {
      // If an accepted row comes back refused, the message of the refusal is printed.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      // Every accepted image row here names at least a config, so a non-empty list marks a body
      // read as an image manifest and an empty one a body stored unchecked.
      EXPECT_EQ(!got->blobs.empty(), c.image);
      EXPECT_EQ(got->blobs, c.blobs);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // The refusal must be of the ErrManifestInvalid kind, whatever detail its message adds.
    EXPECT_TRUE(base::Is(got.error(), store::ErrManifestInvalid)) << got.error().message();
    // A substring match: the expected fragment, such as "layers[1].digest must be a string", need
    // only appear somewhere in the message.
    EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
  }
}

// One row shared by the whole-input and piecewise decoding tests.
struct DecodeCase {
  const char* name;
  std::string in;
  std::string want;
};

// Both tests read this one table, so decoding in pieces must give exactly the whole-input output,
// including the lenient rows where a malformed escape is copied as it stands.
std::vector<DecodeCase> DecodeCases() {
  return {
      {"empty", "", ""},
      {"no escapes", "{\"a\":\"b\"}", "{\"a\":\"b\"}"},
      {"short escapes", R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {"code units, either case of hex", R"(\u0073ha256\u003A\u00e9)", "sha256:\xC3\xA9"},
      {"a NUL", R"(a\u0000b)", std::string("a\0b", 3)},
      {"a surrogate pair", R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {"a lone high surrogate", R"(\ud800x)", "\xEF\xBF\xBDx"},
      {"a lone low surrogate", R"(\udc00)", "\xEF\xBF\xBD"},
      {"a high surrogate before a code unit", R"(\ud800\u0041)", "\xEF\xBF\xBD" "A"},
      {"a high surrogate before a pair", R"(\ud800\ud83d\ude00)", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"an escaped backslash before u", R"(\\u0073)", R"(\u0073)"},
      {"bad hex stays", R"(\u00g1\u0073)", R"(\u00g1s)"},
      {"truncated stays", R"(x\u12)", R"(x\u12)"},
      {"a final backslash stays", R"(abc\)", R"(abc\)"},
      {"an unknown escape stays, what follows is read", R"(\q\u0073\x)", R"(\qs\x)"},
      {"outside strings too", R"({\u0022k\u0022:1})", R"({"k":1})"},
      {"a surrogate pair between short escapes", R"(\n\ud83d\ude00\t)", "\n\xF0\x9F\x98\x80\t"},
  };
}

TEST(DecodeEscapesLeniently, Table) {
  for (const DecodeCase& c : DecodeCases()) {
    SCOPED_TRACE(c.name);
    // The whole input is decoded in one call.
    EXPECT_EQ(store::decodeEscapesLeniently(c.in), c.want);
  }
}

// Read in pieces of any size, each piece after what the one before kept
// back, the body decodes as it does whole; no more than an escape is ever
// kept back.
TEST(DecodeEscapesLeniently, InPieces) {
  for (const DecodeCase& c : DecodeCases()) {
    SCOPED_TRACE(c.name);
    // Piece sizes run from 1 to one past the input's length, so the largest size puts the whole
    // input in a single piece; for empty input only size 1 runs, the inner loop does nothing, and
    // the final call alone must yield "".
    for (size_t piece = 1; piece <= c.in.size() + 1; ++piece) {
      SCOPED_TRACE(::testing::Message() << "pieces of " << piece);
      std::string out, kept;
      for (size_t at = 0; at < c.in.size(); at += piece) {
        // The next piece goes behind whatever the previous call held back, as a streaming reader
        // would feed it.
        kept.append(c.in, at, piece);
        size_t took = store::decodeEscapesLenientlyPiece(kept, false, out);
        // The decoder may not claim more than it was given.
        ASSERT_LE(took, kept.size());
        kept.erase(0, took);
        // What is held back is always shorter than the longest escape, so memory stays bounded
        // whatever the piece size.
        EXPECT_LT(kept.size(), store::kLongestEscape);
      }
      // With `true` no more input comes, so every remaining byte must be consumed; a truncated
      // escape or a final backslash is then copied as it stands.
      EXPECT_EQ(store::decodeEscapesLenientlyPiece(kept, true, out), kept.size());
      // Pieces of any size must give exactly what the whole input gives.
      EXPECT_EQ(out, c.want);
    }
  }
}

}  // namespace
