#include "base/spill.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

namespace base {

namespace {

// Once in the file, appends are gathered up to this many bytes per write.
constexpr size_t kWriteChunk = 64 << 10;
// A memory limit up to this is reserved whole once the content passes a
// write chunk.
constexpr size_t kReserveUpTo = 1 << 20;

// An unnamed file in `dir` for reading and writing.
int openUnnamed(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // A file system without unnamed files: a fresh temporary, its name
  // removed at once.
  std::string name = dir + "/.tmp+spill-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fd;
  ::unlink(name.c_str());
  return fd;
}

}  // namespace

base::Error SpillBuffer::writeOut(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(file_.get(), data.data(), data.size(), static_cast<off_t>(fileSize_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", dir_ + "/(spill)", errno);
    }
    fileSize_ += static_cast<uint64_t>(n);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Error SpillBuffer::spill() {
  file_.reset(openUnnamed(dir_));
  if (!file_) return SysError("open", dir_ + "/(spill)", errno);
  std::string held = std::move(mem_);
  mem_ = std::string();
  if (auto err = writeOut(held)) return err;
  mem_.reserve(kWriteChunk);
  return {};
}

base::Error SpillBuffer::Append(std::string_view data) {
  if (counting_) {
    fileSize_ += data.size();
    return {};
  }
  if (!file_) {
    if (mem_.size() + data.size() <= limit_) {
      // Once it is no longer small, room for all a modest limit lets it
      // hold at once: it does not grow (and move) step by step.
      if (mem_.size() + data.size() > kWriteChunk && limit_ <= kReserveUpTo && mem_.capacity() < limit_) {
        mem_.reserve(limit_);
      }
      mem_.append(data);
      return {};
    }
    if (auto err = spill()) return err;
  }
  if (mem_.size() + data.size() <= kWriteChunk) {
    mem_.append(data);
    return {};
  }
  if (auto err = Flush()) return err;
  if (data.size() >= kWriteChunk) return writeOut(data);
  mem_.append(data);
  return {};
}

base::Error SpillBuffer::Flush() {
  if (!file_ || mem_.empty()) return {};
  auto err = writeOut(mem_);
  mem_.clear();
  return err;
}

base::Error SpillBuffer::Truncate(uint64_t size) {
  if (size >= Size()) return {};
  if (counting_) {
    fileSize_ = size;
    return {};
  }
  if (size >= fileSize_) {
    mem_.resize(static_cast<size_t>(size - fileSize_));
    return {};
  }
  mem_.clear();
  if (::ftruncate(file_.get(), static_cast<off_t>(size)) != 0) return SysError("truncate", dir_ + "/(spill)", errno);
  fileSize_ = size;
  return {};
}

}  // namespace base
