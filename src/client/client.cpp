/*
 * Builds a Client from a Config and sends KMS command batches and other requests through it. New
 * checks the authentication choice, sets up one net::Client and hands that same instance to the
 * LoadBalancer through a NetTransport, so balanced and direct requests share one connection pool.
 * Send posts a batch either to a balancer-chosen node with failover or straight to a named node.
 * The response helpers turn non-200 answers into host errors and read bodies under the 64 MiB
 * limit.
 */
#include "client/client.h"

#include <climits>

#include <google/protobuf/message.h>
#include <google/protobuf/message_lite.h>

#include "api/headers.h"
#include "api/message.h"
#include "base/io.h"
#include "base/status.h"

namespace kyrix::client {

namespace {

constexpr std::string_view kHTTP = "http://";
constexpr std::string_view kHTTPS = "https://";

// The C-locale white space set, independent of the process locale.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Appends "/v1/kms" or "/v1/kms/<enclave>" with the enclave as one escaped path segment.
void appendKMSPath(std::string& url, std::string_view enclave) {
  url.append("/v1/kms");
  if (enclave.empty()) return;
  url.push_back('/');
  // Escaping keeps the enclave one path segment: "a/b" becomes "a%2Fb".
  url.append(EscapePathSegment(enclave));
}

}  // namespace

const Error& EndOfList() {
  static const Error err = Error::New("kms: end of list");
  return err;
}

std::string NormalizeEndpoint(std::string_view endpoint) {
  while (!endpoint.empty() && isSpace(endpoint.front())) endpoint.remove_prefix(1);
  while (!endpoint.empty() && isSpace(endpoint.back())) endpoint.remove_suffix(1);
  if (endpoint.starts_with(kHTTP)) endpoint.remove_prefix(kHTTP.size());
  if (endpoint.starts_with(kHTTPS)) endpoint.remove_prefix(kHTTPS.size());
  // "host:7373/" names the same node as "host:7373"; the balancer compares hosts by text.
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  return std::string(endpoint);
}

Client::Client(std::shared_ptr<net::Client> http, std::unique_ptr<LoadBalancer> lb)
    : http_(std::move(http)), lb_(std::move(lb)) {}

Result<std::shared_ptr<Client>> Client::New(Config cfg) {
  const bool hasCert = cfg.TLS && cfg.TLS->Certificate.has_value();
  // Exactly one way to authenticate is accepted, an API key or a client certificate: neither fails
  // here, both fail below.
  if (!cfg.APIKey && !hasCert) {
    return Fail(Error::New("kms: invalid config: no API key or TLS client certificate provided"));
  }
  if (cfg.APIKey && hasCert) {
    return Fail(Error::New("kms: invalid config: 'APIKey' and 'TLS.Certificates' are present"));
  }
  TLSConfig tls = cfg.TLS.value_or(TLSConfig{});
  if (tls.RootCAs && !tls.RootCAsFile.empty()) {
    return Fail(Error::New("kms: invalid config: 'TLS.RootCAs' and 'TLS.RootCAsFile' are present"));
  }

  net::ClientConfig nc;
  if (cfg.APIKey) {
    auto cert = mtls::GenerateCertificate(*cfg.APIKey);
    if (!cert) return Fail(cert.error());
    nc.TLS.Certificate = std::move(*cert);
  } else {
    nc.TLS.Certificate = tls.Certificate;
  }
  std::optional<mtls::CertPool> roots = tls.RootCAs;
  // A roots file replaces the in-memory pool, which is empty here since the two settings are
  // exclusive.
  if (!tls.RootCAsFile.empty()) {
    auto pool = mtls::ReadCertPool(tls.RootCAsFile);
    if (!pool) return Fail(pool.error());
    roots = std::move(*pool);
  }
  // The transport takes its own reference to the store.
  if (roots) nc.TLS.RootCAs = roots->Store();
  nc.TLS.InsecureSkipVerify = tls.InsecureSkipVerify;
  nc.TLS.ServerName = tls.ServerName;
  nc.Timeout = std::chrono::nanoseconds::zero();
  nc.ConnectTimeout = std::chrono::seconds(30);
  nc.HandshakeTimeout = std::chrono::seconds(10);
  nc.IdleTimeout = std::chrono::seconds(90);
  nc.KeepAlive = std::chrono::seconds(30);
  nc.MaxIdlePerHost = 50;
  nc.Proxy = std::move(cfg.Proxy);
  nc.IOThreads = cfg.IOThreads;
  auto http = net::Client::New(std::move(nc));
  if (!http) return Fail(http.error());

  std::vector<std::string> hosts;
  hosts.reserve(cfg.Endpoints.size());
  for (const auto& e : cfg.Endpoints) hosts.push_back(NormalizeEndpoint(e));
  if (hosts.empty()) hosts.emplace_back(kDefaultEndpoint);
  // The transport gets a copy of the shared_ptr in *http before the move below, so the balancer
  // and Direct share one net::Client and its connection pool.
  auto lb = std::make_unique<LoadBalancer>(std::make_shared<NetTransport>(*http), std::move(hosts),
                                           cfg.FailureWindow);
  // Uses new rather than make_shared, since the constructor is private.
  return std::shared_ptr<Client>(new Client(std::move(*http), std::move(lb)));
}

Result<net::Response> Client::Direct(const Context& ctx, const net::ClientRequest& req) {
  return http_->Do(ctx, req);
}

Result<net::Response> Client::Balanced(const Context& ctx, net::ClientRequest& req) {
  return lb_->RoundTrip(ctx, req);
}

Result<Reply> Client::Send(const Context& ctx, const BatchRequest& b) {
  std::string host;
  if (!b.Host.empty()) {
    host = HostURL(b.Host);
  } else {
    auto h = lb_->Host();
    // An empty host list fails here, with no node named in the error.
    if (!h) return Fail(MakeHostError(std::string(), h.error()));
    host = HostURL(*h);
  }

  // One request object per thread: its URL and header storage are reused by every batch the
  // thread sends, so steady traffic does not allocate them again.
  thread_local net::ClientRequest req;
  req.Method = "POST";
  req.URL.assign(host);
  appendKMSPath(req.URL, b.Enclave);
  req.Header.Clear();
  req.Header.Set("Accept", "application/*");
  req.Header.Set("Content-Type", api::kContentTypeBinary);
  req.Body = b.Body;
  // A span body with no reader lets LoadBalancer::RoundTrip re-send the batch to other nodes.
  req.BodyReader = nullptr;
  req.ContentLength = static_cast<int64_t>(b.Body.size());

  auto resp = b.Host.empty() ? lb_->RoundTrip(ctx, req) : http_->Do(ctx, req);
  // Cleared at once, so the thread-local request never keeps pointing at the caller's buffer after
  // return.
  req.Body = {};
  if (!resp) return Fail(MakeHostError(std::move(host), resp.error()));
  if (resp->Status != status::OK) return Fail(AnswerError(std::move(host), *resp));
  // host is the node chosen before sending; failover may have moved req.URL to another node.
  return Reply{std::move(*resp), std::move(host)};
}

Error AppendFramePB(api::Buffer& dst, cmds::Command cmd, const google::protobuf::MessageLite* msg) {
  return cmds::AppendPB(dst, cmd, msg);
}

Error ReadErrorResponse(net::Response& resp) {
  std::string_view ct = resp.Header.Get("Content-Type");
  // An exact match is required, so "application/json; charset=utf-8" takes the text path.
  if (ct == api::kContentTypeBinary || ct == api::kContentTypeJSON) {
    return api::ReadError(resp.Status, resp.Header, resp.ContentLength, resp);
  }
  // Every other content type (parameters included) carries the message as plain text.
  api::Header text;
  text.Set("Content-Type", "text/plain");
  return api::ReadError(resp.Status, text, resp.ContentLength, resp);
}

Error AnswerError(std::string host, net::Response& resp) {
  Error err = ReadErrorResponse(resp);
  // The answer's error is the one to report; closing only decides whether the connection is
  // reused.
  (void)resp.Close();
  return MakeHostError(std::move(host), std::move(err));
}

Result<api::Buffer> ReadResponseBody(net::Response& resp, std::string_view host) {
  if (resp.ContentLength < 0) {
    return Fail(
        MakeHostError(std::string(host),
                      Error::Status(status::LengthRequired, "request content length is negative")));
  }
  // Checked before allocating, so an announced length over 64 MiB allocates nothing.
  if (resp.ContentLength > kMaxResponseBody) {
    return Fail(MakeHostError(std::string(host),
                              Errorf("kms: response body of {} bytes exceeds the limit of {} bytes",
                                     resp.ContentLength, kMaxResponseBody)));
  }
  const auto n = static_cast<size_t>(resp.ContentLength);
  api::pool::Lease buf(n);
  // ReadFull needs all n bytes, so a body shorter than announced fails; a length of zero gives an
  // empty buffer.
  buf->resize(n);
  if (Error err = io::ReadFull(resp, buf->span()); err) {
    return Fail(MakeHostError(std::string(host), std::move(err)));
  }
  return std::move(*buf);
}

Error ReadProtoResponse(net::Response& resp, google::protobuf::Message& m) {
  // Only the upper limit is checked here; a negative length is passed on to api::ReadMessage.
  if (resp.ContentLength > kMaxResponseBody) {
    return Errorf("kms: response body of {} bytes exceeds the limit of {} bytes",
                  resp.ContentLength, kMaxResponseBody);
  }
  return api::ReadMessage(resp.Header, resp.ContentLength, resp, m);
}

}  // namespace kyrix::client
