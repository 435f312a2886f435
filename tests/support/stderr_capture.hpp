// This process's standard error sent to a file for a scope: the log lines of
// a server run inside the test process (the logger writes to descriptor 2),
// read back while they come.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/harness.hpp"

namespace testing_support {

class StderrCapture {
 public:
  StderrCapture() {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0 || saved_ < 0 || ::dup2(fd, STDERR_FILENO) != STDERR_FILENO) {
      ADD_FAILURE() << "standard error could not be captured";
    }
    if (fd >= 0) ::close(fd);
  }
  ~StderrCapture() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far.
  std::string text() const { return ReadFileOr(path_); }

 private:
  TempDir dir_;
  std::string path_ = dir_ / "stderr";
  int saved_ = -1;
};

}  // namespace testing_support
