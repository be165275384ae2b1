// Subscriptions to the log stream ("/v1/debug/log" POST bodies) from arbitrary bytes: the first
// byte chooses the binary or the JSON encoding, the rest is the body. A request that is
// accepted keeps its filters as sent, and its IP filter prints to a text that parses back to it.

#include <cstdint>
#include <string>

#include "api/message.h"
#include "base/ip_addr.h"
#include "fuzz_support.h"
#include "quiet_protobuf.h"
#include "request.pb.h"
#include "server/handler_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kyrix;
  fuzz::Input in(data, size);
  const api::Encoding encoding = in.Byte() & 1 ? api::Encoding::JSON : api::Encoding::Binary;
  quexa::kms::LogRequest msg;
  if (api::DecodeMessage(in.Rest(), encoding, msg)) return 0;

  auto req = server::ParseLogRequest(msg);
  if (!req) return 0;
  FUZZ_CHECK(req->Message == msg.message() && req->Method == msg.method() &&
             req->Path == msg.path());
  FUZZ_CHECK(req->Since.has_value() == msg.has_since());
  FUZZ_CHECK(req->IP.Valid() == !msg.ip().empty());
  if (req->IP.Valid()) {
    const std::string printed = req->IP.String();
    auto again = ParseIP(printed);
    FUZZ_CHECK(again.has_value() && *again == req->IP, "IP '%s' changed on a round trip",
               printed.c_str());
  }
  return 0;
}
