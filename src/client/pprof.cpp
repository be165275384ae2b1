// Profiling runs over a Client: the "/v1/debug/pprof" endpoint of one node.
#include "api/headers.h"
#include "base/status.h"
#include "client/db.h"
#include "response.pb.h"

namespace kyrix::client {

namespace {

// One path for all three profiling calls: the HTTP method selects the operation (POST starts, GET
// reports status, DELETE stops and returns the profile).
constexpr std::string_view kPprofPath = "/v1/debug/pprof";

}  // namespace

// The booleans are formatted as true/false. Example: CPU set, Heap unset and only Thread set gives
// "?cpu=true&heap=false&thread=os". With neither thread flag there is no thread parameter, and a
// rate of zero or less leaves out block or mutex.
std::string StartProfilingQuery(const StartProfilingRequest& req) {
  std::string q = fmt::format("?cpu={}&heap={}", req.CPU, req.Heap);
  if (req.RuntimeThread && req.Thread) {
    q += "&thread=all";
  } else if (req.RuntimeThread) {
    q += "&thread=runtime";
  } else if (req.Thread) {
    q += "&thread=os";
  }
  if (req.BlockRate > 0) q += fmt::format("&block={}", req.BlockRate);
  if (req.MutexFraction > 0) q += fmt::format("&mutex={}", req.MutexFraction);
  return q;
}

// The request goes to the node that req.Host names. A transport failure becomes a host error and a
// non-200 status becomes the answer's error; a 200 body is closed unread, and a failed close is
// still reported.
Error StartProfiling(const Context& ctx, Client& c, const StartProfilingRequest& req) {
  const std::string target = HostURL(req.Host);
  net::ClientRequest hr;
  hr.Method = "POST";
  hr.URL = JoinURL(target, {kPprofPath}) + StartProfilingQuery(req);
  hr.Header.Set("Accept", api::kContentTypeBinary);
  auto resp = c.Direct(ctx, hr);
  if (!resp) return MakeHostError(target, resp.error());
  if (resp->Status != status::OK) return AnswerError(target, *resp);
  if (Error err = CloseResponseBody(*resp)) return MakeHostError(target, err);
  return {};
}

Result<messages::ProfileStatusResponse> ProfilingStatus(const Context& ctx, Client& c,
                                                        std::string_view host) {
  const std::string target = HostURL(host);
  net::ClientRequest hr;
  hr.Method = "GET";
  hr.URL = JoinURL(target, {kPprofPath});
  hr.Header.Set("Accept", api::kContentTypeBinary);
  auto resp = c.Direct(ctx, hr);
  if (!resp) return Fail(MakeHostError(target, resp.error()));
  if (resp->Status != status::OK) return Fail(AnswerError(target, *resp));
  messages::ProfileStatusResponse::Proto msg;
  // The body is closed even when reading fails; the read error is reported ahead of the close
  // error.
  Error err = ReadProtoResponse(*resp, msg);
  Error closeErr = resp->Close();
  if (err) return Fail(MakeHostError(target, err));
  if (closeErr) return Fail(MakeHostError(target, closeErr));
  messages::ProfileStatusResponse out;
  if (Error convErr = out.UnmarshalPB(msg)) return Fail(MakeHostError(target, convErr));
  return out;
}

Result<std::unique_ptr<ProfileResponse>> StopProfiling(const Context& ctx, Client& c,
                                                       std::string_view host) {
  const std::string target = HostURL(host);
  net::ClientRequest hr;
  hr.Method = "DELETE";
  hr.URL = JoinURL(target, {kPprofPath});
  hr.Header.Add("Accept", "application/*");
  hr.Header.Add("Accept", "gzip");
  auto resp = c.Direct(ctx, hr);
  if (!resp) return Fail(MakeHostError(target, resp.error()));
  if (resp->Status != status::OK) return Fail(AnswerError(target, *resp));
  // The encoding is read before the response is moved into out, because the header is not
  // reachable through resp afterwards.
  const bool compressed = resp->Header.Get("Content-Encoding") == "gzip";
  std::unique_ptr<ProfileResponse> out(new ProfileResponse(target, std::move(*resp)));
  if (compressed) {
    // The gzip reader reads from out's own response, so it is created only after out has taken
    // ownership.
    auto gz = net::GzipReader::New(out->resp_);
    if (!gz) {
      (void)out->Close();  // the gzip error is the one to report
      return Fail(MakeHostError(target, gz.error()));
    }
    out->gzip_ = std::move(*gz);
  }
  return out;
}

}  // namespace kyrix::client
