// The client library: a Client talks to the nodes of one cluster over HTTPS with mutual TLS.
//
// KMS operations travel through Send: their command frames go in one POST to "/v1/kms" (cluster
// and enclave-set commands) or "/v1/kms/<enclave>", sent to a node chosen by the LoadBalancer
// (with failover), or to one named node. Operations that concern one node (logs, profiling,
// backups) use Direct() or Balanced() with the response helpers below; they may live in their
// own files as free functions over a Client.
//
// Errors: every failed request is a host error (client/error.h) naming the node; a server's
// answer other than 200 is wrapped as Error::Status(code, message), so StatusOf and Is find it.
// Request values that cannot be encoded are returned unchanged before anything is sent.
//
// Thread safety: a Client is shared by any number of threads (connections are pooled and kept
// alive, up to 50 idle per node). Responses, Pages and Iters belong to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/pool.h"
#include "base/context.h"
#include "base/error.h"
#include "client/balancer.h"
#include "client/error.h"
#include "client/iter.h"
#include "cmds/command.h"
#include "cmds/encoding.h"
#include "messages/commands.h"
#include "messages/request.h"
#include "messages/response.h"
#include "mtls/certificate.h"
#include "mtls/private_key.h"
#include "net/client.h"

namespace google::protobuf {
class Message;
class MessageLite;
}  // namespace google::protobuf

namespace kyrix::client {

inline constexpr std::string_view kDefaultEndpoint = "127.0.0.1:7373";

// TLS settings of a client. Copied by NewClient; never modified.
struct TLSConfig {
  // The client certificate presented to every server that asks; exclusive with Config.APIKey.
  std::optional<mtls::TLSCertificate> Certificate{};
  // Trusted server roots. RootCAsFile names a PEM file or a directory of PEM files, trusted in
  // addition to the system roots. Neither: the system roots.
  std::optional<mtls::CertPool> RootCAs{};
  std::string RootCAsFile{};
  // No verification of the servers at all.
  bool InsecureSkipVerify = false;
  // Server name to send and verify instead of the host of each URL.
  std::string ServerName{};
};

struct Config {
  // Nodes as "host:port", optionally prefixed with "https://" or "http://". None: 127.0.0.1:7373.
  std::vector<std::string> Endpoints{};
  // The key the client authenticates with; a client certificate is made from it.
  std::shared_ptr<const mtls::PrivateKey> APIKey{};
  std::optional<TLSConfig> TLS{};
  // Threads driving the network I/O; more help a process that sends from many threads at once.
  size_t IOThreads = 1;
  // Proxy settings; nullopt: from the environment (HTTPS_PROXY, NO_PROXY).
  std::optional<net::ProxySettings> Proxy{};
  // Failure window of the load balancer; zero: 30 s.
  std::chrono::nanoseconds FailureWindow{0};
};

// One batch for Send.
struct BatchRequest {
  std::string_view Host{};          // send to exactly this node (no balancing, no failover)
  std::string_view Enclave{};       // enclave of the commands; empty for cluster commands
  std::span<const uint8_t> Body{};  // command frames
};

// A 200 answer of Send.
struct Reply {
  net::Response Response;  // the caller reads and closes the body
  std::string Host;        // "https://host:port": the node the request was first created for
};

class Client {
 public:
  // Checks cfg ("kms: invalid config: ..."), makes the client certificate of APIKey and sets up
  // the shared HTTPS transport and the balancer.
  static Result<std::shared_ptr<Client>> New(Config cfg);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the frames of req in one POST and returns the 200 answer; every other outcome is a
  // host error.
  Result<Reply> Send(const Context& ctx, const BatchRequest& req);

  // A copy of the balancer's host list.
  std::vector<std::string> Hosts() const { return lb_->Hosts(); }

  // The plain transport: exactly the request's URL, no failover.
  Result<net::Response> Direct(const Context& ctx, const net::ClientRequest& req);
  // Through the balancer: req.URL names the first node to try (see LoadBalancer::RoundTrip).
  Result<net::Response> Balanced(const Context& ctx, net::ClientRequest& req);
  LoadBalancer& Balancer() noexcept { return *lb_; }
  const LoadBalancer& Balancer() const noexcept { return *lb_; }

