// The metrics of a node and their endpoint: the OpenMetrics page "/v1/health/metrics" and the
// request counter wrapped around the KMS routes.
//
// Metrics is created once at server start and shared by every request; its members are safe
// for concurrent use. The wrapper returned by CountRequests keeps no per-request state outside
// the request it serves.
#pragma once

#include <memory>
#include <string>

#include "api/request.h"
#include "base/error.h"
#include "metrics/families.h"
#include "metrics/registry.h"

namespace kyrix::server {

class serverState;

struct Metrics {
  std::shared_ptr<metrics::Registry> Registry;
  std::shared_ptr<metrics::RequestCounter> Requests;
  std::shared_ptr<metrics::Runtime> Runtime;
};

// A new registry with the cluster information (clusterID), the request counter and the runtime
// families. Any registration error is returned.
Result<std::shared_ptr<Metrics>> NewMetrics(const std::string& clusterID);

// "/v1/health/metrics": the administrator only (403 otherwise); refreshes the runtime gauges
// and writes the registry in the OpenMetrics text format. Needs s.metrics.
std::shared_ptr<api::Handler> NewMetricsHandler(serverState& s);

// Wraps h so that each request is counted under label `api` with its status code, and its
// duration observed, at the first status or body write. Without s.metrics, h is returned as it
// is.
std::shared_ptr<api::Handler> CountRequests(serverState& s, std::string api,
                                            std::shared_ptr<api::Handler> h);

// The response writer the wrapper hands to the wrapped handler; Unwrap gives the writer it
// forwards to (so handlers can reach the transport's writer through it).
class measuringWriter final : public api::ResponseWriter {
 public:
  measuringWriter(api::ResponseWriter& w, metrics::RequestCounter& counter, std::string_view api)
      : w_(w), counter_(counter), api_(api), start_(std::chrono::steady_clock::now()) {}

  api::Header& Headers() override { return w_.Headers(); }
  void WriteHeader(int status) override;
  Error Write(std::span<const uint8_t> data) override;
  Error Flush() override { return w_.Flush(); }
  Error SetWriteDeadline(std::chrono::steady_clock::time_point deadline) override {
    return w_.SetWriteDeadline(deadline);
  }

  api::ResponseWriter& Unwrap() const noexcept { return w_; }

 private:
  void measure(int status);

  api::ResponseWriter& w_;
  metrics::RequestCounter& counter_;
  std::string_view api_;
  std::chrono::steady_clock::time_point start_;
  bool measured_ = false;
};

}  // namespace kyrix::server
