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

}  // namespace kyrix::crypto
