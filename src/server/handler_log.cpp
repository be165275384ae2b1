#include "server/handler_log.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/ip_addr.h"
#include "base/status.h"
#include "log/json_handler.h"
#include "log/multi_handler.h"
#include "log/term_handler.h"
#include "messages/errors.h"
#include "messages/wire.h"
#include "mtls/identity.h"
#include "request.pb.h"
#include "server/state.h"

namespace kyrix::server {

namespace {

// The response of one log stream as seen by the output handler. Until Pump starts, writes go
// straight to the response (the request's own thread sends the history). From then on records
// arrive from arbitrary threads, among them the server's I/O threads, which must never wait for
// a client (one may even be the thread that serves this very connection): a write only queues
// the bytes, and the request's thread sends them in Pump. Like any slow log output, a client
// that falls kMaxBacklog behind loses records instead of slowing down the threads that log.
class logResponseWriter final : public io::Writer,
                                public std::enable_shared_from_this<logResponseWriter> {
 public:
  static constexpr size_t kMaxBacklog = 4 << 20;

  explicit logResponseWriter(api::ResponseWriter& w) : w_(&w) {}

  Error Write(std::span<const uint8_t> data) override {
    std::unique_lock lk(mu_);
    if (closed_) return Error::New("http: write after handler finished");
    if (!pumping_) {
      if (Error err = w_->Write(data)) return err;
      return w_->Flush();
    }
    if (pending_.size() + data.size() > kMaxBacklog) return {};
    pending_.insert(pending_.end(), data.begin(), data.end());
    cv_.notify_all();
    return {};
  }

  // Sends queued records until ctx ends or the client is gone; then takes no more.
  void Pump(const Context& ctx) {
    {
      std::lock_guard lk(mu_);
      pumping_ = true;
    }
    const uint64_t reg = ctx.OnDone([self = shared_from_this()] {
      std::lock_guard lk(self->mu_);
      self->done_ = true;
      self->cv_.notify_all();
    });
    const auto deadline = ctx.Deadline();
    auto ready = [&] { return done_ || !pending_.empty(); };
    std::vector<uint8_t> batch;
    std::unique_lock lk(mu_);
    for (;;) {
      if (deadline) {
        if (!cv_.wait_until(lk, *deadline, ready)) break;
      } else {
        cv_.wait(lk, ready);
      }
      if (done_) break;
      batch.clear();
      batch.swap(pending_);
      lk.unlock();
      Error err = w_->Write(batch);
      if (!err) err = w_->Flush();
      lk.lock();
      if (err) break;
    }
    closed_ = true;
    pending_.clear();
    lk.unlock();
    ctx.Unregister(reg);
  }

  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool pumping_ = false;
  bool done_ = false;
  std::vector<uint8_t> pending_;
  api::ResponseWriter* w_;
};

// Passes on the records that match every filter that is set.
class filterLogHandler final : public log::Handler {
 public:
  struct Filter {
    std::string Message;  // contained in the message
    std::string Method;   // equal
    std::string Path;     // prefix of the path
    mtls::Identity Identity;
    IPAddr IP;

    bool Empty() const {
      return Message.empty() && Method.empty() && Path.empty() && Identity.IsZero() && !IP.Valid();
    }
  };

  filterLogHandler(std::shared_ptr<log::Handler> h, Filter f) : h_(std::move(h)), f_(std::move(f)) {
    f_.IP = f_.IP.Unmap();
  }

  bool Enabled(log::Level level) const override { return h_->Enabled(level); }

  Error Handle(const log::Record& r) override {
    if (!f_.Message.empty() && r.Message.find(f_.Message) == std::string::npos) return {};
    if (!f_.Method.empty() && r.Method != f_.Method) return {};
    if (!f_.Path.empty() && !std::string_view(r.Path).starts_with(f_.Path)) return {};
    if (!f_.Identity.IsZero() && r.Identity != f_.Identity) return {};
    if (f_.IP.Valid()) {
      // A client on a dual-stack socket may appear as ::ffff:a.b.c.d; it is still a.b.c.d.
      auto ip = ParseIP(r.IP);
      if (!ip || ip->Unmap() != f_.IP) return {};
    }
    return h_->Handle(r);
  }

