// Encryption and decryption under one key version: the cryptographic work of KEY:ENCRYPT,
// KEY:DECRYPT and KEY:GENERATE, in the allocating and the in-place forms.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "crypto/random.h"
#include "crypto/secret_key.h"

namespace kyrix::crypto {
namespace {

// Each benchmark draws its own AES-256 key. Failure aborts, because nothing can be measured
// without a key.
SecretKey benchKey() {
  auto k = GenerateSecretKey(SecretKeyType::AES256);
  if (!k) std::abort();
  return *k;
}

// Fills n bytes through ReadRandom, whose error is truthy on failure.
std::vector<uint8_t> randomBytes(size_t n) {
  std::vector<uint8_t> b(n);
  if (ReadRandom(b)) std::abort();
  return b;
}

// The associated data passed to Decrypt is the same as the one used to seal, so opening succeeds.
const std::vector<uint8_t> kAD = {'b', 'e', 'n', 'c', 'h'};

void BM_Encrypt(benchmark::State& state) {
  const SecretKey key = benchKey();
  const auto plaintext = randomBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // The allocating form returns a new buffer on every call, so allocation is part of what is
    // timed.
    auto c = key.Encrypt(std::span<const uint8_t>(plaintext), kAD);
    benchmark::DoNotOptimize(c);
  }
  // Only plaintext bytes are counted, not the sealed overhead, so throughput is comparable across
  // the two sizes.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Encrypt)->Arg(64)->Arg(4096);

// The server's form: the plaintext is copied into the response buffer and sealed there.
void BM_EncryptInPlace(benchmark::State& state) {
  const SecretKey key = benchKey();
  const size_t n = static_cast<size_t>(state.range(0));
  const auto plaintext = randomBytes(n);
  // The buffer has room for the plaintext plus SecretKey::kOverhead, the extra bytes that sealing
  // in place writes.
  std::vector<uint8_t> buf(n + SecretKey::kOverhead);
  for (auto _ : state) {
    // The previous iteration sealed over the plaintext, so it is restored each time. The copy is
    // timed as part of the server's form.
    std::memcpy(buf.data(), plaintext.data(), n);
    if (key.EncryptInPlace(buf, kAD)) state.SkipWithError("encrypt failed");
    // Forces the writes into buf to count as observable, since the in-place call returns only an
    // error.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncryptInPlace)->Arg(64)->Arg(4096);

void BM_Decrypt(benchmark::State& state) {
  const SecretKey key = benchKey();
  const auto plaintext = randomBytes(static_cast<size_t>(state.range(0)));
  // The ciphertext is made once, so the loop times only opening.
  const auto sealed = key.Encrypt(std::span<const uint8_t>(plaintext), kAD);
  if (!sealed) std::abort();
  for (auto _ : state) {
    auto p = key.Decrypt(std::span<const uint8_t>(*sealed), kAD);
    if (!p) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Decrypt)->Arg(64)->Arg(4096);

void BM_DecryptInPlace(benchmark::State& state) {
  const SecretKey key = benchKey();
  const auto plaintext = randomBytes(static_cast<size_t>(state.range(0)));
  const auto sealed = key.Encrypt(std::span<const uint8_t>(plaintext), kAD);
  if (!sealed) std::abort();
  // Decrypting in place overwrites the sealed bytes, so buf is refilled from sealed each iteration
  // before the call.
  std::vector<uint8_t> buf(sealed->size());
  for (auto _ : state) {
    std::memcpy(buf.data(), sealed->data(), buf.size());
    // n is the result of the in-place call, which is falsy on failure.
    auto n = key.DecryptInPlace(buf, kAD);
    if (!n) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecryptInPlace)->Arg(64)->Arg(4096);

}  // namespace
}  // namespace kyrix::crypto

BENCHMARK_MAIN();
