/*
 * Builds the node's route table. Each path is bound to a handler through `route`, which fills an
 * `api::Route` with the allowed method, timeout, body limit, whether a client certificate may be
 * missing, and the handler. Routes marked Inline are answered on the I/O thread. Every handler
 * receives the same serverState, so s must outlive the returned multiplexer.
 */
#include "server/routes.h"

#include "server/consensus.h"
#include "server/handler_db.h"
#include "server/handler_health.h"
#include "server/handler_kms.h"
#include "server/handler_log.h"
#include "server/handler_metrics.h"
#include "server/handler_pprof.h"
#include "server/state.h"

namespace kyrix::server {

using namespace std::chrono_literals;

namespace {

api::Route route(std::string method, std::chrono::nanoseconds timeout, int64_t maxBody,
                 bool allowWithoutCert, std::shared_ptr<api::Handler> h) {
  api::Route r;
  r.Method = std::move(method);
  r.Timeout = timeout;
  r.MaxBody = maxBody;
  r.AllowWithoutCert = allowWithoutCert;
  r.Handler = std::move(h);
  return r;
}

}  // namespace

std::shared_ptr<const api::Mux> NewRouter(serverState& s) {
  auto mux = std::make_shared<api::Mux>();
  // Named values for the AllowWithoutCert argument: only the version, health and metrics routes
  // pass kNoCert.
  constexpr bool kNoCert = true;
  constexpr bool kCert = false;
  // Answers from memory, never waiting: served on the I/O thread.
  api::Route version = route("GET", 10s, 0, kNoCert, NewVersionHandler(s));
  version.Inline = true;
  mux->Handle("/version", version);
  api::Route live = route("GET", 10s, 0, kNoCert, NewLiveHandler());
  live.Inline = true;
  mux->Handle("/v1/health/live", live);
  mux->Handle("/v1/health/ready", route("GET", 10s, 0, kNoCert, NewReadyHandler(s)));
  mux->Handle("/v1/health/metrics", route("GET", 15s, 0, kNoCert, NewMetricsHandler(s)));
  // These routes pass an empty method and a zero timeout; the pprof handler itself tells POST, GET
  // and DELETE apart and answers 405 otherwise.
  mux->Handle("/v1/debug/pprof", route("", 0s, 0, kCert, NewPprofHandler(s)));
  mux->Handle("/v1/debug/log", route("", 0s, 1024, kCert, NewLogHandler(s)));

  // The `kmsRoute` built from this counted handler is registered for both "/v1/kms" and
  // "/v1/kms/", so both paths share one handler instance.
  auto kms = CountRequests(s, "/v1/kms/", NewKMSHandler(s));
  // Batches of reads are answered on the I/O thread (the handler defers everything else).
  api::Route kmsRoute = route("POST", 30s, 1000000, kCert, kms);
  kmsRoute.Inline = true;
  mux->Handle("/v1/kms", kmsRoute);
  mux->Handle("/v1/kms/", kmsRoute);

  mux->Handle("/v1/rpc/forward", route("POST", 15s, 1000000, kCert, NewForwardHandler(s)));
  mux->Handle("/v1/rpc/vote", route("POST", 15s, 1000, kCert, NewVoteHandler(s)));
  mux->Handle("/v1/rpc/replicate", route("POST", 15s, 1000000, kCert, NewReplicateHandler(s)));
  mux->Handle("/v1/rpc/status", route("GET", 15s, 1000000, kCert, NewStatusHandler(s)));
  // A body limit of -1 is passed here rather than a byte count; writeDB sends a whole database
  // copy to this path with PUT.
  mux->Handle("/v1/db", route("", 0s, -1, kCert, NewDBHandler(s)));
  return mux;
}

}  // namespace kyrix::server
