// The three shapes of KMS operations, shared by the operation files of the client library:
// single-command writes, multi-request reads and listings. Internal to src/client.
#pragma once

#include <type_traits>
#include <utility>

#include "api/pool.h"
#include "client/client.h"

namespace kyrix::client {

// Room for one typical command frame; batches take this much per command so that they rarely
// need to grow.
inline constexpr size_t kFrameBudget = 128;

// Encodes one frame (an encoding error is returned unchanged, nothing is sent), sends it and
// closes the 200 answer unread.
template <const cmds::Command& C>
Error Client::write(const Context& ctx, std::string_view host, std::string_view enclave,
                    const messages::RequestOf<C>& req) {
  static_assert(std::is_void_v<messages::ResponseOf<C>>, "a read command sent as a write");
  constexpr cmds::Command cmd = C;
  api::pool::Lease buf(kFrameBudget);
  if (Error err = AppendFrame(*buf, cmd, req); err) return err;
  auto reply = Send(ctx, BatchRequest{.Host = host, .Enclave = enclave, .Body = buf->span()});
  if (!reply) return reply.error();
  return CloseResponseBody(reply->Response);
}

// One frame per request in one batch; the result frames come back in request order.
template <const cmds::Command& C>
Result<std::vector<messages::ResponseOf<C>>> Client::read(
    const Context& ctx, std::string_view enclave, std::span<const messages::RequestOf<C>> reqs) {
  using Req = messages::RequestOf<C>;
  using Resp = messages::ResponseOf<C>;
  static_assert(!std::is_void_v<Resp>, "a write command sent as a read");
  constexpr cmds::Command cmd = C;
  if (reqs.empty()) return std::vector<Resp>{};
  api::pool::Lease buf(kFrameBudget * reqs.size());
  for (const Req& r : reqs) {
    if (Error err = AppendFrame(*buf, cmd, r); err) {
      return Fail(MakeHostError(std::string(), std::move(err)));
    }
  }
  auto reply = Send(ctx, BatchRequest{.Host = {}, .Enclave = enclave, .Body = buf->span()});
  if (!reply) return Fail(reply.error());
  auto out = DecodeResponse<Resp>(reply->Response, reply->Host, cmd);
  // The answer is read in full (or refused); a failed close only keeps the connection from
  // being reused.
  (void)CloseResponseBody(reply->Response);
  return out;
}

// One listing request; the answer is exactly one list message.
template <const cmds::Command& C>
Result<Page<typename messages::ResponseOf<C>::Value>> Client::list(
    const Context& ctx, const messages::ListRequest& req) {
  using List = messages::ResponseOf<C>;
  using Item = typename List::Value;
  static_assert(std::is_same_v<messages::RequestOf<C>, messages::ListRequest>, "not a listing");
  constexpr cmds::Command cmd = C;
  api::pool::Lease buf(kFrameBudget);
  if (Error err = AppendFrame(*buf, cmd, req); err) return Fail(std::move(err));
  // Enclave listings are cluster-wide: their path names no enclave.
  std::string_view enclave = cmd == cmds::EnclaveList ? std::string_view() : req.Enclave;
  auto reply = Send(ctx, BatchRequest{.Host = {}, .Enclave = enclave, .Body = buf->span()});
  if (!reply) return Fail(reply.error());
  List msg;
  Error err = DecodeResponseMessage(reply->Response, reply->Host, cmd, msg);
  (void)CloseResponseBody(reply->Response);  // as in read
  if (err) return Fail(std::move(err));
  return Page<Item>{std::move(msg.Items), std::move(msg.ContinueAt)};
}

}  // namespace kyrix::client
