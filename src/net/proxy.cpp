/*
 * Picks the HTTPS proxy for a connection from two strings, normally read from the environment.
 * ProxyFor trims the proxy setting and returns nullopt (a direct connection) when the setting is
 * empty, when the host is loopback, or when any NO_PROXY entry matches host:port. Otherwise it
 * parses the setting into host, port and an optional Basic credential. The helpers lowercase and
 * trim ASCII only, and the host is lowercased before any entry is compared, so matching ignores
 * case.
 */
#include "net/proxy.h"

#include <cstdlib>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "base/base64.h"
#include "net/address.h"

namespace kyrix::net {
namespace asio = boost::asio;

namespace {

// The upper-case variable wins; a variable that is set but empty counts as unset, so the other
// spelling is tried.
std::string getenv2(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isLoopback(std::string_view host) {
  if (lower(host) == "localhost") return true;
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(host), ec);
  return !ec && a.is_loopback();
}

// Whether one NO_PROXY entry matches host:port.
bool entryMatches(std::string_view entry, const std::string& host, uint16_t port) {
  entry = trim(entry);
  if (entry.empty()) return false;
  if (entry == "*") return true;
  std::string e = lower(entry);
  boost::system::error_code ec;
  // CIDR ranges.
  if (size_t slash = e.find('/'); slash != std::string::npos) {
    // A CIDR entry only matches a host written as an IP literal; a host name never matches one.
    auto a = asio::ip::make_address(host, ec);
    if (ec) return false;
    if (a.is_v4()) {
      auto net = asio::ip::make_network_v4(e, ec);
      if (ec) return false;
      auto h = asio::ip::make_network_v4(a.to_v4(), net.prefix_length());
      return h.network() == net.network();
    }
    auto net = asio::ip::make_network_v6(e, ec);
    if (ec) return false;
    auto h = asio::ip::make_network_v6(a.to_v6(), net.prefix_length());
    return h.network() == net.network();
  }
  // An optional port.
  std::string name = e;
  std::optional<uint16_t> want_port;
  // When SplitHostPort accepts the entry, its port restricts the match; otherwise the whole entry
  // is the name.
  if (auto hp = SplitHostPort(e); hp) {
    name = hp->first;
    want_port = hp->second;
  }
  if (want_port && *want_port != port) return false;
  // An IP entry compares as an address, so differently spelled forms of one address still match.
  if (auto a = asio::ip::make_address(name, ec); !ec) {
    auto h = asio::ip::make_address(host, ec);
    return !ec && h == a;
  }
  // "*.example.com" becomes ".example.com", so both forms mean subdomains only.
  if (name.starts_with("*.")) name.erase(0, 1);
  // ".example.com" matches "a.example.com" but not "example.com", because the host must be longer
  // than the suffix.
  if (name.starts_with('.')) return host.size() > name.size() && host.ends_with(name);
  // "example.com" matches itself and "a.example.com"; the dot check keeps "badexample.com" out.
  return host == name || (host.size() > name.size() && host.ends_with(name) &&
                          host[host.size() - name.size() - 1] == '.');
}

}  // namespace

ProxySettings ProxySettings::FromEnvironment() {
  return ProxySettings{getenv2("HTTPS_PROXY", "https_proxy"), getenv2("NO_PROXY", "no_proxy")};
}

Result<std::optional<ProxyTarget>> ProxySettings::ProxyFor(std::string_view host_in,
                                                           uint16_t port) const {
  std::string_view proxy = trim(HTTPSProxy);
  if (proxy.empty()) return std::nullopt;
  std::string host = lower(host_in);
  if (isLoopback(host)) return std::nullopt;
  std::string_view list = NoProxy;
  while (!list.empty()) {
    // Commas and spaces both separate entries; the empty pieces between adjacent separators are
    // dropped by entryMatches.
    size_t sep = list.find_first_of(", ");
    if (entryMatches(list.substr(0, sep), host, port)) return std::nullopt;
    list = sep == std::string_view::npos ? std::string_view() : list.substr(sep + 1);
  }

  std::string_view rest = proxy;
  // The scheme is optional, and only "http" is accepted.
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    std::string s = lower(rest.substr(0, scheme));
    if (s != "http") {
      return Fail(Errorf("https: proxy scheme '{}' is not supported (only http)", s));
    }
    rest = rest.substr(scheme + 3);
  }
  // Any path after the authority is ignored.
  rest = rest.substr(0, rest.find('/'));
  ProxyTarget t;
  // rfind takes the last '@', so a password may contain '@'. The user part is encoded exactly as
  // written.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view user = rest.substr(0, at);
    t.Authorization = "Basic " + base64::Encode(std::span<const uint8_t>(
                                     reinterpret_cast<const uint8_t*>(user.data()), user.size()));
    rest = rest.substr(at + 1);
  }
  if (rest.empty()) return Fail(Error::New("https: invalid proxy address: no host"));
  // For a bracketed IPv6 host, only "]:" marks a port, because "[::1]" contains colons but carries
  // no port.
  bool has_port = rest.starts_with('[') ? rest.find("]:") != std::string_view::npos
                                        : rest.find(':') != std::string_view::npos;
  if (has_port) {
    auto hp = SplitHostPort(rest);
    if (!hp) return Fail(Errorf("https: invalid proxy address: {}", hp.error().Message()));
    t.Host = hp->first;
    t.Port = hp->second;
  } else {
    // Strips the brackets when no port is given, e.g. "[::1]" gives host "::1" and port 80.
    t.Host = rest.starts_with('[') ? rest.substr(1, rest.size() - 2) : rest;
    t.Port = 80;
  }
  return std::optional<ProxyTarget>(std::move(t));
}

}  // namespace kyrix::net
