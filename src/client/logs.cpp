#include "client/logs.h"

#include "api/headers.h"
#include "base/status.h"
#include "cmds/encoding.h"
#include "log.pb.h"
#include "request.pb.h"

namespace kyrix::client {

namespace {

constexpr std::string_view kLogPath = "/v1/debug/log";

void toTimestamp(std::chrono::system_clock::time_point t, google::protobuf::Timestamp& ts) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t nanos = ns % 1000000000;
  if (nanos < 0) {  // before the epoch: nanos count forward from the second below
    nanos += 1000000000;
    --secs;
  }
  ts.set_seconds(secs);
  ts.set_nanos(static_cast<int32_t>(nanos));
}

std::chrono::system_clock::time_point fromTimestamp(const google::protobuf::Timestamp& ts) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(ts.seconds()) + std::chrono::nanoseconds(ts.nanos())));
}

Error convert(const quexa::kms::LogRecord& m, LogRecord& r) {
  r.Level = m.level();
  r.Message = m.message();
  r.Time = m.has_time() ? fromTimestamp(m.time()) : std::chrono::system_clock::time_point{};
  r.Trace.clear();
  r.Trace.reserve(static_cast<size_t>(m.trace_size()));
  for (const auto& f : m.trace()) r.Trace.push_back({f.function(), f.file(), f.line()});
  const auto& req = m.req();
  r.Method = req.method();
  r.Path = req.path();
  auto id = mtls::ParseIdentity(req.identity());
  if (!id) return id.error();
  r.Identity = *id;
  r.IP = IPAddr();
  if (!req.ip().empty()) {
    auto ip = ParseIP(req.ip());
    if (!ip) return ip.error();
    r.IP = *ip;
  }
  return {};
}

}  // namespace

const Error& ErrEndOfStream() {
  static const Error e = Error::New("EOF");
  return e;
}

const Error& ErrLogRecordTooLarge() {
  static const Error e = Error::New("kms: log record too large");
  return e;
}

LogResponse::LogResponse(std::string host, Context ctx, net::Response resp)
    : host_(std::move(host)), ctx_(std::move(ctx)), resp_(std::move(resp)) {}

// A close error has nobody to go to once the stream is dropped.
LogResponse::~LogResponse() { (void)Close(); }

void LogResponse::fail(Error err) {
  if (!err_) err_ = std::move(err);
  (void)Close();  // keeps the first error, err_
}

bool LogResponse::Next(LogRecord& r) {
  if (closed_) return false;

  // The length prefix. A stream that ends before its first byte ended between records; one that
  // ends inside it was cut off.
  uint8_t head[4];
  size_t got = 0;
  while (got < sizeof(head)) {
    auto n = resp_.Read(std::span<uint8_t>(head + got, sizeof(head) - got));
    if (!n) {
      fail(MakeHostError(host_, n.error()));
      return false;
    }
    if (*n == 0) {
      fail(got == 0 ? ErrEndOfStream() : MakeHostError(host_, io::ErrUnexpectedEOF()));
      return false;
    }
    got += *n;
  }
  uint32_t size = cmds::ReadUint32(head);
  if (size > buf_.size()) {
    fail(ErrLogRecordTooLarge());
    return false;
  }
  if (Error err = io::ReadFull(resp_, std::span<uint8_t>(buf_.data(), size))) {
    fail(MakeHostError(host_, err));
    return false;
  }
  quexa::kms::LogRecord msg;
  if (!msg.ParseFromArray(buf_.data(), static_cast<int>(size))) {
    fail(MakeHostError(host_, Error::New("kms: failed to decode log record")));
    return false;
  }
  if (Error err = convert(msg, r)) {
    fail(MakeHostError(host_, err));
    return false;
  }
  return true;
}

Error LogResponse::Close() {
  if (!closed_) {
    closed_ = true;
    // A live stream has no end to read up to: cut the connection rather than drain it. After
    // the end of the stream the connection is clean and may be reused.
    if (!Is(err_, ErrEndOfStream())) ctx_.Cancel();
    Error err = resp_.Close();
    if (!err_ && err) err_ = MakeHostError(host_, err);
  }
  return err_;
}

Result<std::unique_ptr<LogResponse>> Logs(const Context& ctx, Client& c, const LogRequest& req) {
  quexa::kms::LogRequest msg;
  msg.set_level(req.Level);
  msg.set_message(req.Message);
  if (req.Since) toTimestamp(*req.Since, *msg.mutable_since());
  msg.set_method(req.Method);
  msg.set_path(req.Path);
  msg.set_identity(req.Identity.String());
  msg.set_ip(req.IP.String());
  msg.set_tracelevel(req.TraceLevel);
  std::string body;
  if (!msg.SerializeToString(&body)) {
    return Fail(MakeHostError(req.Host, Error::New("kms: failed to encode log request")));
  }

  net::ClientRequest hr;
  hr.Method = "POST";
  std::string target;
  if (req.Host.empty()) {
    auto t = c.Balancer().URL({kLogPath});
    if (!t) return Fail(MakeHostError(std::string(), t.error()));
    hr.URL = std::move(t->URL);
    target = std::move(t->Host);
  } else {
    target = HostURL(req.Host);
    hr.URL = JoinURL(target, {kLogPath});
  }
  hr.Header.Set("Accept", api::kContentTypeBinary);
  hr.Header.Set("Content-Type", api::kContentTypeBinary);
  hr.Body = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  hr.ContentLength = static_cast<int64_t>(body.size());

  Context reqCtx = Context::WithCancel(ctx);
  auto resp = c.Balanced(reqCtx, hr);
  // After a failover the URL names the node that answered.
  target = HostURL(URLHost(hr.URL));
  if (!resp) return Fail(MakeHostError(target, resp.error()));
  if (resp->Status != status::OK) return Fail(AnswerError(target, *resp));
  std::string_view ct = resp->Header.Get("Content-Type");
  if (ct != api::kContentTypeBinary) {
    Error err = Errorf("kms: invalid content-type '{}'", ct);
    (void)resp->Close();  // the content type is the error to report
    return Fail(MakeHostError(target, err));
  }
  return std::unique_ptr<LogResponse>(
      new LogResponse(std::move(target), std::move(reqCtx), std::move(*resp)));
}

}  // namespace kyrix::client
