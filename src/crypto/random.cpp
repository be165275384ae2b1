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

struct secretBlock {
  std::array<uint8_t, 4096> bytes;
  size_t used = bytes.size();
  ~secretBlock() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};
thread_local secretBlock tlSecret;

// Runs in the child after fork, on the thread that forked (the only one the child has).
void emptySecretBlock() {
  OPENSSL_cleanse(tlSecret.bytes.data(), tlSecret.bytes.size());
  tlSecret.used = tlSecret.bytes.size();
}

}  // namespace

Error ReadSecretRandom(std::span<uint8_t> out) {
  if (out.size() > kSecretBlockMax) return fromDRBG(out, RAND_priv_bytes);
  static std::once_flag atfork;
  std::call_once(atfork, [] { ::pthread_atfork(nullptr, nullptr, emptySecretBlock); });
  secretBlock& b = tlSecret;
  if (b.bytes.size() - b.used < out.size()) {
    OPENSSL_cleanse(b.bytes.data() + b.used, b.bytes.size() - b.used);
    b.used = b.bytes.size();
    if (Error err = fromDRBG(b.bytes, RAND_priv_bytes)) return err;
    b.used = 0;
  }
  uint8_t* from = b.bytes.data() + b.used;
  std::memcpy(out.data(), from, out.size());
  OPENSSL_cleanse(from, out.size());
  b.used += out.size();
  return {};
}

Error ReadRandom(std::span<uint8_t> out, const RandomSource& rand) {
  if (rand) return rand(out);
  return fromDRBG(out, RAND_bytes);
}

}  // namespace kyrix::crypto
