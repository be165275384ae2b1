// Log streaming over a Client: the "/v1/debug/log" endpoint of one node.
//
// Logs attaches to a node's log (administrator only) and returns a LogResponse that yields the
// node's records as they are logged, beginning with the matching records of its history since
// LogRequest::Since. The stream lasts until the caller's context ends, the node goes away or
// LogResponse::Close.
//
// Thread safety: Logs may run concurrently on one Client; a LogResponse belongs to one thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip_addr.h"
#include "client/client.h"
#include "mtls/identity.h"
#include "net/client.h"

namespace kyrix::client {

// Log levels as the server numbers them.
inline constexpr int32_t kLevelDebug = -4;
inline constexpr int32_t kLevelInfo = 0;
inline constexpr int32_t kLevelWarn = 4;
inline constexpr int32_t kLevelError = 8;

struct LogRequest {
  // The node to attach to ("host:port", optionally with "http://" or "https://"); empty: a node
  // chosen by the balancer.
  std::string Host;
  int32_t Level = kLevelInfo;  // lowest level received
  // Filters; unset ones match every record.
  std::string Message;                                         // contained in the message
  std::optional<std::chrono::system_clock::time_point> Since;  // replay the history from here
  std::string Method;                                          // request method, exactly
  std::string Path;                                            // prefix of the request path
  mtls::Identity Identity;                                     // zero: any
  IPAddr IP;                                                   // no address: any
  int32_t TraceLevel = kLevelError;  // lowest level whose records carry stack frames
};

struct LogRecord {
  struct Frame {
    std::string Function;
    std::string File;
    uint32_t Line = 0;
  };
  int32_t Level = 0;
  std::string Message;
  std::chrono::system_clock::time_point Time{};
  std::vector<Frame> Trace;
  // The request the record belongs to; empty/zero when none.
  std::string Method;
  std::string Path;
  mtls::Identity Identity;
  IPAddr IP;
};

// "EOF": the stream ended (the node closed the response).
const Error& ErrEndOfStream();
// "kms: log record too large": a record longer than LogResponse::kBufferSize.
const Error& ErrLogRecordTooLarge();

class LogResponse {
 public:
  static constexpr size_t kBufferSize = 4096;

  ~LogResponse();
  LogResponse(const LogResponse&) = delete;
  LogResponse& operator=(const LogResponse&) = delete;

  // Fills r with the next record and returns true; false at the end of the stream or on an
  // error, which is kept (ErrEndOfStream() at the end) and the body closed.
  bool Next(LogRecord& r);
  // Closes the body; returns the first error seen (ErrEndOfStream() after the end).
  Error Close();

  // "https://host:port" of the node that answered.
  const std::string& Host() const noexcept { return host_; }

 private:
  friend Result<std::unique_ptr<LogResponse>> Logs(const Context&, Client&, const LogRequest&);
  LogResponse(std::string host, Context ctx, net::Response resp);
  void fail(Error err);

  std::string host_;
  Context ctx_;  // the request's own context: cancelling it cuts the connection
  net::Response resp_;
  std::array<uint8_t, kBufferSize> buf_{};
  Error err_;
  bool closed_ = false;
};

// POSTs req as a binary LogRequest to the node (through the balancer, which fails over to the
// other known nodes when a known node cannot be reached). A status other than 200 is a host
// error wrapping the server's Error::Status; a response that is not "application/octet-stream"
// fails with "kms: invalid content-type '<type>'".
Result<std::unique_ptr<LogResponse>> Logs(const Context& ctx, Client& c, const LogRequest& req);

}  // namespace kyrix::client
