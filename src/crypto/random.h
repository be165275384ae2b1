// Random sources for key generation.
//
// A RandomSource fills the whole buffer it is given or returns an error (it never returns short
// reads). An empty RandomSource stands for the system's cryptographically secure source
// (OpenSSL's DRBG, seeded by the operating system). Thread safety of a custom source is the
// caller's business; the system source may be used from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "base/error.h"

namespace kyrix::crypto {

using RandomSource = std::function<Error(std::span<uint8_t>)>;

// Fills out from rand, or from the system source when rand is empty. An error of rand is
// returned as it is.
Error ReadRandom(std::span<uint8_t> out, const RandomSource& rand = {});

// Fills out with fresh bytes for secret keys (data keys handed to callers) from OpenSSL's
// private DRBG. Requests up to kSecretBlockMax bytes are served from a per-thread block of DRBG
// output, refilled when it runs short: one DRBG call (with its fork check and key update) costs
// more than the rest of generating a data key. Each byte is handed out once and wiped from the
// block at once; a forked child starts with an empty block, so parent and child never share
// bytes. Thread-safe.
inline constexpr size_t kSecretBlockMax = 256;
Error ReadSecretRandom(std::span<uint8_t> out);

}  // namespace kyrix::crypto
