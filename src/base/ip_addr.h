// IP addresses as values: parsing of the text forms, canonical text and comparison.
//
// An IPAddr is an IPv4 or IPv6 address (no zone); the default value is "no address". Plain
// value type; thread-safe as far as values are.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kyrix {

class IPAddr {
 public:
  IPAddr() = default;

  bool Valid() const noexcept { return family_ != 0; }
  bool Is4() const noexcept { return family_ == 4; }
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address; others unchanged.
  IPAddr Unmap() const noexcept;
  // Dotted decimal for IPv4, RFC 5952 form for IPv6; "" for no address.
  std::string String() const;

  bool operator==(const IPAddr&) const = default;

 private:
  friend Result<IPAddr> ParseIP(std::string_view text);
  std::array<uint8_t, 16> bytes_{};  // IPv4 in the first 4 bytes
  uint8_t family_ = 0;               // 0, 4 or 6
};

// Parses "a.b.c.d" or an IPv6 text form; anything else fails with "invalid IP address '<text>'".
Result<IPAddr> ParseIP(std::string_view text);

}  // namespace kyrix
