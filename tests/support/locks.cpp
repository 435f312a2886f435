/*
 * Flock helpers for tests: HeldLock opens a file read-write and applies the flock operation it is
 * given, and records a test failure if either step fails. WaiterOn polls /proc/locks up to 5000
 * times, two milliseconds apart, for a blocked-request line naming the file's inode.
 */
#include "support/locks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace testing_support {

bool WaiterOn(const std::string& path) {
  struct stat sb;
  if (::stat(path.c_str(), &sb) != 0) return false;
  // The colon before and the space after mark off the inode, so inode 12 does not match a line
  // naming 123 or 512.
  std::string inode = ":" + std::to_string(sb.st_ino) + " ";
  for (int i = 0; i < 5000; ++i) {
    std::ifstream in("/proc/locks");
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

bool CanSeeLockWaiters() { return static_cast<bool>(std::ifstream("/proc/locks")); }

HeldLock::HeldLock(const std::string& path, int op) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
  EXPECT_GE(fd_.get(), 0) << path << ": " << std::strerror(errno);
  if (fd_) {
    EXPECT_EQ(::flock(fd_.get(), op), 0);
  }
}

}  // namespace testing_support
