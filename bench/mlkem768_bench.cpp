// ML-KEM-768 throughput: operations per second for keygen, encaps, decaps.
#include <benchmark/benchmark.h>

#include "vt/crypto/mlkem768.hpp"

namespace mlkem = vt::crypto::mlkem768;

// A complete key pair per iteration. DoNotOptimize keeps the compiler from discarding the unused
// result, and kIsRate divides the iteration count by the measured time to give operations per
// second.
static void BM_MlKem768KeyGen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mlkem::keygen());
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MlKem768KeyGen);

static void BM_MlKem768Encaps(benchmark::State& state) {
  // The key pair is made before the loop, so key generation is not part of the encapsulation
  // figure.
  const auto kp = mlkem::keygen();
  for (auto _ : state) benchmark::DoNotOptimize(mlkem::encaps(kp.ek));
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MlKem768Encaps);

static void BM_MlKem768Decaps(benchmark::State& state) {
  const auto kp = mlkem::keygen();
  // One matching ciphertext is reused, so each iteration takes the accepting path.
  const auto enc = mlkem::encaps(kp.ek);
  for (auto _ : state) benchmark::DoNotOptimize(mlkem::decaps(kp.dk, enc.ciphertext));
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MlKem768Decaps);

// Decapsulating a tampered ciphertext takes the rejection path.
static void BM_MlKem768DecapsReject(benchmark::State& state) {
  const auto kp = mlkem::keygen();
  auto c = mlkem::encaps(kp.ek).ciphertext;
  // Flipping one bit keeps the length intact, so the input is still well formed. ML-KEM rejects
  // implicitly, by deriving a different secret, which makes this comparable with the accepting
  // case.
  c[0] = static_cast<char>(c[0] ^ 1);
  for (auto _ : state) benchmark::DoNotOptimize(mlkem::decaps(kp.dk, c));
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MlKem768DecapsReject);

BENCHMARK_MAIN();
