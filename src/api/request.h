// The request framework shared by every HTTP endpoint.
//
// A Route enforces, before any handler code runs, the rules all endpoints share: HTTPS only,
// the caller's identity from its client certificate, the allowed method, the body limit, the
// write deadline and the choice between the binary and the JSON message encoding. The handler
// then works on a Request, which reads and writes protocol-buffer messages in the encoding the
// client chose and turns errors into uniform error replies.
//
// Thread safety: Route values are immutable once registered and shared by all requests. A
// Request, its body and its response writer belong to one handler invocation (one thread) and
// are valid only until ServeAPI returns; the transport reuses them for the connection's next
// request. The transport (src/net) implements BodyReader and ResponseWriter.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "api/errors.h"
#include "api/header.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "mtls/identity.h"

typedef struct ssl_st SSL;
namespace google::protobuf {
class Message;
}

namespace kyrix::api {

// The text of every 500 reply: an internal failure's own text goes to the log, not to clients.
inline constexpr std::string_view kInternalError = "internal server error";

// How a request's messages are encoded.
enum class Encoding : uint32_t {
  JSON = 1,    // proto3 JSON mapping
  Binary = 2,  // proto3 wire format
};

// The body of a request. Read blocks until data arrives; 0 means the body ended.
class BodyReader : public io::Reader {
 public:
  // The whole body when the transport read it before dispatch; nullopt otherwise.
  virtual std::optional<std::span<const uint8_t>> Buffered() const { return std::nullopt; }
  // From now on, reading more than `limit` bytes in total fails with ErrBodyTooLarge();
  // negative: no limit.
  virtual void SetLimit(int64_t limit) = 0;
};

// The response side of one request.
//
// Headers may be changed until the status is written. WriteHeader sends the status (only the
// first call counts); Write sends body bytes, writing status 200 first if no status was
// written. Without a "Content-Length" header the body goes out chunked, unless it is complete
// and still buffered when the handler returns. Flush pushes buffered bytes to the client.
class ResponseWriter : public io::Writer {
 public:
  virtual Header& Headers() = 0;
  virtual void WriteHeader(int status) = 0;
  Error Write(std::span<const uint8_t> data) override = 0;
  virtual Error Flush() = 0;
  // Writes after `deadline` fail and an unfinished response is cut off at that time.
  virtual Error SetWriteDeadline(std::chrono::steady_clock::time_point deadline) = 0;
};

class Request {
 public:
  // The HTTP request.
  std::string Method;
  std::string Path;      // URL path, percent-decoded
  std::string RawQuery;  // text after "?", undecoded
  api::Header Header;
  int64_t ContentLength = -1;  // -1: unknown (chunked)
  bool IsTLS = false;
  const SSL* TLSConnection = nullptr;  // the established TLS connection, when IsTLS
  std::string RemoteAddr;              // "ip:port" or "[ip]:port"
  BodyReader* Body = nullptr;
  // Ends when the client goes away, the response cannot be written any more, or the server
  // shuts down.
  kyrix::Context Ctx = kyrix::Context::Background();

  ResponseWriter* Response = nullptr;
  // True while the handler runs on the connection's I/O thread (routes with Route::Inline set):
  // it must not wait for anything. A handler that would wait calls Defer() before writing any
  // part of the response and returns; it is then called again, on a worker thread, with the
  // same request. Defer after a response was started has no effect.
  bool Inline = false;
  void Defer() noexcept { deferred_ = true; }
  bool Deferred() const noexcept { return deferred_; }
  void ClearDeferred() noexcept { deferred_ = false; }
  Encoding ContentType = Encoding::JSON;
  mtls::Identity Identity;
  std::string Enclave;

  // The address part of RemoteAddr.
  std::string_view IP() const noexcept;
  // The value of query parameter `key` (first occurrence, percent-decoded), or "".
  std::string Query(std::string_view key) const;

  // Decodes the body (which must have a declared length) into m.
  kyrix::Error ReadMessage(google::protobuf::Message& m);
  // The replies. A reply that cannot be written means the client has gone (the transport
  // closes the connection) or, rarely, that no encoding of it exists: the handler has nobody
  // left to tell, so these return nothing and keep the first such failure in ReplyError().
  //
  // Writes m with status; with m null an empty body.
  void ReplyMessage(int status, const google::protobuf::Message* m);
  void ReplyMessage(int status, const google::protobuf::Message& m) { ReplyMessage(status, &m); }
  // Writes raw bytes with status; no content type is set.
  void Reply(int status, std::span<const uint8_t> body);
  void Reply(int status, std::string_view body);
  // Error reply for err: its status and text when it carries a status, else 500 with the fixed
  // text kInternalError (the caller logs the cause: it may name files, hosts or keys).
  void Error(const kyrix::Error& err);
  template <class... Args>
  void Failf(int status, fmt::format_string<Args...> f, Args&&... args) {
    fail(status, fmt::format(f, std::forward<Args>(args)...));
  }
  // The first reply of this request that could not be written; empty when all were.
  const kyrix::Error& ReplyError() const noexcept { return replyErr_; }
  // Sets the response write deadline to now + d (d <= 0: nothing).
  kyrix::Error SetTimeout(std::chrono::nanoseconds d);

 private:
  void fail(int status, std::string_view message);
  void keep(kyrix::Error err);
  bool deferred_ = false;
  kyrix::Error replyErr_;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeAPI(Request& r) = 0;
};

// Adapts a plain function to Handler.
std::shared_ptr<api::Handler> HandlerFunc(std::function<void(Request&)> fn);

struct Route {
  std::string Method;                  // required method; empty: any
  std::chrono::nanoseconds Timeout{};  // write deadline from the start of handling; <= 0: none
  int64_t MaxBody = 0;                 // largest request body; negative: unlimited
  bool AllowWithoutCert = false;       // admit clients without certificate (zero identity)
  // The handler is first called on the connection's I/O thread when the whole body has arrived
  // (see Request::Inline); it saves two thread hand-overs for answers that need no waiting.
  bool Inline = false;
  std::shared_ptr<api::Handler> Handler;

  // Applies the route's rules to r and calls Handler.
  void ServeHTTP(Request& r) const;
};

// The encoding of a request: binary when "Content-Type" is exactly application/octet-stream
// or the Accept header asks for binary, JSON otherwise.
Encoding EncodingOf(const api::Header& h);

// Replies 400 "client sent HTTP request to HTTPS server" in the encoding of r's headers.
void RejectPlainHTTP(Request& r);

// The reply for a path without route: 404 "404 page not found".
void NotFound(Request& r);

}  // namespace kyrix::api
