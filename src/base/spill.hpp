// A reply body built piece by piece whose length must be known before it is
// sent: kept in memory while it is small, moved to an unnamed temporary file
// once it grows past a limit, so that what it costs in memory is a buffer
// whatever its size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace base {

class SpillBuffer {
 public:
  // Past `memoryLimit` bytes the content moves to a file made in `dir`,
  // which has no name (O_TMPFILE, or one removed at once where the file
  // system lacks it) and goes when the buffer does.
  SpillBuffer(std::string dir, size_t memoryLimit) : dir_(std::move(dir)), limit_(memoryLimit) {}
  // A buffer that keeps nothing and only counts what is appended (the
  // length of a reply to HEAD, which sends no body).
  struct CountOnly {};
  explicit SpillBuffer(CountOnly) : limit_(0), counting_(true) {}
  SpillBuffer(const SpillBuffer&) = delete;
  SpillBuffer& operator=(const SpillBuffer&) = delete;

  base::Error Append(std::string_view data);
  // Every byte appended so far.
  uint64_t Size() const { return fileSize_ + mem_.size(); }
  bool Counting() const { return counting_; }
  // Takes back everything appended after the first `size` bytes.
  base::Error Truncate(uint64_t size);

  // Whether the content is all in memory (Memory()) or in the file
  // (Fd(), from offset 0, Size() bytes; Flush() first). A counting buffer
  // is in memory and holds nothing.
  bool InMemory() const { return !file_; }
  const std::string& Memory() const { return mem_; }
  base::Error Flush();
  int Fd() const { return file_.get(); }

 private:
  base::Error spill();
  base::Error writeOut(std::string_view data);

  std::string dir_;
  size_t limit_;
  bool counting_ = false;  // fileSize_ counts what was appended; nothing is kept
  std::string mem_;        // everything (in memory), or what is not yet written to the file
  base::UniqueFd file_;
  uint64_t fileSize_ = 0;  // bytes written to the file
};

}  // namespace base
