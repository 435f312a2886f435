// Repository listing, deletion and garbage collection: constants and the
// digest scan that the mark and a blob deletion's walk use.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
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

// The bytes the mark and a blob deletion's walk read of a manifest file at
// a time.
inline constexpr size_t kManifestReadPiece = 256 << 10;

// forEachNamedDigest for a body read piece by piece, in pieces of any sizes:
// fn gets every digest the scan of the whole body finds and no other, in no
// particular order and perhaps more than once (a digest standing as it is in
// the raw bytes is found again in the decoded text). What it keeps between
// pieces is a few bytes: the end of the raw bytes and of the decoded text
// that a digest may straddle, and an escape cut by a piece's end.
class NamedDigestScan {
 public:
  explicit NamedDigestScan(std::function<bool(std::string_view hex)> fn) : fn_(std::move(fn)) {}

  // Scans the next piece of the body. False once fn has returned false: it
  // is not called again.
  bool feed(std::string_view piece);
  // The body ends: decodes what an escape cut short kept back. False once fn
  // has returned false.
  bool finish();
  // Makes ready for another body, keeping the buffers' room.
  void restart();

 private:
  bool scan(std::string_view s);
  void decode(std::string_view piece);

  std::function<bool(std::string_view hex)> fn_;
  bool more_ = true;
  std::string raw_;  // the last bytes of the body so far
  // Decoding starts at the first piece with a backslash: before it the
  // decoded text is the raw bytes.
  bool decoding_ = false;
  std::string pending_;  // bytes of an escape that the next piece may finish
  std::string decoded_;  // the end of the decoded text so far, then a piece's decoding
};

}  // namespace store
