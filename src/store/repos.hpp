// Repository listing, deletion and garbage collection: constants and the
// digest scan that the mark uses.
#pragma once

#include <chrono>
#include <functional>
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

// Every digest that a manifest's bytes name, as garbage collection's mark and
// an owner's blob deletion count them, however its JSON writes it: each
// "sha256:" and 64 lowercase hexadecimal characters in the raw bytes, and,
// when they hold a backslash, in the bytes with every escape decoded (a
// digest written with \u escapes is the same digest), whether or not the
// body is JSON to our parser: a client's may read it all the same. fn gets
// the hexadecimal part of each, in order, repeats and overlapping positions
// included, and returns false to stop.
void forEachNamedDigest(std::string_view body, const std::function<bool(std::string_view hex)>& fn);

}  // namespace store
