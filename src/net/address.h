// Host/port text helpers shared by the server and the client. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kyrix::net {

// "host:port", "[v6]:port" or ":port" into host (brackets removed) and port.
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view hostport);
// host and port as "host:port", with brackets around an IPv6 host.
std::string FormatEndpoint(std::string_view host, uint16_t port);

// The parts of an "https://host[:port]/path?query" URL; the port defaults to 443 and the
// target (path and query) to "/".
struct URL {
  std::string Host;
  uint16_t Port = 443;
  std::string Target;
};
Result<URL> ParseURL(std::string_view url);

}  // namespace kyrix::net
