// Throughput of the crypto modules: values sealed and opened per second, and
// Paillier at its default key size.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/crypto/cipher_policy.hpp"
#include "core/crypto/deterministic.hpp"
#include "core/crypto/envelope.hpp"
#include "core/crypto/format_cipher.hpp"
#include "core/crypto/homomorphic.hpp"
#include "core/crypto/key_locker.hpp"
#include "core/crypto/share_splitter.hpp"
#include "vt/crypto/ff3_1.hpp"

namespace {

using namespace vt::crypto;

const ClientKeyLocker& keys() {
  static const ClientKeyLocker k = ClientKeyLocker::from_master("benchmark master secret");
  return k;
}

std::vector<std::string> sample_values(std::size_t len) {
  std::vector<std::string> v;
  for (int i = 0; i < 256; ++i) {
    std::string s = std::to_string(1000003ULL * static_cast<unsigned long long>(i) + 77);
    while (s.size() < len) s += s;
    v.push_back(s.substr(0, len));
  }
  return v;
}

void BM_DeterministicSealOpen(benchmark::State& state) {
  const DeterministicCipher det(keys().siv_key());
  const auto values = sample_values(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string token = det.encrypt(values[i++ & 255]);
    benchmark::DoNotOptimize(det.decrypt(token));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("values/s = seal + open");
}
BENCHMARK(BM_DeterministicSealOpen)->Arg(16)->Arg(256);

// The redactor's cost per short value: one seal by the cipher policy, for the
// kinds whose techniques the default policy picks.
void BM_PolicySeal(benchmark::State& state) {
  static const CipherPolicy policy(std::make_shared<const ClientKeyLocker>(keys()));
  const auto technique = static_cast<vt::privacy::Technique>(state.range(0));
  const auto values = sample_values(16);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(policy.seal_with(values[i++ & 255], technique));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PolicySeal)
    ->Arg(static_cast<int>(vt::privacy::Technique::Deterministic))
    ->Arg(static_cast<int>(vt::privacy::Technique::FormatCipher))
    ->Arg(static_cast<int>(vt::privacy::Technique::Envelope));

void BM_Ff3Encrypt(benchmark::State& state) {
  const Ff3Cipher ff3(keys().format_cipher_key(), keys().format_cipher_tweak());
  const auto values = sample_values(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ff3.encrypt(values[i++ & 255]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ff3Encrypt)->Arg(6)->Arg(16)->Arg(56);

void BM_Ff3Decrypt(benchmark::State& state) {
  const Ff3Cipher ff3(keys().format_cipher_key(), keys().format_cipher_tweak());
  auto values = sample_values(static_cast<std::size_t>(state.range(0)));
  for (auto& v : values) v = ff3.encrypt(v);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ff3.decrypt(values[i++ & 255]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ff3Decrypt)->Arg(16);

void BM_FormatCipherSealOpen(benchmark::State& state) {
  const FormatCipher fc(keys().format_cipher_key(), keys().format_cipher_tweak(),
                        std::make_shared<DeterministicCipher>(keys().siv_key()));
  const auto values = sample_values(16);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(fc.decrypt(fc.encrypt(values[i++ & 255])));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatCipherSealOpen);

void BM_ShamirSplitCombine(benchmark::State& state) {
  const std::string secret(static_cast<std::size_t>(state.range(0)), 's');
  for (auto _ : state) {
    const auto shares = share_splitter::split(secret, 3, 2);
    benchmark::DoNotOptimize(share_splitter::combine({shares[0], shares[1]}));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ShamirSplitCombine)->Arg(32);

const std::pair<PaillierPublicKey, PaillierPrivateKey>& paillier_keys() {
  static const auto kp = homomorphic::generate_keypair();  // default size
  return kp;
}

void BM_PaillierEncrypt(benchmark::State& state) {
  const auto& [pub, priv] = paillier_keys();
  const BigInt m = BigInt::from_dec("123456789012345");
  for (auto _ : state) benchmark::DoNotOptimize(homomorphic::encrypt(pub, m));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(pub.n.num_bits()) + "-bit n");
}
BENCHMARK(BM_PaillierEncrypt)->Unit(benchmark::kMillisecond);

void BM_PaillierDecrypt(benchmark::State& state) {
  const auto& [pub, priv] = paillier_keys();
  const BigInt c = homomorphic::encrypt(pub, BigInt::from_dec("123456789012345"));
  for (auto _ : state) benchmark::DoNotOptimize(homomorphic::decrypt(priv, c));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(pub.n.num_bits()) + "-bit n");
}
BENCHMARK(BM_PaillierDecrypt)->Unit(benchmark::kMillisecond);

void BM_PaillierKeygen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(homomorphic::generate_keypair());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PaillierKeygen)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
