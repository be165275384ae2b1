// UTF-8 validation and repair. Protocol-buffer string fields and JSON text must be valid UTF-8;
// text that comes from outside (request paths, names, file contents) may not be.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kyrix {

// U+FFFD, written in place of each invalid byte.
inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at s[i] and its code point; 0 when invalid (overlong forms,
// surrogates and code points past U+10FFFF are invalid).
size_t DecodeRune(std::string_view s, size_t i, uint32_t& cp) noexcept;

bool IsValidUTF8(std::string_view s) noexcept;

// s with every byte that does not begin a valid sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

}  // namespace kyrix
