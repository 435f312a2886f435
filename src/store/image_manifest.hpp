// How the store reads an image manifest: whether a pushed body is one, the
// blobs it needs, and the bodies it refuses because another reader (a client
// matching keys without regard to case, taking the last of two equal keys,
// or accepting a lone surrogate) would read other blobs from them than the
// store checked. Also the lenient escape decoding that garbage collection's
// mark and a blob deletion's walk scan, so that they count every digest a
// body names, JSON or not.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace store {

// Whether a media type names an image manifest (an OCI image manifest or a
// Docker schema 2 manifest); parameters after ";", the white space around
// the type and ASCII letter case do not count.
bool isImageManifestType(std::string_view mediaType);

// What the push check reads from a manifest body.
struct ImageManifestCheck {
  // What must be stored before the body is accepted: empty for a body that
  // is no image manifest (an image manifest names its config at least).
  std::vector<std::string> blobs;
};

// Reads a manifest body pushed with `mediaType`. `json` tells whether the
// store's JSON parser reads the body as one JSON document
// (decodeManifestBody).
//
// The body is an image manifest when `mediaType` names one, or when the body
// itself says so: a top-level key equal to "mediaType" under Unicode simple
// case folding whose value is a string naming one; for a body that is not
// JSON, any string in it (escapes decoded leniently) naming one. Anything
// else is not an image manifest, has no blobs and never fails.
//
// An image manifest must be a JSON object with a "config" object and a
// "layers" array of objects, the config and every layer with a string
// "digest"; a missing or null "layers" is an image of no layers (a config
// alone), as clients write one. No object read may hold a key that only a case-insensitive
// reader takes for a key read ("Layers", "layerſ"), nor a key read twice:
// readers disagree on which of those counts. Otherwise ErrManifestInvalid,
// wrapped with a short message that says what is wrong.
//
// The blobs are the config's digest and each layer's, as decoded strings, in
// order, repeats kept; a layer with a non-empty "urls" array is fetched from
// its URLs and left out. Whether a digest is well formed is not checked here.
// Fails otherwise only when memory runs out.
base::Result<ImageManifestCheck> checkImageManifest(std::string_view mediaType, std::string_view body, bool json);

// `body` with every JSON escape decoded, in one pass from left to right,
// wherever it stands (inside a string literal or not, valid JSON or not):
// \" \\ \/ \b \f \n \r \t and \uXXXX. A surrogate pair becomes its character
// in UTF-8, a lone surrogate U+FFFD (as clients decode it). A backslash that
// starts no escape (a bad hex digit, the body's end) stays as written, and
// what follows it is read anew. "\\u0073" is a backslash and "u0073".
// Scanning this finds every digest that any decoding of the body could
// yield, and decoding too much only finds more.
std::string decodeEscapesLeniently(std::string_view body);

// The most bytes one escape takes, from its backslash: a surrogate pair
// written as two \u escapes.
inline constexpr size_t kLongestEscape = 12;

// decodeEscapesLeniently for a body read piece by piece. Appends the
// decoding of `s` to `out` and returns how many bytes of `s` it took: all of
// them when `last` (s ends the body); otherwise it stops at a backslash with
// fewer than kLongestEscape bytes after it, since what follows in the body
// may change that escape. The bytes left (fewer than kLongestEscape) go
// before the next piece: decoding goes from left to right and each escape
// reads only its own bytes, so the pieces' outputs joined are the whole
// body's.
size_t decodeEscapesLenientlyPiece(std::string_view s, bool last, std::string& out);

}  // namespace store
