// File and content helpers for tests that work on a real directory: digests
// computed independently of the code under test, deterministic payloads,
// snapshots of a tree, modes and times.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <map>
#include <string>
#include <string_view>

namespace testing_support {

// "sha256:" and the lowercase hex SHA-256 of `data`.
std::string Sha256Of(std::string_view data);

// `n` deterministic bytes that differ from seed to seed.
std::string Pattern(size_t n, unsigned seed);

// The manifest digest that the OCI image layout at `dir` names for `tag` in
// its index ("" if none, or no readable index).
std::string LayoutManifest(const std::string& dir, const std::string& tag);

// Adds `content` at the end of the file (created when missing).
void AppendFile(const std::string& path, const std::string& content);

// The permission bits of the entry itself (not a link's target); ~0u when it
// does not exist.
unsigned ModeOf(const std::string& path);

// Sets the access and modification times of the entry itself to `secondsAgo`
// before now (fails the test when it can't).
void Backdate(const std::string& path, time_t secondsAgo);

// Every entry below `root` (links not followed), by absolute path, with its
// type and bits, size and modification time: two equal snapshots mean nothing
// was created, removed or written.
std::map<std::string, std::string> StatSnapshot(const std::string& root);

// Sets the process umask for one scope.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m);
  ~UmaskGuard();
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t old_;
};

// For its lifetime, lets the process open exactly `more` descriptors beyond
// those it has open now (the soft RLIMIT_NOFILE is lowered to the number
// after the `more`-th free one), so that the next open after those fails
// with EMFILE, as when a busy server has run out. The limit is restored
// when it goes. Single-threaded tests only.
class FdBudget {
 public:
  explicit FdBudget(int more);
  ~FdBudget();
  FdBudget(const FdBudget&) = delete;
  FdBudget& operator=(const FdBudget&) = delete;

 private:
  unsigned long old_ = 0;
};

}  // namespace testing_support
