// Records of the repository side of the store: what a manifest push or fetch
// reports, the descriptor kept for each referrer, and the few members of a
// manifest body that the store reads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace base {
class JsonWriter;
}

namespace store {

// What storing or fetching a manifest reports.
struct ManifestInfo {
  std::string Digest;     // "sha256:" and 64 lowercase hex characters
  std::string MediaType;  // as given at the push; the side file's content on fetch
  int64_t Size = 0;       // body length in bytes
  std::string Subject;    // the valid subject digest named by a pushed body; empty on fetch
};

// The record kept for a referring manifest and one entry of the referrers index.
struct Descriptor {
  std::string MediaType;
  std::string Digest;
  int64_t Size = 0;
  std::string ArtifactType;                       // omitted from JSON when empty
  std::map<std::string, std::string> Annotations;  // omitted from JSON when empty

  // Writes the descriptor as one JSON object: "mediaType", "digest", "size",
  // then "artifactType" and "annotations" (keys ascending) when non-empty.
  void WriteJSON(base::JsonWriter& w) const;
};

// The compact JSON record of a descriptor, without a final newline.
std::string EncodeDescriptor(const Descriptor& d);
// Decodes a referrer record. Fails on a syntax error, a value that is not an
// object, or a member of the wrong type; unknown keys are ignored and keys
// match without regard to case.
base::Result<Descriptor> DecodeDescriptor(std::string_view text);

// The part of a manifest body that the store reads.
struct manifestEnvelope {
  struct ConfigRef {
    std::string MediaType;
  };
  struct SubjectRef {
    std::string Digest;
  };

  std::string MediaType;
  std::string ArtifactType;
  ConfigRef Config;
  std::optional<SubjectRef> Subject;                               // absent when missing or null
  std::optional<std::map<std::string, std::string>> Annotations;  // absent when missing or null
};

// What the store reads from a manifest body.
struct manifestBody {
  bool json = false;          // the body is one JSON document (white space around it)
  manifestEnvelope envelope;  // empty unless json
};

// Decodes a manifest body in one pass, keeping only the envelope: no
// document is built, so the memory it takes is small beside the body's
// whatever its shape. Strings may hold invalid UTF-8 (read as U+FFFD), and
// nesting is allowed up to 10,000 deep. Members are matched as in a decoded
// document: of two equal keys the later value counts, in the place of the
// first; a key that equals the name exactly wins, else the first one equal
// to it with ASCII letters folded. Never fails: a body that is not one valid
// JSON object gives an empty envelope, and a member of the wrong type leaves
// only its own field empty (an annotation whose value is not text is kept
// with an empty value). Throws only when memory runs out.
manifestBody decodeManifestBody(std::string_view body);

// decodeManifestBody's envelope; empty also when memory runs out.
manifestEnvelope parseManifestEnvelope(std::string_view body);

// The artifact type recorded for a referrer: the envelope's "artifactType"
// when set, else its config's media type (possibly empty).
std::string referrerArtifactType(const manifestEnvelope& env);

}  // namespace store
