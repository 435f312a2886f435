// Fault injection for the flush calls of base/fs (base::SetFlushCalls): for
// its lifetime a FlushFaults counts every flush and makes the ones its rule
// selects fail with an errno instead of reaching the disk, as a disk whose
// writeback fails would. One at a time.
// Header-only: it uses base, which the support library does not link.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/fs.hpp"

namespace testing_support {

class FlushFaults {
 public:
  enum Kind : unsigned { kData = 1, kDir = 2, kRange = 4, kAny = 7 };
  struct Rule {
    unsigned kinds = kAny;
    std::string pathPart;  // the flushed path contains this ("" matches every path)
    int nth = 1;           // the nth matching flush is the first to fail
    int times = 1;         // how many matching flushes fail from there on
    int errnum = EIO;
  };

  FlushFaults() : FlushFaults(Rule{0, "", 1, 0, 0}) {}  // counts, fails nothing
  explicit FlushFaults(Rule rule);
  ~FlushFaults();
  FlushFaults(const FlushFaults&) = delete;
  FlushFaults& operator=(const FlushFaults&) = delete;

  // Flushes of these kinds made so far (failed ones included).
  int calls(unsigned kinds) const;
  // Flushes that failed by the rule.
  int failed() const;
  // Called at the start of each directory flush, before it decides; gets the
  // 1-based number of that directory flush.
  void onDirFlush(std::function<void(int)> fn);

 private:
  static int dataSync(int fd, const std::string& path);
  static int dirSync(int fd, const std::string& path);
  static int rangeSync(int fd, const std::string& path, int64_t off, int64_t len, unsigned flags);
  // 0 to go on with the real call, else the errno to fail with.
  int decide(Kind kind, const std::string& path);

  Rule rule_;
  mutable std::mutex mu_;
  int calls_[3] = {0, 0, 0};
  int matched_ = 0, failed_ = 0;
  std::function<void(int)> onDir_;
  base::FlushCalls calls_table_{};
  const base::FlushCalls* previous_ = nullptr;
  static inline std::atomic<FlushFaults*> active_{nullptr};
};

inline FlushFaults::FlushFaults(Rule rule) : rule_(std::move(rule)) {
  calls_table_ = base::FlushCalls{dataSync, dirSync, rangeSync};
  active_.store(this);
  previous_ = base::SetFlushCalls(&calls_table_);
}

inline FlushFaults::~FlushFaults() {
  base::SetFlushCalls(previous_);
  active_.store(nullptr);
}

inline int FlushFaults::calls(unsigned kinds) const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (int i = 0; i < 3; ++i) {
    if (kinds & (1u << i)) n += calls_[i];
  }
  return n;
}

inline int FlushFaults::failed() const {
  std::lock_guard lk(mu_);
  return failed_;
}

inline void FlushFaults::onDirFlush(std::function<void(int)> fn) {
  std::lock_guard lk(mu_);
  onDir_ = std::move(fn);
}

inline int FlushFaults::decide(Kind kind, const std::string& path) {
  std::function<void(int)> hook;
  int number = 0;
  {
    std::lock_guard lk(mu_);
    int idx = kind == kData ? 0 : kind == kDir ? 1 : 2;
    number = ++calls_[idx];
    if (kind == kDir) hook = onDir_;
  }
  if (hook) hook(number);
  std::lock_guard lk(mu_);
  if (!(rule_.kinds & kind) || path.find(rule_.pathPart) == std::string::npos) return 0;
  ++matched_;
  if (matched_ < rule_.nth || matched_ >= rule_.nth + rule_.times) return 0;
  ++failed_;
  return rule_.errnum;
}

inline int FlushFaults::dataSync(int fd, const std::string& path) {
  if (int e = active_.load()->decide(kData, path)) return e;
  return base::RealFlushCalls().dataSync(fd, path);
}

inline int FlushFaults::dirSync(int fd, const std::string& path) {
  if (int e = active_.load()->decide(kDir, path)) return e;
  return base::RealFlushCalls().dirSync(fd, path);
}

inline int FlushFaults::rangeSync(int fd, const std::string& path, int64_t off, int64_t len, unsigned flags) {
  if (int e = active_.load()->decide(kRange, path)) return e;
  return base::RealFlushCalls().rangeSync(fd, path, off, len, flags);
}


}  // namespace testing_support
