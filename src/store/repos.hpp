// Repository listing, deletion and garbage collection: constants and the
// digest scan that the mark uses.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace store {

// Garbage collection spares every blob whose file was modified less than this
// long ago. A push completes its blobs before it stores the manifest that
// names them, so a run can meet blobs that are about to be referenced; a blob
// that a client finds present (blob HEAD) or completes again gets its
// modification time refreshed, so a push that relies on an existing blob is
// covered too. Blob files with a modification time in the future are spared.
inline constexpr std::chrono::seconds GCGracePeriod{std::chrono::hours(1)};

// Every "sha256:" followed by 64 lowercase hexadecimal characters in the raw
// bytes, in order of appearance, repeats kept; overlapping positions are all
// looked at. Knows nothing of JSON.
std::vector<std::string> extractDigests(std::string_view content);

}  // namespace store
