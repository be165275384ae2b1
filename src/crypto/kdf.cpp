/*
 * Computes the counter-mode derivation of kdf.h. Each 32-byte block is one HMAC-SHA-256 over the
 * counter, label, a zero byte, the context and the length, and blocks are appended until length
 * bytes are collected.
 */
#include "crypto/kdf.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "crypto/evp_internal.h"

namespace kyrix::crypto {

namespace {

// Low byte first, whatever the host's byte order.
std::array<uint8_t, 4> le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

}  // namespace

SecureBytes DeriveKey(Hash hash, std::span<const uint8_t> key, uint32_t length,
                      std::span<const uint8_t> label, std::span<const uint8_t> context) {
  if (hash != Hash::SHA256) {
    internal::Panic(fmt::format("crypto: unknown hash function '{}'", static_cast<uint32_t>(hash)));
  }
  SecureBytes out;
  if (length == 0) return out;
  out.reserve(length);
  constexpr size_t h = internal::kSHA256Size;
  // The block count is rounded up in 64 bits so the sum cannot overflow; length 40 gives 2 blocks.
  const uint64_t blocks = (uint64_t{length} + h - 1) / h;
  const auto l = le32(length);
  const uint8_t zero = 0;
  std::array<uint8_t, h> block;
  for (uint64_t i = 1; i <= blocks; ++i) {
    const auto counter = le32(static_cast<uint32_t>(i));
    if (!internal::HMACSHA256(key, {counter, label, {&zero, 1}, context, l}, block)) {
      internal::Panic("crypto: HMAC-SHA-256 failed");
    }
    // Only the last block is cut; for length 40 it takes 40 - 32 = 8 bytes.
    size_t take = std::min<size_t>(h, length - out.size());
    out.insert(out.end(), block.begin(), block.begin() + take);
  }
  OPENSSL_cleanse(block.data(), block.size());
  return out;
}

}  // namespace kyrix::crypto
