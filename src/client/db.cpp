#include "client/db.h"

#include "api/headers.h"
#include "base/status.h"

namespace kyrix::client {

namespace {

constexpr std::string_view kDBPath = "/v1/db";

}  // namespace

HostStream::HostStream(std::string host, net::Response resp)
    : host_(std::move(host)), resp_(std::move(resp)) {}

// A close error has nobody to go to once the stream is dropped unread.
HostStream::~HostStream() { (void)Close(); }

Result<size_t> HostStream::Read(std::span<uint8_t> buf) {
  if (closed_) return size_t{0};
  auto n = gzip_ ? gzip_->Read(buf) : resp_.Read(buf);
  if (!n) return Fail(MakeHostError(host_, n.error()));
  // The end of the body: hand the connection back at once rather than when the caller closes.
  if (*n == 0 && !buf.empty()) {
    if (Error err = Close()) return Fail(MakeHostError(host_, err));
  }
  return n;
}

Error HostStream::Close() {
  if (closed_) return closeErr_;
  closed_ = true;
  gzip_.reset();
  closeErr_ = resp_.Close();
  return closeErr_;
}

Result<std::unique_ptr<ReadDBResponse>> ReadDB(const Context& ctx, Client& c,
                                               std::string_view host) {
  net::ClientRequest req;
  req.Method = "GET";
  std::string target;
  if (host.empty()) {
    auto t = c.Balancer().URL({kDBPath});
    if (!t) return Fail(MakeHostError(std::string(), t.error()));
    req.URL = std::move(t->URL);
    target = std::move(t->Host);
  } else {
    target = HostURL(host);
    req.URL = JoinURL(target, {kDBPath});
  }
  req.Header.Add("Accept", "application/*");
  req.Header.Add("Accept", "gzip");

  auto resp = host.empty() ? c.Balanced(ctx, req) : c.Direct(ctx, req);
  if (!resp) return Fail(MakeHostError(target, resp.error()));
  if (resp->Status != status::OK) return Fail(AnswerError(target, *resp));
  const bool compressed = resp->Header.Get("Content-Encoding") == "gzip";
  std::unique_ptr<ReadDBResponse> out(new ReadDBResponse(target, std::move(*resp)));
  if (compressed) {
    auto gz = net::GzipReader::New(out->resp_);
    if (!gz) {
      (void)out->Close();  // the gzip error is the one to report
      return Fail(MakeHostError(target, gz.error()));
    }
    out->gzip_ = std::move(*gz);
  }
  return out;
}

Error WriteDB(const Context& ctx, Client& c, std::string_view host, io::Reader& body,
              int64_t length) {
  if (host.empty()) return MakeHostError(std::string(), Error::New("kms: no host specified"));
  const std::string target = HostURL(host);
  net::ClientRequest req;
  req.Method = "PUT";
  req.URL = JoinURL(target, {kDBPath});
  req.Header.Set("Accept", api::kContentTypeBinary);
  req.Header.Set("Content-Type", api::kContentTypeBinary);
  req.BodyReader = &body;
  req.ContentLength = length < 0 ? -1 : length;

  auto resp = c.Direct(ctx, req);
  if (!resp) return MakeHostError(target, resp.error());
  if (resp->Status != status::OK) return AnswerError(target, *resp);
  // The restore was applied; a failed close only keeps the connection from being reused.
  (void)CloseResponseBody(*resp);
  return {};
}

}  // namespace kyrix::client
