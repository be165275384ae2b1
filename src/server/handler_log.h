// "/v1/debug/log": live log streaming to an administrator.
//
// GET streams terminal lines (or JSON lines when the first Accept value asks for
// "application/x-ndjson" or "application/json") at the level of the "level" query parameter.
// POST takes a LogRequest (level, trace level, filters, optional start time) and streams
// length-prefixed binary LogRecord messages, beginning with the matching records of the
// logger's history since that time. The stream lasts until the client goes away or the server
// shuts down; each request occupies one worker thread while it waits.
//
// Records are written by the threads that log them, through a writer that drops a record
// rather than wait while another one is being written, so a slow client never slows the
// server; it only loses records.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/request.h"
#include "base/error.h"
#include "base/ip_addr.h"
#include "log/level.h"
#include "log/record.h"
#include "mtls/identity.h"

namespace quexa::kms {
class LogRequest;
}

namespace kyrix::server {

class serverState;

std::shared_ptr<api::Handler> NewLogHandler(serverState& s);

// What a POST asks to stream: the levels of the binary stream, the filters (each one that is
// set must match; an IPv4-mapped filter address is kept as sent) and where in the history to
// start.
struct LogStreamRequest {
  log::Level Level{};
  log::Level TraceLevel{};
  std::string Message;  // contained in the record's message
  std::string Method;   // equal to the record's
  std::string Path;     // prefix of the record's
  mtls::Identity Identity;
  IPAddr IP;
  std::optional<log::Time> Since;  // replay the history from here; nullopt: no history
};

// Checks and converts a decoded LogRequest. A bad IP address or identity fails with the
// parser's error (the handler answers 400 with its text). Pure and thread-safe.
Result<LogStreamRequest> ParseLogRequest(const quexa::kms::LogRequest& req);

}  // namespace kyrix::server