  // ---- cluster ----
  Result<messages::ClusterStatusResponse> ClusterStatus(const Context& ctx);
  // On success the host joins the balancer's list.
  Error AddNode(const Context& ctx, const messages::AddClusterNodeRequest& req);
  // On success every entry naming the host leaves the balancer's list.
  Error RemoveNode(const Context& ctx, const messages::RemoveClusterNodeRequest& req);
  // Sent to req.Host (balanced when empty).
  Error EditCluster(const Context& ctx, const messages::EditClusterRequest& req);

  // ---- enclaves ----
  Error CreateEnclave(const Context& ctx, const messages::CreateEnclaveRequest& req);
  Error DeleteEnclave(const Context& ctx, const messages::DeleteEnclaveRequest& req);
  Result<std::vector<messages::EnclaveStatusResponse>> EnclaveStatus(
      const Context& ctx, std::span<const messages::EnclaveStatusRequest> reqs);
  Result<Page<messages::EnclaveStatusResponse>> ListEnclaves(const Context& ctx,
                                                             const messages::ListRequest& req);

  // ---- keys ----
  Error CreateKey(const Context& ctx, std::string_view enclave,
                  const messages::CreateKeyRequest& req);
  Error DeleteKey(const Context& ctx, std::string_view enclave,
                  const messages::DeleteKeyRequest& req);
  Error ImportKey(const Context& ctx, std::string_view enclave,
                  const messages::ImportKeyRequest& req);
  Result<std::vector<messages::KeyStatusResponse>> KeyStatus(
      const Context& ctx, std::string_view enclave,
      std::span<const messages::KeyStatusRequest> reqs);
  Result<std::vector<messages::EncryptResponse>> Encrypt(
      const Context& ctx, std::string_view enclave, std::span<const messages::EncryptRequest> reqs);
  Result<std::vector<messages::DecryptResponse>> Decrypt(
      const Context& ctx, std::string_view enclave, std::span<const messages::DecryptRequest> reqs);
  Result<std::vector<messages::GenerateKeyResponse>> GenerateKey(
      const Context& ctx, std::string_view enclave,
      std::span<const messages::GenerateKeyRequest> reqs);
  // The enclave is req.Enclave.
  Result<Page<messages::KeyStatusResponse>> ListKeys(const Context& ctx,
                                                     const messages::ListRequest& req);

  // ---- policies ----
  Error CreatePolicy(const Context& ctx, std::string_view enclave,
                     const messages::CreatePolicyRequest& req);
  Error DeletePolicy(const Context& ctx, std::string_view enclave,
                     const messages::DeletePolicyRequest& req);
  Error AssignPolicy(const Context& ctx, std::string_view enclave,
                     const messages::AssignPolicyRequest& req);
  Result<std::vector<messages::PolicyResponse>> GetPolicy(
      const Context& ctx, std::string_view enclave, std::span<const messages::PolicyRequest> reqs);
  Result<std::vector<messages::PolicyStatusResponse>> PolicyStatus(
      const Context& ctx, std::string_view enclave, std::span<const messages::PolicyRequest> reqs);
  Result<Page<messages::PolicyStatusResponse>> ListPolicies(const Context& ctx,
                                                            const messages::ListRequest& req);

  // ---- identities ----
  Error CreateIdentity(const Context& ctx, std::string_view enclave,
                       const messages::CreateIdentityRequest& req);
  Error DeleteIdentity(const Context& ctx, std::string_view enclave,
                       const messages::DeleteIdentityRequest& req);
  Result<std::vector<messages::IdentityResponse>> GetIdentity(
      const Context& ctx, std::string_view enclave,
      std::span<const messages::IdentityRequest> reqs);
  Result<Page<messages::IdentityResponse>> ListIdentities(const Context& ctx,
                                                          const messages::ListRequest& req);

 private:
  Client(std::shared_ptr<net::Client> http, std::unique_ptr<LoadBalancer> lb);

