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

void BM_CheckPasswordMatch(benchmark::State& state) {
  store::Store* s = fixture().get();
  if (s == nullptr) {
    state.SkipWithError("could not set up the data directory");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(s->CheckPassword("bench", "correct horse battery staple"));
  }
}
BENCHMARK(BM_CheckPasswordMatch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CheckPasswordMismatch(benchmark::State& state) {
  store::Store* s = fixture().get();
  if (s == nullptr) {
    state.SkipWithError("could not set up the data directory");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(s->CheckPassword("bench", "wrong password"));
  }
}
BENCHMARK(BM_CheckPasswordMismatch)->Unit(benchmark::kMillisecond)->UseRealTime();

// Requests for owners without a record never reach bcrypt.
void BM_CheckPasswordUnknownOwner(benchmark::State& state) {
  store::Store* s = fixture().get();
  if (s == nullptr) {
    state.SkipWithError("could not set up the data directory");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(s->CheckPassword("nobody", "whatever"));
  }
}
BENCHMARK(BM_CheckPasswordUnknownOwner)->Unit(benchmark::kMicrosecond);

// Several request threads checking at once, as concurrent connections do.
void BM_CheckPasswordParallel(benchmark::State& state) {
  store::Store* s = fixture().get();
  if (s == nullptr) {
    state.SkipWithError("could not set up the data directory");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(s->CheckPassword("bench", "correct horse battery staple"));
  }
}
BENCHMARK(BM_CheckPasswordParallel)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(4);

}  // namespace

BENCHMARK_MAIN();
