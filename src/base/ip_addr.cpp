/*
 * Parses address text with inet_pton, trying IPv4 before IPv6, and formats addresses with
 * inet_ntop. Unmap turns an IPv4-mapped IPv6 address into its four-byte IPv4 form.
 */
#include "base/ip_addr.h"

#include <arpa/inet.h>

#include <cstring>

namespace kyrix {

Result<IPAddr> ParseIP(std::string_view text) {
  IPAddr a;
  // inet_pton needs a terminated string; longer texts are no address anyway.
  char buf[INET6_ADDRSTRLEN + 1];
  // Empty text, and text of sizeof(buf) bytes or more, skip parsing and fall through to the error.
  if (!text.empty() && text.size() < sizeof(buf)) {
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = 0;
    if (inet_pton(AF_INET, buf, a.bytes_.data()) == 1) {
      a.family_ = 4;
      return a;
    }
    if (inet_pton(AF_INET6, buf, a.bytes_.data()) == 1) {
      a.family_ = 6;
      return a;
    }
  }
  return Fail(Errorf("invalid IP address '{}'", text));
}

IPAddr IPAddr::Unmap() const noexcept {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (family_ != 6 || std::memcmp(bytes_.data(), kMapped, sizeof(kMapped)) != 0) return *this;
  IPAddr v4;
  v4.family_ = 4;
  std::memcpy(v4.bytes_.data(), bytes_.data() + 12, 4);
  return v4;
}

std::string IPAddr::String() const {
  // An invalid address, or a failing inet_ntop, gives the empty string.
  if (!Valid()) return {};
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(Is4() ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof(buf))) return {};
  return buf;
}

}  // namespace kyrix
