// Key derivation: a counter-mode construction over HMAC.
//
// block_i = HMAC(key, LE32(i) || label || 0x00 || context || LE32(length)), i = 1..n, and the
// output is the blocks concatenated and cut to length bytes. Both integers are little-endian
// and the length is counted in bytes, so this is not byte-compatible with published
// counter-mode KDFs; stored data depends on exactly this form. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <span>

#include "base/secure_bytes.h"
#include "crypto/key_type.h"

namespace kyrix::crypto {

// Returns length bytes derived from key (empty for length 0, without any HMAC computation).
// An unknown hash is a programming error and aborts.
SecureBytes DeriveKey(Hash hash, std::span<const uint8_t> key, uint32_t length,
                      std::span<const uint8_t> label, std::span<const uint8_t> context);

}  // namespace kyrix::crypto
