// HTTPS proxy selection from the environment (HTTPS_PROXY / https_proxy and NO_PROXY /
// no_proxy), the convention of curl and most HTTP clients:
// - the proxy is "[http://][user:password@]host[:port]" (port 80 by default for http);
// - requests to "localhost" and loopback addresses never use the proxy;
// - NO_PROXY is a comma- or space-separated list: "*" disables the proxy; "host" matches the
//   host and its subdomains; ".host" and "*.host" match subdomains only; an IP address or a
//   CIDR range matches addresses; each entry may carry ":port" to match that port only.
// Values are immutable once built; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kyrix::net {

// Where a connection goes first when it uses a proxy.
struct ProxyTarget {
  std::string Host;
  uint16_t Port = 0;
  std::string Authorization;  // "Basic ..." value for Proxy-Authorization, or ""
};

struct ProxySettings {
  std::string HTTPSProxy;
  std::string NoProxy;

  static ProxySettings FromEnvironment();

  // The proxy for a connection to host:port, or nullopt for a direct connection. An invalid
  // proxy setting is an error.
  Result<std::optional<ProxyTarget>> ProxyFor(std::string_view host, uint16_t port) const;
};

}  // namespace kyrix::net
