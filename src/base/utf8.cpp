/*
 * Decodes single UTF-8 sequences with strict limits on lead bytes and decoded values. IsValidUTF8
 * walks a string with this decoder. ToValidUTF8 uses the same walk to rebuild an invalid string
 * one sequence or byte at a time.
 */
#include "base/utf8.h"

namespace kyrix {

// i must be below s.size(), because the lead byte is read unchecked; cont() checks the bounds for
// continuation bytes.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& cp) noexcept {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  uint8_t c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // Lead bytes 0xC0 and 0xC1 could only encode values below 0x80, so starting at 0xC2 rules out
  // overlong two-byte forms.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    cp = (c & 0x1Fu) << 6 | (b(1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    cp = (c & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
    // E0 80 80 decodes to 0 and is rejected as overlong. ED A0 80 decodes to 0xD800, a surrogate,
    // and is also rejected.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    cp = (c & 0x07u) << 18 | (b(1) & 0x3Fu) << 12 | (b(2) & 0x3Fu) << 6 | (b(3) & 0x3Fu);
    // F4 90 80 80 decodes to 0x110000, past the last code point, and is rejected.
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

bool IsValidUTF8(std::string_view s) noexcept {
  for (size_t i = 0; i < s.size();) {
    // ASCII bytes skip the decoder.
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp;
    size_t n = DecodeRune(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  // Valid input is returned as a copy without the rebuild.
  if (IsValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = DecodeRune(s, i, cp);
    // Only the lead byte is replaced, and decoding resumes at the next byte. So E2 82 followed by
    // ASCII gives two replacement characters, because 0x82 is then no valid lead byte.
    if (n == 0) {
      out.append(kReplacementChar);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace kyrix
