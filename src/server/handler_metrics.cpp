/*
 * Builds the node's metrics, serves them to the administrator and counts the requests of wrapped
 * handlers. CountRequests wraps a handler in countingHandler. For each request, countingHandler
 * swaps the request's response writer for a measuringWriter and puts the original back afterwards.
 * The measuringWriter records the status and elapsed time once, at the first WriteHeader or Write.
 * NewMetrics registers the cluster information, the request counter and the runtime families in a
 * new registry. The metrics handler refreshes the runtime gauges before rendering that registry in
 * the format negotiated from Accept.
 */
#include "server/handler_metrics.h"

#include "base/status.h"
#include "messages/errors.h"
#include "server/state.h"

namespace kyrix::server {

namespace {

class countingHandler final : public api::Handler {
 public:
  countingHandler(std::shared_ptr<metrics::RequestCounter> c, std::string api,
                  std::shared_ptr<api::Handler> h)
      : counter_(std::move(c)), api_(std::move(api)), h_(std::move(h)) {}

  void ServeAPI(api::Request& r) override {
    measuringWriter w(*r.Response, *counter_, api_);
    // The guard puts the original writer back when ServeAPI returns or throws, because w lives on
    // this stack frame and r would otherwise keep a pointer to a destroyed writer.
    struct restore {
      api::Request& r;
      api::ResponseWriter* orig;
      ~restore() { r.Response = orig; }
    } guard{r, r.Response};
    r.Response = &w;
    h_->ServeAPI(r);
  }

 private:
  std::shared_ptr<metrics::RequestCounter> counter_;
  std::string api_;
  std::shared_ptr<api::Handler> h_;
};

}  // namespace

void measuringWriter::measure(int status) {
  // Only the first status or body write is observed, so a Write after WriteHeader, or many Writes,
  // count the request once.
  if (measured_) return;
  measured_ = true;
  counter_.Observe(api_, status, std::chrono::steady_clock::now() - start_);
}

void measuringWriter::WriteHeader(int status) {
  measure(status);
  w_.WriteHeader(status);
}

Error measuringWriter::Write(std::span<const uint8_t> data) {
  // A body write with no WriteHeader before it is counted with status OK.
  measure(status::OK);
  return w_.Write(data);
}

Result<std::shared_ptr<Metrics>> NewMetrics(const std::string& clusterID) {
  auto m = std::make_shared<Metrics>();
  m->Registry = std::make_shared<metrics::Registry>();
  if (Error err = metrics::WithClusterInfo(*m->Registry, clusterID)) return Fail(err);
  auto requests = metrics::WithRequestCounter(*m->Registry);
  if (!requests) return Fail(requests.error());
  m->Requests = *requests;
  auto runtime = metrics::WithRuntime(*m->Registry);
  if (!runtime) return Fail(runtime.error());
  m->Runtime = *runtime;
  return m;
}

std::shared_ptr<api::Handler> NewMetricsHandler(serverState& s) {
  return api::HandlerFunc([&s](api::Request& r) {
    // Admin is fixed after start-up; a caller without certificate has the zero identity.
    if (r.Identity.IsZero() || r.Identity != s.state.Admin) {
      r.Error(messages::ErrAccessDenied());
      return;
    }
    if (!s.metrics) {
      r.Failf(status::ServiceUnavailable, "metrics are not available");
      return;
    }
    s.metrics->Runtime->Measure();
    std::string accept;
    // Every Accept value is joined with commas so negotiation sees one list, e.g. headers
    // "text/plain" and "application/json" become "text/plain,application/json,".
    for (std::string_view v : r.Header.Values("Accept")) accept.append(v).push_back(',');
    const metrics::Format format = metrics::NegotiateFormat(accept);
    std::string page;
    page.reserve(8192);
    s.metrics->Registry->WriteText(page, format);
    r.Response->Headers().Set("Content-Type", metrics::ContentType(format));
    r.Reply(status::OK, std::string_view(page));
  });
}

std::shared_ptr<api::Handler> CountRequests(serverState& s, std::string api,
                                            std::shared_ptr<api::Handler> h) {
  if (!s.metrics) return h;
  return std::make_shared<countingHandler>(s.metrics->Requests, std::move(api), std::move(h));
}

}  // namespace kyrix::server
