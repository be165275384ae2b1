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

// Requests up to kBlockMax bytes of the two functions below are served from a per-thread block
// of DRBG output, refilled when it runs short: one DRBG call (with its fork check and key
// update) costs more than the rest of a short encryption or of generating a data key. Each byte
// is handed out once; a forked child starts with empty blocks, so parent and child never share
// bytes. Larger requests go to the DRBG directly. Thread-safe.
inline constexpr size_t kBlockMax = 256;

// Fresh bytes for secret keys (data keys handed to callers), from OpenSSL's private DRBG. Bytes
// are wiped from the block as they are handed out.
Error ReadSecretRandom(std::span<uint8_t> out);

// Fresh bytes that only have to be unpredictable and unique, and may become public (a message's
// derivation value and nonce), from OpenSSL's public DRBG.
Error ReadPublicRandom(std::span<uint8_t> out);

}  // namespace kyrix::crypto