  // The operation shapes (client/ops_impl.h); request and response types come from the
  // command's catalogue row.
  template <const cmds::Command& C>
  Error write(const Context& ctx, std::string_view host, std::string_view enclave,
              const messages::RequestOf<C>& req);
  template <const cmds::Command& C>
  Result<std::vector<messages::ResponseOf<C>>> read(const Context& ctx, std::string_view enclave,
                                                    std::span<const messages::RequestOf<C>> reqs);
  template <const cmds::Command& C>
  Result<Page<typename messages::ResponseOf<C>::Value>> list(const Context& ctx,
                                                             const messages::ListRequest& req);

  std::shared_ptr<net::Client> http_;
  std::unique_ptr<LoadBalancer> lb_;
};

// NewClient is Client::New.
inline Result<std::shared_ptr<Client>> NewClient(Config cfg) { return Client::New(std::move(cfg)); }

// Normalises an endpoint: white space trimmed, then a leading "http://" and then a leading
// "https://" removed.
std::string NormalizeEndpoint(std::string_view endpoint);

// ---- frames ----

// Appends one frame for cmd carrying msg (nullptr: no message) to dst; dst is unchanged on
// failure.
Error AppendFramePB(api::Buffer& dst, cmds::Command cmd, const google::protobuf::MessageLite* msg);

// Converts value to its message and appends its frame; secrets in the temporary message are
// wiped.
template <cmds::PBConvertible T>
Error AppendFrame(api::Buffer& dst, cmds::Command cmd, const T& value) {
  typename T::Proto msg;
  Error err = value.MarshalPB(msg);
  if (!err) err = AppendFramePB(dst, cmd, &msg);
  cmds::internal::cleanse<T>(msg);
  return err;
}

// ---- responses ----

// Largest response body read into memory; a larger announced length is refused rather than
// allocated.
inline constexpr int64_t kMaxResponseBody = 64 << 20;

// The Error(status, message) of a non-200 answer: the ErrResponse message for the content types
// "application/octet-stream" and "application/json", otherwise the body as text; at most 5000
// bytes are read; a failure to read or decode becomes the message. Never fails.
Error ReadErrorResponse(net::Response& resp);
// The same as a host error for host, with the answer closed: what a request returns for a
// non-200 answer.
Error AnswerError(std::string host, net::Response& resp);

// Reads the whole body of announced length into a pooled buffer (hold it in an
// api::pool::Lease). Unknown length: 411 "request content length is negative". Failures are host
// errors for host.
Result<api::Buffer> ReadResponseBody(net::Response& resp, std::string_view host);

// Decodes every result frame of the body with cmd, in body order. Failures are host errors
// for host; nothing decoded before a failure is returned.
template <cmds::PBConvertible T>
Result<std::vector<T>> DecodeResponse(net::Response& resp, std::string_view host,
                                      cmds::Command cmd) {
  auto read = ReadResponseBody(resp, host);
  if (!read) return Fail(read.error());
  api::pool::Lease body(std::move(*read));
  std::vector<T> out;
  std::span<const uint8_t> rest = body->span();
  Error err;
  while (!rest.empty()) {
    T& v = out.emplace_back();
    auto next = cmds::Decode(rest, cmd, v);
    if (!next) {
      err = MakeHostError(std::string(host), next.error());
      break;
    }
    rest = *next;
  }
  if (err) return Fail(std::move(err));
  return out;
}

// Decodes exactly one frame with cmd into out; bytes after it fail with
// "kms: response body contains additional data". Failures are host errors for host.
template <cmds::PBConvertible T>
Error DecodeResponseMessage(net::Response& resp, std::string_view host, cmds::Command cmd, T& out) {
  auto read = ReadResponseBody(resp, host);
  if (!read) return read.error();
  api::pool::Lease body(std::move(*read));
  Error err;
  auto rest = cmds::Decode(body->span(), cmd, out);
  if (!rest) {
    err = MakeHostError(std::string(host), rest.error());
  } else if (!rest->empty()) {
    err =
        MakeHostError(std::string(host), Error::New("kms: response body contains additional data"));
  }
  return err;
}

// Reads a plain message body (endpoints other than the KMS one): binary when the content type
// is exactly "application/octet-stream", proto3 JSON otherwise. Unknown length: the 411 error
// "request content length is negative" (not wrapped).
Error ReadProtoResponse(net::Response& resp, google::protobuf::Message& m);

}  // namespace kyrix::client
