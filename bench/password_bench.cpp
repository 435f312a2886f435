// Cost of one Basic-authenticated request's password check: read the owner
// record and run one bcrypt comparison at cost 10. Runs in a temporary data
// directory that is removed afterwards.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "store/store.hpp"

namespace {

class PasswordFixture {
 public:
  PasswordFixture() {
    char tmpl[] = "/tmp/lodestow-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    auto s = store::New(dir_);
    if (!s) return;
    store_ = *s;
    if (!store_->CreateOwner("bench", "correct horse battery staple", std::nullopt)) store_.reset();
  }
  ~PasswordFixture() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  store::Store* get() { return store_.get(); }

 private:
  std::string dir_;
  std::shared_ptr<store::Store> store_;
};

PasswordFixture& fixture() {
  static PasswordFixture f;
  return f;
}

// One CheckPassword per iteration for the given owner and password.
void checkPassword(benchmark::State& state, const char* owner, const char* password) {
  store::Store* s = fixture().get();
  if (s == nullptr) {
    state.SkipWithError("could not set up the data directory");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(s->CheckPassword(owner, password));
}

BENCHMARK_CAPTURE(checkPassword, Match, "bench", "correct horse battery staple")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(checkPassword, Mismatch, "bench", "wrong password")->Unit(benchmark::kMillisecond)->UseRealTime();
// Requests for owners without a record never reach bcrypt.
BENCHMARK_CAPTURE(checkPassword, UnknownOwner, "nobody", "whatever")->Unit(benchmark::kMicrosecond);
// Several request threads checking at once, as concurrent connections do.
BENCHMARK_CAPTURE(checkPassword, Parallel, "bench", "correct horse battery staple")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Threads(4);

}  // namespace

BENCHMARK_MAIN();
