// Flock helpers for tests that play another process holding a file's lock:
// a lock taken by hand, and a look at the kernel's table of blocked requests.
#pragma once

#include <string>

#include "base/fs.hpp"

namespace testing_support {

// Whether the kernel lists a request blocked on a flock of the file `path`
// (a "->" line of /proc/locks naming its inode). Polls for at most ten
// seconds.
bool WaiterOn(const std::string& path);

// Whether /proc/locks can be read, so that WaiterOn can see anything.
bool CanSeeLockWaiters();

// A file opened and locked by hand, as another process holds it.
class HeldLock {
 public:
  HeldLock(const std::string& path, int op);
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  int fd() const { return fd_.get(); }
  void Release() { fd_.reset(); }

 private:
  base::UniqueFd fd_;
};

}  // namespace testing_support
