#include "crypto/random.h"

#include <algorithm>
#include <climits>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace kyrix::crypto {

Error ReadRandom(std::span<uint8_t> out, const RandomSource& rand) {
  if (rand) return rand(out);
  // RAND_bytes takes an int count.
  while (!out.empty()) {
    size_t n = std::min<size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
      ERR_clear_error();
      return Errorf("crypto: failed to read random bytes: {}", buf);
    }
    out = out.subspan(n);
  }
  return {};
}

}  // namespace kyrix::crypto
