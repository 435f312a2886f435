// A ResponseWriter that keeps what a handler wrote, for driving handlers and
// routers in-process. Header-only: it implements a server interface.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/server.hpp"

namespace testing_support {

class Recorder : public server::ResponseWriter {
 public:
  server::Headers h;
  int status = 0;  // the first status written; 200 when the body came first
  std::string body;
  bool aborted = false;  // the handler gave the reply up
  server::Headers& Header() override { return h; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  base::Error Write(std::string_view d) override {
    if (status == 0) status = 200;
    body.append(d);
    return {};
  }
  // The file's bytes are kept as a written body would be.
  base::Error SendFile(int fd, int64_t offset, int64_t count) override {
    if (status == 0) status = 200;
    char buf[65536];
    while (count > 0) {
      ssize_t n = ::pread(fd, buf, static_cast<size_t>(std::min<int64_t>(count, sizeof buf)), offset);
      if (n <= 0) return base::Error::New("short file");
      body.append(buf, static_cast<size_t>(n));
      offset += n;
      count -= n;
    }
    return {};
  }
  bool HeaderWritten() const override { return status != 0; }
  // Nothing of a recorded reply has gone out: it can always be taken back.
  bool Reset() override {
    h = server::Headers();
    status = 0;
    body.clear();
    return true;
  }
  void Abort() override { aborted = true; }
};

}  // namespace testing_support
