// A file system that refuses the no-replace rename, in process: for its
// lifetime a RefusedNoReplace puts in force (base::SetNoReplaceRename) a
// rename that counts its calls and fails each with `errnum`, as NFS clients
// and FUSE file systems answer RENAME_NOREPLACE. One at a time.
// Header-only: it uses base, which the support library does not link.
#pragma once

#include <atomic>

#include "base/fs.hpp"

namespace testing_support {

class RefusedNoReplace {
 public:
  explicit RefusedNoReplace(int errnum) {
    errnum_ = errnum;
    calls_ = 0;
    previous_ = base::SetNoReplaceRename(&refuse);
  }
  ~RefusedNoReplace() { base::SetNoReplaceRename(previous_); }
  RefusedNoReplace(const RefusedNoReplace&) = delete;
  RefusedNoReplace& operator=(const RefusedNoReplace&) = delete;

  // Renames refused so far.
  int calls() const { return calls_; }

 private:
  static int refuse(int, const char*, int, const char*) {
    ++calls_;
    return errnum_;
  }

  base::NoReplaceRename previous_ = nullptr;
  static inline std::atomic<int> errnum_{0};
  static inline std::atomic<int> calls_{0};
};

}  // namespace testing_support
