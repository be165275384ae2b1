/*
 * Parses, formats and compares node addresses, converts them to and from their records, and builds
 * https URLs from them. ParseAddr splits the text with splitHostPort and leaves the port
 * unchecked; ParsePort does the numeric check that MarshalPB relies on.
 */
#include "kms/addr.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <vector>

#include "db.pb.h"

namespace kyrix::kms {

namespace {

constexpr std::string_view kScheme = "https://";

Error splitError(std::string_view text, std::string_view why) {
  return Errorf("kms: invalid addr: address {}: {}", text, why);
}

// The usual host:port split: the port follows the last colon, an IPv6 host is enclosed in
// brackets, and brackets anywhere else are refused.
Error splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  // Trace for "[::1]:7373": the last colon is at 5 and ']' at 4 sits just before it, so host is
  // "::1", the stray-bracket checks start after the brackets (j = 1, k = 5), and port becomes
  // "7373".
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return splitError(hp, "missing port in address");
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return splitError(hp, "missing ']' in address");
    if (end + 1 == hp.size()) return splitError(hp, "missing port in address");
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return splitError(hp, "too many colons in address");
      return splitError(hp, "missing port in address");
    }
    host = std::string(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    // Without brackets the host is everything before the last colon, so "a:b:c" is refused for the
    // colon left in "a:b".
    host = std::string(hp.substr(0, i));
    if (host.find(':') != std::string::npos) {
      return splitError(hp, "too many colons in address");
    }
  }
  if (hp.substr(j).find('[') != std::string_view::npos) {
    return splitError(hp, "unexpected '[' in address");
  }
  if (hp.substr(k).find(']') != std::string_view::npos) {
    return splitError(hp, "unexpected ']' in address");
  }
  port = std::string(hp.substr(i + 1));
  return {};
}

}  // namespace

Result<Addr> ParseAddr(std::string_view text) {
  if (text.starts_with(kScheme)) text.remove_prefix(kScheme.size());
  std::string host, port;
  if (Error err = splitHostPort(text, host, port)) return Fail(err);
  if (host.empty()) return Fail(Error::New("kms: invalid addr: host is empty"));
  return Addr(std::move(host), std::move(port));
}

Result<uint16_t> ParsePort(std::string_view port) {
  uint64_t v = 0;
  const char* first = port.data();
  const char* last = port.data() + port.size();
  auto [ptr, ec] = std::from_chars(first, last, v, 10);
  // from_chars accepts no sign and no blanks, which is what a port text may contain.
  if (port.empty() || ec == std::errc::invalid_argument || ptr != last) {
    return Fail(Errorf("kms: invalid port '{}': invalid syntax", port));
  }
  // Syntax is judged first: "" and "12a" fail as syntax, "70000" parses but exceeds 0xFFFF, and a
  // digit run too long for 64 bits reports out_of_range.
  if (ec == std::errc::result_out_of_range || v > 0xFFFF) {
    return Fail(Errorf("kms: invalid port '{}': value out of range", port));
  }
  return static_cast<uint16_t>(v);
}

std::string Addr::String() const {
  // A host containing ':' is taken as IPv6 and bracketed, so ParseAddr reads the result back to
  // the same host and port.
  if (host_.find(':') != std::string::npos) return "[" + host_ + "]:" + port_;
  return host_ + ":" + port_;
}

std::string Addr::URL(std::initializer_list<std::string_view> path) const {
  std::vector<std::string_view> segs;
  bool trailingSlash = false;
  for (std::string_view part : path) {
    if (!part.empty()) trailingSlash = part.back() == '/';
    while (!part.empty()) {
      size_t n = part.find('/');
      std::string_view seg = part.substr(0, n);
      part = n == std::string_view::npos ? std::string_view() : part.substr(n + 1);
      if (seg.empty() || seg == ".") continue;
      if (seg == "..") {
        if (!segs.empty()) segs.pop_back();
        continue;
      }
      segs.push_back(seg);
    }
  }
  std::string url = std::string(kScheme) + String();
  for (std::string_view seg : segs) {
    url += '/';
    url += seg;
  }
  if (trailingSlash) url += '/';
  return url;
}

bool Addr::isLoopback() const {
  // Only the literal "localhost" and IP literals count; other names are not resolved. For IPv4 the
  // top octet must be 127; for IPv4-mapped IPv6, byte 12 is the first octet of the embedded
  // address.
  if (host_ == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host_.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host_.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool Addr::Equal(const Addr& other) const {
  // Ports compare as text, so "7373" and "07373" are different.
  if (port_ != other.port_) return false;
  return host_ == other.host_ || (isLoopback() && other.isLoopback());
}

Error Addr::MarshalPB(Proto& out) const {
  auto port = ParsePort(port_);
  if (!port) return port.error();
  out.set_host(host_);
  out.set_port(*port);
  return {};
}

Error Addr::UnmarshalPB(const Proto& in) {
  // The record's field is 32 bits wide; a number that is no port would give an address that
  // cannot be encoded again.
  if (in.port() > 0xFFFF) return Errorf("kms: invalid port '{}': value out of range", in.port());
  host_ = in.host();
  port_ = std::to_string(in.port());
  return {};
}

}  // namespace kyrix::kms
