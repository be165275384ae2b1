// Node addresses.
//
// An Addr is the host and port under which the other nodes reach a node, both kept as text
// exactly as configured. Two addresses are Equal when their port texts are identical and their
// hosts are identical or both loopback ("localhost", 127.0.0.0/8, ::1), so a node configured as
// "localhost:7373" recognises itself in a definition that lists "127.0.0.1:7373".
// Plain value type; const methods are safe to call from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quexorg::kms {
class Addr;
}

namespace kyrix::kms {

class Addr {
 public:
  Addr() = default;
  Addr(std::string host, std::string port) : host_(std::move(host)), port_(std::move(port)) {}

  const std::string& Host() const noexcept { return host_; }
  const std::string& Port() const noexcept { return port_; }
  std::string_view Network() const noexcept { return "tcp"; }
  bool IsZero() const noexcept { return host_.empty() && port_.empty(); }

  // host:port, with an IPv6 host in square brackets.
  std::string String() const;
  // "https://" + String() with the path parts joined onto it by "/" (empty, "." and ".."
  // segments resolved; a trailing "/" of the last part is kept).
  std::string URL(std::initializer_list<std::string_view> path = {}) const;
  // Same port text, and same host text or both hosts loopback.
  bool Equal(const Addr& other) const;
  // The host is "localhost" or an IP literal in 127.0.0.0/8 or ::1 (also IPv4-mapped).
  bool isLoopback() const;

  // Record conversion. Encoding fails when the port is not a decimal number of at most 16 bits.
  using Proto = quexorg::kms::Addr;
  Error MarshalPB(Proto& out) const;
  Error UnmarshalPB(const Proto& in);

  // Exact comparison of the texts (not Equal).
  bool operator==(const Addr&) const = default;

 private:
  std::string host_;
  std::string port_;
};

// Parses "host:port", "[v6]:port" or either with one leading "https://". The port is not
// checked. Errors: "kms: invalid addr: <split error>", "kms: invalid addr: host is empty".
Result<Addr> ParseAddr(std::string_view text);

// Parses a port text as a decimal number of at most 16 bits.
Result<uint16_t> ParsePort(std::string_view port);

}  // namespace kyrix::kms
