/*
 * Turns internal errors into the public kyrix::Status and renders Status values as text. ToStatus
 * unwraps an optional host error to get the node name, then classifies the inner cause. An HTTP
 * answer maps through codeOf, and cancellation and deadline map to their own codes. Anything else
 * becomes kUnavailable when a node was named, and kInvalidArgument otherwise. Status keeps
 * message, host and HTTP status only for non-OK codes, so an OK status always prints as plain
 * "OK".
 */
#include "libkyrix/status.h"

#include <openssl/crypto.h>

#include "base/context.h"
#include "base/status.h"
#include "client/error.h"
#include "kyrix/types.h"
#include "kyrix/version.h"

namespace kyrix {

// Values outside the listed enumerators fall out of the switch and get "unknown".
const char* StatusCodeName(StatusCode code) noexcept {
  switch (code) {
    case StatusCode::kOk:
      return "OK";
    case StatusCode::kInvalidArgument:
      return "invalid argument";
    case StatusCode::kAccessDenied:
      return "access denied";
    case StatusCode::kNotFound:
      return "not found";
    case StatusCode::kConflict:
      return "conflict";
    case StatusCode::kUnavailable:
      return "unavailable";
    case StatusCode::kDeadlineExceeded:
      return "deadline exceeded";
    case StatusCode::kInternal:
      return "internal";
    case StatusCode::kCancelled:
      return "cancelled";
  }
  return "unknown";
}

Status::Status(StatusCode code, std::string message, std::string host, int http_status)
    : code_(code) {
  // An OK status keeps no message, host or HTTP status, even when they were passed in.
  if (code == StatusCode::kOk) return;
  message_ = std::move(message);
  host_ = std::move(host);
  http_status_ = http_status;
}

// Joins the code name, the quoted host when one is set, and the message: kNotFound with host h and
// message m gives "not found: ", then h as quoted by client::Quote, then ": m".
std::string Status::ToString() const {
  if (ok()) return "OK";
  std::string out = StatusCodeName(code_);
  out += ": ";
  if (!host_.empty()) {
    out += client::Quote(host_);
    out += ": ";
  }
  out += message_;
  return out;
}

void WipeMemory(void* p, std::size_t n) noexcept {
  // Null pointers and zero lengths are skipped before the OpenSSL call.
  if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

const char* LibraryVersion() noexcept { return KYRIX_VERSION_STRING; }

namespace libkyrix {

namespace {

StatusCode codeOf(int http) {
  switch (http) {
    case status::BadRequest:
    case status::LengthRequired:
    case status::PayloadTooLarge:
      return StatusCode::kInvalidArgument;
    case 401:
    case status::Forbidden:
      return StatusCode::kAccessDenied;
    case status::NotFound:
      return StatusCode::kNotFound;
    case status::Conflict:
      return StatusCode::kConflict;
    case 502:
    case status::ServiceUnavailable:
    case 504:
      return StatusCode::kUnavailable;
    default:
      // Anything else (500, or a status this library never asks for) is a failure on the
      // server's side or between the two; the caller cannot fix it by changing its input.
      return StatusCode::kInternal;
  }
}

}  // namespace

// The order of checks matters: a server answer wins over cancellation and deadline, and the
// host-based fallback is reached only when none of them match.
kyrix::Status ToStatus(const Error& err) {
  if (!err) return {};
  std::string host;
  Error cause = err;
  if (const auto* h = client::HostErrorOf(err)) {
    std::string_view name = h->Host;
    if (name.starts_with("https://")) name.remove_prefix(8);
    host = name;
    cause = h->Err;
  }
  if (auto answered = IsError(cause)) {
    const int http = answered->Code();
    return kyrix::Status(codeOf(http), answered->Message(), std::move(host), http);
  }
  if (Is(cause, Context::Canceled())) {
    return kyrix::Status(StatusCode::kCancelled, cause.Message(), std::move(host));
  }
  if (Is(cause, Context::DeadlineExceeded())) {
    return kyrix::Status(StatusCode::kDeadlineExceeded, cause.Message(), std::move(host));
  }
  if (host.empty()) return kyrix::Status(StatusCode::kInvalidArgument, cause.Message());
  return kyrix::Status(StatusCode::kUnavailable, cause.Message(), std::move(host));
}

kyrix::Status InvalidArgument(std::string message) {
  return kyrix::Status(StatusCode::kInvalidArgument, std::move(message));
}

}  // namespace libkyrix
}  // namespace kyrix
