// Types of the blob store and of uploads: the byte stream that an append
// consumes, and the open blob file that a read hands out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace store {

// A source of bytes that ends. Read fills at most n bytes of buf and returns
// how many it filled; 0 means the stream has ended. The HTTP layer implements
// it over a request body.
struct Reader {
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual ~Reader() = default;
};

// A Reader over bytes held in memory (tests, small bodies). `chunk` limits
// how much one Read hands out (0: no limit), to exercise short reads.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data, size_t chunk = 0) : data_(std::move(data)), chunk_(chunk) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t chunk_ = 0;
  size_t off_ = 0;
};

// Whether a blob is present, and its size when it is.
struct BlobStat {
  bool present = false;
  int64_t size = 0;
};

// An open, readable blob file and its size when it was opened; the
// descriptor is closed when the BlobFile goes.
struct BlobFile {
  base::UniqueFd fd;
  int64_t size = 0;
};

}  // namespace store
