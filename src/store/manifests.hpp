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
#include "base/fs.hpp"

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

// A manifest body's annotations as the store reads them, kept compactly (a
// 16 MiB body may hold two million): each key once, keys in ascending byte
// order, keys and values valid UTF-8. Built by the body's decoder.
class ManifestAnnotations {
 public:
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::string_view key(size_t i) const;
  std::string_view value(size_t i) const;
  // Writes them as one JSON object, keys in order.
  void WriteJSON(base::JsonWriter& w) const;
  // At least the bytes WriteJSON writes unless many need escapes.
  size_t JSONSizeHint() const { return bytes_.size() + 6 * entries_.size() + 2; }

  // Building, member by member in the body's order: SizeHint (optional,
  // the size of the body they come from), Add(key as written),
  // then the value's text in parts (none for a value that is not a string),
  // then EndValue; Finish once the object ends. Of keys that read alike
  // (equal once invalid bytes read as U+FFFD), the one whose first
  // occurrence is last counts, with its last value.
  void SizeHint(size_t bodyBytes) { hint_ = bodyBytes; }
  void Add(std::string_view key);
  void AppendValue(std::string_view part);
  void EndValue();
  void Finish();

 private:
  // An entry's bytes: the key as read and the key as written (each after
  // its length, LEB128; a written length of 0 when both are the same), then
  // the value up to `end`.
  struct Entry {
    uint32_t at = 0, end = 0;
  };
  struct Parts;
  Parts partsOf(const Entry& e) const;
  void closeLast();
  void roomFor(size_t more);

  std::string bytes_;
  std::vector<Entry> entries_;
  size_t valueAt_ = 0;  // where the value being added starts
  size_t hint_ = 0;
};

// A stored manifest opened for reading: its descriptor, closed when this
// goes, and its info, whose size is the open file's.
struct ManifestFile {
  base::UniqueFd fd;
  ManifestInfo info;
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
  // `annotations`, when given, are written in place of the member's.
  void WriteJSON(base::JsonWriter& w, const ManifestAnnotations* annotations = nullptr) const;
};

// The compact JSON record of a descriptor, without a final newline;
// `annotations` as in Descriptor::WriteJSON.
std::string EncodeDescriptor(const Descriptor& d, const ManifestAnnotations* annotations = nullptr);
// Decodes a referrer record. Fails on a syntax error, a value that is not an
// object, or a member of the wrong type; unknown keys are ignored and keys
// match without regard to case.
base::Result<Descriptor> DecodeDescriptor(std::string_view text);

namespace detail {
// Test seam: called with the path of each referrer record before it is
// opened; a non-zero errno fails the open with it. Returns the seam it
// replaces (none by default).
using RecordOpenFault = int (*)(const char* path);
RecordOpenFault SetRecordOpenFault(RecordOpenFault fn);
}  // namespace detail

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
  std::optional<ManifestAnnotations> Annotations;  // absent when missing or null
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

// decodeManifestBody's envelope, without its annotations, of the manifest
// in the open file `fd`, read from its start through a buffer: what it costs
// is a buffer whatever the manifest's size. Only a failed read is an error.
base::Result<manifestEnvelope> readManifestEnvelope(int fd, const std::string& path);

// decodeManifestBody's envelope; empty also when memory runs out.
manifestEnvelope parseManifestEnvelope(std::string_view body);

// The artifact type recorded for a referrer: the envelope's "artifactType"
// when set, else its config's media type (possibly empty).
std::string referrerArtifactType(const manifestEnvelope& env);

}  // namespace store
