// Registry token hot paths: minting at the token endpoint and verification on
// every bearer-authenticated request.
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/time.hpp"
#include "token/signer.hpp"

namespace {

// Fixture holds one signing key, its key id and a two-repository access list, so that every
// benchmark signs and verifies with the same inputs.
struct Fixture {
  token::SigningKey key;
  std::string kid;
  std::vector<token::Access> access;
  Fixture() {
    auto k = token::GenerateSigningKey();
    // Key generation failing leaves nothing to measure, so the process stops.
    if (!k) std::abort();
    key = *k;
    kid = *token::keyID(key);
    access = {{"repository", "alice/app", {"pull", "push"}}, {"repository", "bob/lib", {"pull"}}};
  }
};

const Fixture& fixture() {
  // A function-local static is built once, on first use, even with several benchmark threads,
  // which keeps key generation out of every timed loop.
  static Fixture f;
  return f;
}

void BM_Mint(benchmark::State& state) {
  const Fixture& f = fixture();
  // The clock is read once, outside the loop, so each iteration mints with the same time and no
  // clock read is timed.
  base::Time now = base::Now();
  for (auto _ : state) {
    auto m = token::Mint(f.key, f.kid, "lodestow", "registry.example:5000", "alice", "alice", f.access, now);
    if (!m) state.SkipWithError(m.error().message().c_str());
    benchmark::DoNotOptimize(m);
  }
}
// Runs with 1, 2 and 4 threads; UseRealTime reports wall-clock time rather than CPU time per
// thread.
BENCHMARK(BM_Mint)->ThreadRange(1, 4)->UseRealTime();

void BM_Verify(benchmark::State& state) {
  const Fixture& f = fixture();
  base::Time now = base::Now();
  // Only Verify is timed; the token is minted once beforehand at the same `now` that Verify gets.
  auto m = token::Mint(f.key, f.kid, "lodestow", "registry.example:5000", "alice", "alice", f.access, now);
  if (!m) std::abort();
  for (auto _ : state) {
    auto c = token::Verify(m->token, f.key, "lodestow", "registry.example:5000", now);
    if (!c) state.SkipWithError(c.error().message().c_str());
    // Keeps the result observable so the compiler cannot drop the call.
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_Verify)->ThreadRange(1, 4)->UseRealTime();

// The codec alone, without the signature: what a malformed or foreign token costs.
void BM_DecodeSegments(benchmark::State& state) {
  const Fixture& f = fixture();
  auto m = token::Mint(f.key, f.kid, "lodestow", "registry.example:5000", "alice", "alice", f.access, base::Now());
  if (!m) std::abort();
  for (auto _ : state) {
    auto d = token::DecodeSegments(m->token);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DecodeSegments);

}  // namespace

BENCHMARK_MAIN();
