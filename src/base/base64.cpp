/*
 * Encodes and decodes base64 with a chosen alphabet and optional padding. Each alphabet is turned
 * at compile time into a 256-entry reverse table, where -1 marks every byte outside the alphabet,
 * '=' included. Encode emits four characters per three bytes and handles a one- or two-byte tail
 * on its own. Decode checks length and padding first, then feeds six bits per character into an
 * accumulator and reports the offset of the first bad input.
 */
#include "base/base64.h"

#include <array>

namespace kyrix::base64 {

namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> reverse(std::string_view alphabet) {
  std::array<int8_t, 256> r{};
  for (auto& v : r) v = -1;
  for (size_t i = 0; i < alphabet.size(); ++i) r[static_cast<uint8_t>(alphabet[i])] = int8_t(i);
  return r;
}
constexpr auto kStdRev = reverse(kStd);
constexpr auto kURLRev = reverse(kURL);

Error corrupt(size_t offset) {
  return Errorf("illegal base64 data at input byte {}", offset);
}

}  // namespace

std::string Encode(std::span<const uint8_t> data, Alphabet a, bool pad) {
  std::string_view chars = a == Alphabet::Std ? kStd : kURL;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Each 3-byte group becomes one 24-bit value split into four 6-bit indices; "Man" (0x4D616E)
  // gives "TWFu".
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    out.push_back(chars[(v >> 6) & 63]);
    out.push_back(chars[v & 63]);
  }
  // A 1-byte tail yields 2 characters and a 2-byte tail 3; the low bits shifted in are zero.
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(data[i]) << 16;
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    out.push_back(chars[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

Result<std::vector<uint8_t>> Decode(std::string_view text, Alphabet a, bool pad) {
  const auto& rev = a == Alphabet::Std ? kStdRev : kURLRev;
  size_t n = text.size();
  size_t padding = 0;
  if (pad) {
    // Padded text must be a multiple of four long; the error points at the start of the incomplete
    // last group, so length 6 reports offset 4.
    if (n % 4 != 0) return Fail(corrupt(n - n % 4));
    while (padding < 2 && n > 0 && text[n - 1 - padding] == '=') ++padding;
  } else if (n % 4 == 1) {
    // Unpadded, a lone final character carries only 6 bits, never a whole byte.
    return Fail(corrupt(n - 1));
  }
  size_t data_len = n - padding;
  std::vector<uint8_t> out;
  out.reserve(data_len * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  // Only the low bits of acc matter; a byte is emitted whenever 8 bits are available, and bits
  // counts the ones left over.
  for (size_t i = 0; i < data_len; ++i) {
    int8_t v = rev[static_cast<uint8_t>(text[i])];
    if (v < 0) return Fail(corrupt(i));
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t((acc >> bits) & 0xff));
    }
  }
  // Left-over bits must be zero, so every text has one canonical decoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Fail(corrupt(data_len - 1));
  // Kept characters and padding must fill the last group: "QQ==" (2+2) and "QQQ=" (3+1) pass.
  if (pad && padding > 0 && data_len % 4 + padding != 4) return Fail(corrupt(data_len));
  return out;
}

}  // namespace kyrix::base64
