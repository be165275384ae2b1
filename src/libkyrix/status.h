// The bridge from the library's internal errors to the public Status (include/kyrix/status.h).
#pragma once

#include "base/error.h"
#include "kyrix/status.h"

namespace kyrix::libkyrix {

// The public form of err: the node from its host error, the HTTP status and message of the
// server's answer inside it, and a code chosen from that status (no status: kUnavailable when a
// node was involved, kInvalidArgument for a request refused before anything was sent).
kyrix::Status ToStatus(const Error& err);

// A failure that arose in this layer, before anything was sent.
kyrix::Status InvalidArgument(std::string message);

}  // namespace kyrix::libkyrix
