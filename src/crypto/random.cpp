#include "crypto/random.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

namespace kyrix::crypto {

namespace {

// Fills out from one of OpenSSL's DRBGs (RAND_bytes or RAND_priv_bytes, which take int counts).
Error fromDRBG(std::span<uint8_t> out, int (*drbg)(unsigned char*, int)) {
  while (!out.empty()) {
    size_t n = std::min<size_t>(out.size(), INT_MAX);
    if (drbg(out.data(), static_cast<int>(n)) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
      ERR_clear_error();
      return Errorf("crypto: failed to read random bytes: {}", buf);
    }
    out = out.subspan(n);
  }
  return {};
}

// A per-thread block of DRBG output that small requests are served from. Bytes are handed out
// once; a forked child starts with empty blocks (see emptyBlocks), so parent and child never
// share bytes.
struct drbgBlock {
  std::array<uint8_t, 4096> bytes;
  size_t used = bytes.size();
  ~drbgBlock() { Empty(); }
  void Empty() {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    used = bytes.size();
  }
};
thread_local drbgBlock tlPublic;  // RAND_bytes: values that may become public
thread_local drbgBlock tlSecret;  // RAND_priv_bytes: secrets, wiped as they are handed out

// Runs in the child after fork, on the thread that forked (the only one the child has).
void emptyBlocks() {
  tlPublic.Empty();
  tlSecret.Empty();
}

Error fromBlock(drbgBlock& b, std::span<uint8_t> out, int (*drbg)(unsigned char*, int), bool wipe) {
  static std::once_flag atfork;
  std::call_once(atfork, [] { ::pthread_atfork(nullptr, nullptr, emptyBlocks); });
  if (b.bytes.size() - b.used < out.size()) {
    b.Empty();
    if (Error err = fromDRBG(b.bytes, drbg)) return err;
    b.used = 0;
  }
  uint8_t* from = b.bytes.data() + b.used;
  std::memcpy(out.data(), from, out.size());
  if (wipe) OPENSSL_cleanse(from, out.size());
  b.used += out.size();
  return {};
}

}  // namespace

Error ReadSecretRandom(std::span<uint8_t> out) {
  if (out.size() > kBlockMax) return fromDRBG(out, RAND_priv_bytes);
  return fromBlock(tlSecret, out, RAND_priv_bytes, true);
}

Error ReadPublicRandom(std::span<uint8_t> out) {
  if (out.size() > kBlockMax) return fromDRBG(out, RAND_bytes);
  return fromBlock(tlPublic, out, RAND_bytes, false);
}

Error ReadRandom(std::span<uint8_t> out, const RandomSource& rand) {
  if (rand) return rand(out);
  return fromDRBG(out, RAND_bytes);
}

}  // namespace kyrix::crypto
