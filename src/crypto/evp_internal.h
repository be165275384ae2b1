// Internal to the crypto module: shared OpenSSL objects and HMAC-SHA-256.
//
// The EVP algorithm objects are fetched once per process and shared read-only by all threads.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include <openssl/evp.h>

namespace kyrix::crypto::internal {

inline constexpr size_t kSHA256Size = 32;

// AES-256-GCM, fetched once.
const EVP_CIPHER* AES256GCM();

// out = HMAC-SHA-256(key, parts[0] || parts[1] || ...). Returns false only when OpenSSL fails.
bool HMACSHA256(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts,
                std::span<uint8_t, kSHA256Size> out);

// Programming errors: prints msg to stderr and aborts.
[[noreturn]] void Panic(std::string_view msg);

}  // namespace kyrix::crypto::internal
