/*
 * Sends this node's calls to other cluster nodes over HTTP in the binary encoding. `newRequest`
 * sets the method, URL and headers. `send` attaches either an in-memory body or a streamed reader
 * and passes the reply through `checkStatus`. Any non-200 reply becomes the Error decoded from its
 * body. `post` encodes a protobuf message into a pooled buffer before `postBody`, which closes the
 * reply. `startReplicate` and `startedPost::Finish` split one replication call into send and wait.
 */
#include "server/rpc.h"

#include "api/message.h"
#include "base/status.h"

namespace kyrix::server {

namespace {

constexpr std::string_view kBinary = "application/octet-stream";
constexpr std::string_view kReplicatePath = "/v1/rpc/replicate";

// Content-Type and Accept are both set to the binary type, so the peer answers, errors included,
// in the same encoding.
net::ClientRequest newRequest(const kms::Addr& node, std::string_view method,
                              std::string_view path) {
  net::ClientRequest req;
  req.Method = std::string(method);
  req.URL = node.URL({path});
  req.Header.Set("Content-Type", kBinary);
  req.Header.Set("Accept", kBinary);
  return req;
}

// A non-200 answer becomes the error it carries; the response is returned open for callers
// that read a body.
Result<net::Response> checkStatus(Result<net::Response> resp) {
  // A transport failure is passed on unchanged; only a received reply is inspected.
  if (!resp) return Fail(resp.error());
  if (resp->Status != status::OK) {
    Error err = api::ReadError(resp->Status, resp->Header, resp->ContentLength, *resp);
    (void)resp->Close();  // the answer's error is the one to report
    return Fail(err);
  }
  return resp;
}

// Sends one request and checks the status; the response is returned open for callers that
// read a body, and closed otherwise.
Result<net::Response> send(const Context& ctx, net::Client& client, const kms::Addr& node,
                           std::string_view method, std::string_view path,
                           std::span<const uint8_t> body, io::Reader* stream = nullptr,
                           int64_t length = -1) {
  net::ClientRequest req = newRequest(node, method, path);
  // A stream takes precedence: `body` is ignored, and `length` defaults to -1 when the caller
  // gives none.
  if (stream) {
    req.BodyReader = stream;
    req.ContentLength = length;
  } else {
    req.Body = body;
  }
  return checkStatus(client.Do(ctx, req));
}

Error postBody(const Context& ctx, net::Client& client, const kms::Addr& node,
               std::string_view path, std::span<const uint8_t> body) {
  // The reply is closed here, so the result is the Close error when the status was 200.
  auto resp = send(ctx, client, node, "POST", path, body);
  if (!resp) return resp.error();
  return resp->Close();
}

Error post(const Context& ctx, net::Client& client, const kms::Addr& node, std::string_view path,
           const google::protobuf::MessageLite& msg) {
  auto buf = encodeMessage(msg);
  if (!buf) return buf.error();
  return postBody(ctx, client, node, path, (*buf)->span());
}

}  // namespace

Result<api::pool::Lease> encodeMessage(const google::protobuf::MessageLite& msg) {
  // ByteSizeLong computes and caches the sizes that SerializeWithCachedSizesToArray then relies
  // on, so the buffer matches exactly. For an empty message, size 0, the size check keeps a false
  // return from counting as failure.
  api::pool::Lease buf(msg.ByteSizeLong());
  buf->resize(msg.ByteSizeLong());
  if (!msg.SerializeWithCachedSizesToArray(buf->data()) && buf->size() > 0) {
    return Fail(Errorf("kms: failed to encode {}", msg.GetTypeName()));
  }
  return buf;
}

Error startedPost::Finish() {
  // A second Finish, or one on a startedPost whose start failed, reports this error, because
  // Pending is reset below.
  if (!Pending) return Error::New("kms: no call in flight");
  auto resp = checkStatus(Pending->Wait());
  // Reset before the result is examined, so the call in flight is consumed whether it succeeded or
  // not.
  Pending.reset();
  if (!resp) return resp.error();
  return resp->Close();
}

std::unique_ptr<startedPost> startReplicate(const Context& ctx, net::Client& client,
                                            const kms::Addr& node, std::span<const uint8_t> body) {
  auto p = std::make_unique<startedPost>();
  // The request is kept inside the returned object so it outlives the pending reply; the body span
  // is only referenced, so the caller keeps it valid.
  p->Req = newRequest(node, "POST", kReplicatePath);
  p->Req.Body = body;
  p->Pending = client.Start(ctx, p->Req);
  // An empty Pending means nothing was sent; null tells the caller to fall back to a blocking
  // call.
  if (!p->Pending) return nullptr;
  return p;
}

Error requestVote(const Context& ctx, net::Client& client, const kms::Addr& node,
                  const quexorg::kms::api::VoteRPCRequest& req) {
  return post(ctx, client, node, "/v1/rpc/vote", req);
}

Error replicate(const Context& ctx, net::Client& client, const kms::Addr& node,
                const quexorg::kms::api::ReplicateRPCRequest& req) {
  return post(ctx, client, node, kReplicatePath, req);
}

Error replicateEncoded(const Context& ctx, net::Client& client, const kms::Addr& node,
                       std::span<const uint8_t> body) {
  return postBody(ctx, client, node, kReplicatePath, body);
}

Error forward(const Context& ctx, net::Client& client, const kms::Addr& node,
              const quexorg::kms::api::ForwardRPCRequest& req) {
  return post(ctx, client, node, "/v1/rpc/forward", req);
}

Error writeDB(const Context& ctx, net::Client& client, const kms::Addr& node, io::Reader& body,
              int64_t length) {
  // The empty span is unused because a stream is given.
  auto resp = send(ctx, client, node, "PUT", "/v1/db", {}, &body, length);
  if (!resp) return resp.error();
  return resp->Close();
}

Result<quexa::kms::ServerStatusResponse> nodeStatus(const Context& ctx, net::Client& client,
                                                    const kms::Addr& node) {
  auto resp = send(ctx, client, node, "GET", "/v1/rpc/status", {});
  if (!resp) return Fail(resp.error());
  quexa::kms::ServerStatusResponse status;
  // The reply body is decoded into status; a decode error takes precedence over the Close result,
  // which is dropped.
  Error err = api::ReadMessage(resp->Header, resp->ContentLength, *resp, status);
  (void)resp->Close();  // the status is read in full (or refused); closing decides only reuse
  if (err) return Fail(err);
  return status;
}

}  // namespace kyrix::server
