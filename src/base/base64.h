// Base64 (RFC 4648) in the standard and URL-safe alphabets, with and without padding.
// Decoding is strict: characters outside the alphabet, wrong padding and non-canonical trailing
// bits are errors.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kyrix::base64 {

enum class Alphabet { Std, URL };

std::string Encode(std::span<const uint8_t> data, Alphabet a = Alphabet::Std, bool pad = true);
Result<std::vector<uint8_t>> Decode(std::string_view text, Alphabet a = Alphabet::Std,
                                    bool pad = true);

inline std::string EncodeURL(std::span<const uint8_t> data) {
  return Encode(data, Alphabet::URL, false);
}
inline Result<std::vector<uint8_t>> DecodeURL(std::string_view text) {
  return Decode(text, Alphabet::URL, false);
}

}  // namespace kyrix::base64
