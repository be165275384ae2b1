/*
 * Chooses cluster nodes for requests, re-sends failed requests to other nodes, and provides the
 * URL helpers that requests are built from. LoadBalancer keeps the host list and each host's last
 * transport failure time under one shared_mutex. Host reads both; RoundTrip records failures
 * through markFailed and copies the list before failing over, so no lock is held during a network
 * call. The hooks replace the clock and the start index.
 */
#include "client/balancer.h"

#include <array>
#include <mutex>
#include <random>

#include "base/io.h"

namespace kyrix::client {

namespace {

constexpr std::string_view kHTTPS = "https://";
constexpr std::string_view kHTTP = "http://";

// The non-cryptographic source of start indexes: one engine per thread, so concurrent requests
// never contend for it.
size_t defaultRandom(size_t n) {
  // Seeded once per thread. n is at least 2 here, since Host draws only when the list holds two or
  // more hosts.
  thread_local std::minstd_rand engine(std::random_device{}());
  return std::uniform_int_distribution<size_t>(0, n - 1)(engine);
}

// url with its host replaced by host.
void retarget(std::string& url, std::string_view host) {
  std::string_view old = URLHost(url);
  size_t start = static_cast<size_t>(old.data() - url.data());
  url.replace(start, old.size(), host);
}

}  // namespace

LoadBalancer::LoadBalancer(std::shared_ptr<RoundTripper> transport, std::vector<std::string> hosts,
                           std::chrono::nanoseconds timeout, Hooks hooks)
    : transport_(std::move(transport)),
      timeout_(timeout),
      hooks_(std::move(hooks)),
      hosts_(std::move(hosts)) {}

std::chrono::nanoseconds LoadBalancer::Window() const noexcept {
  return timeout_ > std::chrono::nanoseconds::zero() ? timeout_ : kDefaultTimeout;
}

LoadBalancer::Clock::time_point LoadBalancer::now() const {
  return hooks_.Now ? hooks_.Now() : Clock::now();
}

size_t LoadBalancer::random(size_t n) const {
  // A hook's value is reduced modulo n, so 7 with three hosts starts at index 1.
  return hooks_.Random ? hooks_.Random(n) % n : defaultRandom(n);
}

Result<std::string> LoadBalancer::Host() const {
  const auto window = Window();
  std::shared_lock lk(mu_);
  const size_t n = hosts_.size();
  if (n == 0) return Fail(Error::New("https: no hosts provided"));
  if (n == 1) return hosts_.front();
  const size_t start = random(n);
  const auto t = now();
  // Returns the first host, going cyclically from the random start, that has no failure or one
  // older than the window: with hosts a, b, c, start 1, b failed 5 s ago and a 30 s window, c is
  // returned.
  for (size_t i = 0; i < n; ++i) {
    const std::string& h = hosts_[(start + i) % n];
    auto it = failed_.find(h);
    if (it == failed_.end() || t - it->second > window) return h;
  }
  // Every node failed recently: one of them may have come back.
  return hosts_[start];
}

Result<LoadBalancer::Target> LoadBalancer::URL(
    std::initializer_list<std::string_view> elems) const {
  auto host = Host();
  if (!host) return Fail(host.error());
  Target t;
  t.Host = HostURL(*host);
  t.URL = JoinURL(t.Host, elems);
  return t;
}

void LoadBalancer::markFailed(const std::string& host, Clock::time_point t) {
  std::unique_lock lk(mu_);
  failed_.insert_or_assign(host, t);
}

Result<net::Response> LoadBalancer::RoundTrip(const Context& ctx, net::ClientRequest& req) {
  auto resp = transport_->RoundTrip(ctx, req);
  // A cancelled caller is no sign of a broken node.
  if (resp || ctx.Err() == Context::Canceled()) return resp;

  std::vector<std::string> hosts;
  size_t pos = 0;
  {
    std::shared_lock lk(mu_);
    std::string_view target = URLHost(req.URL);
    // Finds the position of the failed host. A URL naming a host outside the list returns its
    // error unmarked and without failover.
    for (pos = 0; pos < hosts_.size() && hosts_[pos] != target; ++pos) {
    }
    if (pos == hosts_.size()) return resp;
    // The copy lets failover run unlocked while AddHost or RemoveHost change the list.
    hosts = hosts_;
  }
  const auto window = Window();
  const auto failedAt = now();
  markFailed(hosts[pos], failedAt);
  // A streamed body is gone once sent; a context that ran out would fail every other node
  // without asking it.
  if (req.BodyReader != nullptr || ctx.Done()) return resp;

  // Tries the other hosts in list order after pos, wrapping around and never retrying pos itself.
  // The window check measures from failedAt, the time of the first failure, not from the current
  // time.
  for (size_t i = 1; i < hosts.size(); ++i) {
    const std::string& h = hosts[(pos + i) % hosts.size()];
    {
      std::shared_lock lk(mu_);
      auto it = failed_.find(h);
      if (it != failed_.end() && failedAt - it->second < window) continue;
    }
    retarget(req.URL, h);
    resp = transport_->RoundTrip(ctx, req);
    if (resp || ctx.Err() == Context::Canceled()) return resp;
    markFailed(h, now());
    if (ctx.Done()) return resp;
  }
  // The last node's error, or the first error when every other node was skipped as recently
  // failed.
  return resp;
}

std::vector<std::string> LoadBalancer::Hosts() const {
  std::shared_lock lk(mu_);
  return hosts_;
}

void LoadBalancer::AddHost(std::string host) {
  std::unique_lock lk(mu_);
  hosts_.push_back(std::move(host));
}

void LoadBalancer::RemoveHost(std::string_view host) {
  std::unique_lock lk(mu_);
  std::erase_if(hosts_, [&](const std::string& h) { return h == host; });
}

std::string JoinURL(std::string_view base, std::initializer_list<std::string_view> elems) {
  while (base.ends_with('/') && !base.ends_with("://")) base.remove_suffix(1);
  std::string out(base);
  const size_t root = out.size();
  for (std::string_view e : elems) {
    while (!e.empty()) {
      size_t slash = e.find('/');
      std::string_view seg = e.substr(0, slash);
      e = slash == std::string_view::npos ? std::string_view() : e.substr(slash + 1);
      if (seg.empty() || seg == ".") continue;
      if (seg == "..") {
        size_t last = out.rfind('/');
        out.resize(last == std::string::npos || last < root ? root : last);
        continue;
      }
      out.push_back('/');
      out.append(seg);
    }
  }
  if (out.size() == root) out.push_back('/');
  if (elems.size() > 0 && (elems.end() - 1)->ends_with('/') && out.back() != '/') {
    out.push_back('/');
  }
  return out;
}

std::string_view URLHost(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  return url.substr(start, end == std::string_view::npos ? url.size() - start : end - start);
}

std::string HostURL(std::string_view host) {
  if (host.starts_with(kHTTP)) host.remove_prefix(kHTTP.size());
  // A host given with a trailing slash ("https://host:7373/") must not double the path's slash.
  while (host.ends_with('/') && !host.ends_with("://")) host.remove_suffix(1);
  if (host.starts_with(kHTTPS)) return std::string(host);
  std::string out;
  out.reserve(kHTTPS.size() + host.size());
  out.append(kHTTPS).append(host);
  return out;
}

std::string EscapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Only a whole "." or ".." segment has its dots encoded: ".." becomes "%2E%2E", while "a.b"
  // stays as it is.
  const bool dots = segment == "." || segment == "..";
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '~' || (c == '.' && !dots);
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

Error CloseResponseBody(net::Response& resp) {
  constexpr size_t kDrain = 2048;
  // A body of known length over 2048 bytes is closed without reading any of it.
  if (resp.ContentLength < 0 || resp.ContentLength <= static_cast<int64_t>(kDrain)) {
    std::array<uint8_t, kDrain> scratch;
    size_t got = 0;
    while (got < kDrain) {
      auto n = resp.Read(std::span(scratch).subspan(got));
      // A read error or the end of the body ends the drain; read errors are not reported.
      if (!n || *n == 0) break;
      got += *n;
    }
  }
  return resp.Close();
}

}  // namespace kyrix::client
