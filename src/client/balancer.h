// The load balancer of the client library: spreads requests over the nodes of a cluster and
// fails over to the next node when one cannot be reached.
//
// Host picks a node at random among those that did not fail within the failure window (30 s by
// default); when all failed recently it picks one at random anyway. RoundTrip sends a request
// to the node its URL names and, on a transport error (never on an HTTP status, never when the
// caller's context was cancelled), marks that node as failed and re-sends the request to each
// other node in list order that is not marked, until one answers.
//
// Thread-safe: one LoadBalancer serves any number of threads. The failure times and the host
// list are guarded by one reader/writer lock (shared for host choice and the per-host checks of
// the failover loop, exclusive for recording failures and changing the list).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/client.h"

namespace kyrix::client {

// Sends one HTTP request and returns the response once its header arrived (any status).
// Implementations are thread-safe.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<net::Response> RoundTrip(const Context& ctx, const net::ClientRequest& req) = 0;
};

// A RoundTripper over a shared net::Client.
class NetTransport final : public RoundTripper {
 public:
  explicit NetTransport(std::shared_ptr<net::Client> c) : c_(std::move(c)) {}
  Result<net::Response> RoundTrip(const Context& ctx, const net::ClientRequest& req) override {
    return c_->Do(ctx, req);
  }

 private:
  std::shared_ptr<net::Client> c_;
};

class LoadBalancer {
 public:
  using Clock = std::chrono::steady_clock;

  inline static constexpr std::chrono::seconds kDefaultTimeout{30};

  // Replaceable for tests: the clock, and the random start index in [0, n).
  struct Hooks {
    std::function<Clock::time_point()> Now;
    std::function<size_t(size_t n)> Random;
  };

  // hosts are bare "host:port" texts. timeout is the failure window; zero or negative means
  // kDefaultTimeout.
  LoadBalancer(std::shared_ptr<RoundTripper> transport, std::vector<std::string> hosts,
               std::chrono::nanoseconds timeout = {}, Hooks hooks = {});

  LoadBalancer(const LoadBalancer&) = delete;
  LoadBalancer& operator=(const LoadBalancer&) = delete;

  // One host: "https: no hosts provided" when the list is empty.
  Result<std::string> Host() const;

  struct Target {
    std::string URL;   // "https://host/joined/path"
    std::string Host;  // the chosen host with "https://" in front
  };
  // A URL for a chosen host and the path elements joined as a URL path.
  Result<Target> URL(std::initializer_list<std::string_view> elems) const;

  // Sends req to the host of its URL, failing over as described above. req.URL is left pointing
  // at the host of the last attempt. A request with a streamed body (BodyReader) cannot be
  // re-sent and is tried once.
  Result<net::Response> RoundTrip(const Context& ctx, net::ClientRequest& req);

  // A copy of the host list.
  std::vector<std::string> Hosts() const;
  void AddHost(std::string host);
  // Removes every entry equal to host.
  void RemoveHost(std::string_view host);

  // The failure window in effect.
  std::chrono::nanoseconds Window() const noexcept;

 private:
  Clock::time_point now() const;
  size_t random(size_t n) const;
  void markFailed(const std::string& host, Clock::time_point t);

  std::shared_ptr<RoundTripper> transport_;
  std::chrono::nanoseconds timeout_;
  Hooks hooks_;

  mutable std::shared_mutex mu_;
  std::vector<std::string> hosts_;
  std::unordered_map<std::string, Clock::time_point> failed_;
};

// Path of url joined from elems like a URL path join: "." and ".." elements and repeated
// slashes are removed, a trailing slash is kept only when the last element ends in one.
// base is "https://host" without a path.
std::string JoinURL(std::string_view base, std::initializer_list<std::string_view> elems);

// The host ("host:port") of an "https://host:port/path" URL.
std::string_view URLHost(std::string_view url);

// "https://" + host for a host given as "host:port", "http://host:port" or "https://host:port".
std::string HostURL(std::string_view host);

// A path segment with every byte outside [A-Za-z0-9-_.~] percent-encoded (and the segments "."
// and ".." encoded as well), so a name can never change the path it is put into.
std::string EscapePathSegment(std::string_view segment);

// Reads and discards up to 2048 bytes of a short or unknown-length body, then closes it, so the
// connection can go back to the pool. Returns the outcome of closing.
Error CloseResponseBody(net::Response& resp);

}  // namespace kyrix::client