 private:
  std::shared_ptr<log::Handler> h_;
  Filter f_;
};

// The first "Accept" line, taken whole.
std::string_view firstAccept(const api::Header& h) {
  for (size_t i = 0; i < h.Size(); ++i) {
    if (api::EqualFold(h.Name(i), "Accept")) return h.Value(i);
  }
  return {};
}

// Saturates at the ends of the clock's range: a time in the far future asks for no history, one
// in the far past for all of it.
log::Time fromTimestamp(const google::protobuf::Timestamp& ts) {
  return std::chrono::time_point_cast<log::Time::duration>(messages::TimeFromPB(ts));
}

void serveLog(serverState& s, api::Request& r) {
  if (r.Identity.IsZero() || r.Identity != s.state.Admin) {
    r.Error(messages::ErrAccessDenied());
    return;
  }
  const std::shared_ptr<log::MultiHandler>& multi = s.log.Handler();
  if (!multi) {
    r.Failf(status::ServiceUnavailable, "server log is not available");
    return;
  }

  auto out = std::make_shared<logResponseWriter>(*r.Response);
  std::shared_ptr<log::Handler> handler;
  std::vector<log::Record> history;
  log::HandlerOptions opts;
  opts.WriteAsync = true;

  if (r.Method == "GET") {
    std::string level = r.Query("level");
    if (!level.empty()) {
      auto l = log::LevelFromName(level);
      if (!l) {
        r.Failf(status::BadRequest, "invalid log level '{}'", level);
        return;
      }
      opts.Level = *l;
    }
    std::string_view accept = firstAccept(r.Header);
    if (accept == "application/x-ndjson" || accept == "application/json") {
      handler = log::NewJSONHandler(out, opts);
      r.Response->Headers().Set("Content-Type", "application/x-ndjson");
    } else {
      handler = log::NewTermHandler(out, opts);
      r.Response->Headers().Set("Content-Type", "text/plain");
    }
  } else if (r.Method == "POST") {
    quexa::kms::LogRequest msg;
    if (Error err = r.ReadMessage(msg)) {
      if (IsError(err)) {
        r.Error(err);
      } else {
        r.Failf(status::BadRequest, "{}", err.Message());
      }
      return;
    }
    auto req = ParseLogRequest(msg);
    if (!req) {
      r.Failf(status::BadRequest, "{}", req.error().Message());
      return;
    }
    filterLogHandler::Filter f{
        .Message = std::move(req->Message),
        .Method = std::move(req->Method),
        .Path = std::move(req->Path),
        .Identity = req->Identity,
        .IP = req->IP,
    };

    opts.Level = req->Level;
    opts.TraceLevel = req->TraceLevel;
    handler = log::NewProtoHandler(out, opts);
    if (!f.Empty()) handler = std::make_shared<filterLogHandler>(std::move(handler), std::move(f));
    r.Response->Headers().Set("Content-Type", "application/octet-stream");

    if (req->Since && *req->Since < std::chrono::system_clock::now()) {
      history = multi->RecordsSince(*req->Since);
    }
  } else {
    r.Response->Headers().Set("Allow", "GET, POST");
    r.Failf(status::MethodNotAllowed, "invalid HTTP method '{}' for route", r.Method);
    return;
  }

  // The headers go out at once, so the client knows it is attached before any record arrives.
  r.Response->WriteHeader(status::OK);
  Error err = r.Response->Write({});
  if (!err) err = r.Response->Flush();
  if (err) return;

  for (const log::Record& rec : history) {
    if (!handler->Enabled(rec.Level)) continue;
    if (handler->Handle(rec)) {
      out->Close();
      return;
    }
  }

  multi->Add(handler);
  out->Pump(r.Ctx);
  multi->Remove(handler);
}

}  // namespace

Result<LogStreamRequest> ParseLogRequest(const quexa::kms::LogRequest& req) {
  LogStreamRequest out;
  if (!req.ip().empty()) {
    auto ip = ParseIP(req.ip());
    if (!ip) return Fail(ip.error());
    out.IP = *ip;
  }
  auto id = mtls::ParseIdentity(req.identity());
  if (!id) return Fail(id.error());
  out.Identity = *id;
  out.Message = req.message();
  out.Method = req.method();
  out.Path = req.path();
  out.Level = static_cast<log::Level>(req.level());
  out.TraceLevel = static_cast<log::Level>(req.tracelevel());
  if (req.has_since()) out.Since = fromTimestamp(req.since());
  return out;
}

std::shared_ptr<api::Handler> NewLogHandler(serverState& s) {
  return api::HandlerFunc([&s](api::Request& r) { serveLog(s, r); });
}

}  // namespace kyrix::server
