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

#include "api/request.h"

namespace kyrix::server {

class serverState;

std::shared_ptr<api::Handler> NewLogHandler(serverState& s);

}  // namespace kyrix::server
