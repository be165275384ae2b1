/*
 * Splits and joins host/port text and takes apart https URLs. SplitHostPort accepts a bracketed
 * IPv6 host, or a host with no colon, always followed by a port that parsePort checks.
 * FormatEndpoint is its inverse, and ParseURL uses SplitHostPort for an authority that carries a
 * port.
 */
#include "net/address.h"

#include <charconv>

namespace kyrix::net {
namespace {

// from_chars stops at the first non-digit, so "80x" fails the end check and "-1" and "" fail
// outright; 65536 parses but is out of range.
Result<uint16_t> parsePort(std::string_view text, std::string_view whole) {
  unsigned v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size() || v > 65535) {
    return Fail(Errorf("address {}: invalid port", whole));
  }
  return static_cast<uint16_t>(v);
}

}  // namespace

Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view hp) {
  std::string_view host, port;
  if (hp.starts_with('[')) {
    size_t end = hp.find(']');
    if (end == std::string_view::npos || end + 1 >= hp.size() || hp[end + 1] != ':') {
      return Fail(Errorf("address {}: missing port in address", hp));
    }
    host = hp.substr(1, end - 1);
    port = hp.substr(end + 2);
  } else {
    // The last colon separates the port. A host with another colon is an unbracketed IPv6 address
    // and is refused, while ":80" gives an empty host.
    size_t colon = hp.rfind(':');
    if (colon == std::string_view::npos)
      return Fail(Errorf("address {}: missing port in address", hp));
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return Fail(Errorf("address {}: too many colons in address", hp));
    }
    port = hp.substr(colon + 1);
  }
  auto p = parsePort(port, hp);
  if (!p) return Fail(p.error());
  return std::pair<std::string, uint16_t>(std::string(host), *p);
}

std::string FormatEndpoint(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<URL> ParseURL(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return Fail(Errorf("https: unsupported URL '{}'", url));
  std::string_view rest = url.substr(kScheme.size());
  size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  URL out;
  if (slash == std::string_view::npos) {
    out.Target = "/";
  } else {
    out.Target = rest.substr(slash);
    if (out.Target.front() == '?') out.Target.insert(out.Target.begin(), '/');
  }
  if (authority.find('@') != std::string_view::npos) {
    return Fail(Errorf("https: unsupported URL '{}'", url));
  }
  bool bracketed = authority.starts_with('[');
  size_t colon = authority.rfind(':');
  // A colon ends the host only outside brackets: for "[::1]:8443" the colon follows ']' and
  // SplitHostPort runs; for "[::1]" it lies inside and the port stays 443.
  if (colon != std::string_view::npos && (!bracketed || authority[colon - 1] == ']')) {
    auto hp = SplitHostPort(authority);
    if (!hp) return Fail(hp.error());
    out.Host = hp->first;
    out.Port = hp->second;
  } else {
    out.Host = bracketed ? authority.substr(1, authority.size() - 2) : authority;
  }
  if (out.Host.empty()) return Fail(Errorf("https: URL '{}' has no host", url));
  return out;
}

}  // namespace kyrix::net
