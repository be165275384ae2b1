// Errors of the client library.
//
// Every failed request is reported as a host error: an Error whose text names the node that the
// request went to ("\"10.0.0.1:7373\": key does not exist") and that wraps the cause, so callers
// still find a server's status (StatusOf, IsError) or a cancelled context (Is) through it.
// HostErrorOf recovers the node and the cause.
//
// Pure functions on immutable values; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kyrix::client {

struct HostError {
  std::string Host;  // the node, as the request named it; empty before a node was chosen
  Error Err;         // the cause: a server's answer, a transport or a decoding error
};

// The host error for cause. Its text is cause's text when host is empty, otherwise host without a
// leading "https://", quoted with backslash escapes, then ": " and cause's text.
Error MakeHostError(std::string host, Error cause);

// The first host error in err's wrapping chain (err itself first), or nullptr.
const HostError* HostErrorOf(const Error& err);

// text in double quotes; quotes, backslashes, control characters and invalid UTF-8 escaped.
std::string Quote(std::string_view text);

}  // namespace kyrix::client
