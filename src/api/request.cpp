/*
 * Implements the request pipeline. Route::ServeHTTP picks the message encoding from the headers,
 * rejects non-TLS requests and sets Identity from the client certificate. It then checks the
 * method, caps the body and sets the write deadline before handing the Request to the route's
 * Handler. Handlers read with ReadMessage and answer with ReplyMessage, Reply, Error or Failf;
 * every error path goes through fail into an ErrResponse written by ReplyMessage. Write failures
 * are not returned: keep stores the first one for ReplyError.
 */
#include "api/request.h"

#include <algorithm>

#include <google/protobuf/message.h>

#include "api/headers.h"
#include "api/message.h"
#include "api/pool.h"
#include "base/status.h"
#include "base/utf8.h"
#include "response.pb.h"

namespace kyrix::api {
namespace {

// Size passed to the pool lease that holds an encoded reply.
constexpr size_t kReplyBufferSize = 64 * 1024;

// Lets a plain lambda serve as a route Handler; ServeAPI only forwards the request.
class funcHandler final : public Handler {
 public:
  explicit funcHandler(std::function<void(Request&)> fn) : fn_(std::move(fn)) {}
  void ServeAPI(Request& r) override { fn_(r); }

 private:
  std::function<void(Request&)> fn_;
};

// Value of one hex digit in either case, or -1 so the caller can leave a malformed escape as it
// is.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-string decoding: '+' is a space; invalid escapes are kept as they are.
std::string queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A '%' is decoded only when two hex digits follow it, so "%4" at the end or "%zz" pass through
  // literally. Example: "a%2Fb+c" becomes "a/b c".
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && unhex(s[i + 1]) >= 0 && unhex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

// SetTimeout recognises this value with operator==, which compares status and message, not
// identity.
const Error& ErrBodyTooLarge() {
  static const Error e = Error::New("http: request body too large");
  return e;
}

const Error& ErrDeadlineUnsupported() {
  static const Error e = Error::New("http: write deadline not supported");
  return e;
}

std::shared_ptr<api::Handler> HandlerFunc(std::function<void(Request&)> fn) {
  return std::make_shared<funcHandler>(std::move(fn));
}

// Content-Type must equal the binary type exactly, so an added parameter selects JSON; failing
// that, an Accept header asking for binary still selects binary.
Encoding EncodingOf(const api::Header& h) {
  if (h.Get("Content-Type") == kContentTypeBinary || AcceptsBinary(h)) return Encoding::Binary;
  return Encoding::JSON;
}

std::string_view Request::IP() const noexcept {
  std::string_view a = RemoteAddr;
  if (!a.empty() && a.front() == '[') {
    size_t end = a.find(']');
    return end == std::string_view::npos ? a : a.substr(1, end - 1);
  }
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos || a.find(':') != colon) return a;
  return a.substr(0, colon);
}

// Keys are decoded before comparing, so "my%20key" matches "my key". Example: RawQuery
// "a=1&b=x%2By" and key "b" give "x+y". A pair without '=' yields "", the same as an absent key.
std::string Request::Query(std::string_view key) const {
  std::string_view q = RawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    if (queryUnescape(k) == key) {
      return eq == std::string_view::npos ? std::string() : queryUnescape(pair.substr(eq + 1));
    }
  }
  return {};
}

kyrix::Error Request::ReadMessage(google::protobuf::Message& m) {
  // A body of unknown length (-1, chunked) is refused with 411 rather than read to its end.
  if (ContentLength < 0)
    return kyrix::Error::Status(status::LengthRequired, "request content length is negative");
  if (!Body) return io::ErrUnexpectedEOF();
  // The transport already holds small bodies in memory: decode them in place.
  if (auto held = Body->Buffered(); held && held->size() == static_cast<size_t>(ContentLength)) {
    return DecodeMessage(*held, ContentType, m);
  }
  // The buffer holds exactly ContentLength bytes, and ReadFull fails if the body ends sooner.
  pool::Lease buf(static_cast<size_t>(ContentLength));
  buf->resize(static_cast<size_t>(ContentLength));
  kyrix::Error err = io::ReadFull(*Body, buf->span());
  if (!err) err = DecodeMessage(buf->span(), ContentType, m);
  return err;
}

void Request::ReplyMessage(int status, const google::protobuf::Message* m) {
  // A null message sends the status and Content-Length 0, with no Content-Type.
  if (!m) return Reply(status, std::span<const uint8_t>());
  pool::Lease buf(kReplyBufferSize);
  // If m cannot be encoded, the reply becomes a 500 ErrResponse with kInternalError in the same
  // encoding. If that also fails, nothing is written and the error is kept.
  if (EncodeMessage(*m, ContentType, *buf)) {
    quexa::kms::ErrResponse resp;
    resp.set_message(std::string(kInternalError));
    status = status::InternalServerError;
    if (kyrix::Error again = EncodeMessage(resp, ContentType, *buf)) return keep(std::move(again));
  }
  // Content-Length is set from the encoded size so the body is not sent chunked.
  api::Header& h = Response->Headers();
  h.Set("Content-Type", ContentType == Encoding::Binary ? kContentTypeBinary : kContentTypeJSON);
  h.Set("Content-Length", fmt::format("{}", buf->size()));
  Response->WriteHeader(status);
  keep(Response->Write(buf->span()));
}

// Content-Length is set even for an empty body, and WriteHeader runs so the status still goes out;
// only Write is skipped when empty.
void Request::Reply(int status, std::span<const uint8_t> body) {
  Response->Headers().Set("Content-Length", fmt::format("{}", body.size()));
  Response->WriteHeader(status);
  if (!body.empty()) keep(Response->Write(body));
}

// Views the string's bytes without copying; they must stay valid until Reply returns.
void Request::Reply(int status, std::string_view body) {
  Reply(status,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

// Status and text come from the first status-carrying error in err's chain. Anything else gets 500
// and the fixed text, so internal messages stay out of replies.
void Request::Error(const kyrix::Error& err) {
  if (auto e = IsError(err)) return fail(e->Code(), e->Message());
  fail(status::InternalServerError, kInternalError);
}

// Every error reply is an ErrResponse in the request's encoding, written through ReplyMessage.
void Request::fail(int status, std::string_view message) {
  quexa::kms::ErrResponse resp;
  // Messages may quote client input (a name, a path): proto3 strings must be valid UTF-8.
  resp.set_message(ToValidUTF8(message));
  ReplyMessage(status, &resp);
}

// Only the first write failure is kept, so ReplyError reports the earliest one.
void Request::keep(kyrix::Error err) {
  if (err && !replyErr_) replyErr_ = std::move(err);
}

// A transport failure becomes a 500 naming the route path. The transport's own text is not
// included; a missing deadline feature gets its own message.
kyrix::Error Request::SetTimeout(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return {};
  kyrix::Error err = Response->SetWriteDeadline(std::chrono::steady_clock::now() + d);
  if (!err) return {};
  if (err == ErrDeadlineUnsupported()) {
    return kyrix::Error::Status(status::InternalServerError,
                                fmt::format("route '{}' does not support timeouts", Path));
  }
  return kyrix::Error::Status(status::InternalServerError,
                              fmt::format("failed to set timeout on route '{}'", Path));
}

// ContentType is set first so that every rejection below is encoded the way the client expects.
void Route::ServeHTTP(Request& r) const {
  r.ContentType = EncodingOf(r.Header);
  if (!r.IsTLS) {
    r.Failf(status::BadRequest, "client sent HTTP request to HTTPS server");
    return;
  }

  // A request without a client certificate continues only when AllowWithoutCert is set, and then
  // carries a default-constructed Identity.
  auto id = mtls::PeerIdentity(r.TLSConnection);
  if (id) {
    r.Identity = *id;
  } else if (AllowWithoutCert) {
    r.Identity = mtls::Identity();
  } else {
    r.Failf(status::BadRequest,
            "client certificate required: client has not sent any certificate during the TLS "
            "handshake");
    return;
  }

  // An empty route Method admits any method; on a mismatch the Allow header names the accepted
  // one.
  if (!Method.empty() && Method != r.Method) {
    r.Response->Headers().Set("Allow", Method);
    r.Failf(status::MethodNotAllowed, "invalid HTTP method '{}' for route", r.Method);
    return;
  }

  // With MaxBody 1024 and ContentLength 4096, limit is 1024 and the reply is 413. With
  // ContentLength -1, limit stays 1024 and the body reader enforces it while reading. A negative
  // MaxBody makes limit negative, which skips both checks.
  int64_t limit = MaxBody;
  if (r.ContentLength >= 0) limit = std::min(MaxBody, r.ContentLength);
  if (limit >= 0) {
    if (r.ContentLength > limit) {
      r.Error(
          kyrix::Error::Status(status::PayloadTooLarge, "request body exceeds request body limit"));
      return;
    }
    // When the declared length fits, limit equals it, so a body longer than its Content-Length
    // fails while being read.
    if (r.Body) r.Body->SetLimit(limit);
  }

  // A Timeout of zero or less sets no deadline. When the transport cannot set one, the request
  // fails with 500 before the handler runs.
  if (kyrix::Error err = r.SetTimeout(Timeout); err) {
    r.Error(err);
    return;
  }

  // Handlers can rely on a non-empty Path starting with '/'.
  if (!r.Path.empty() && r.Path.front() != '/') r.Path.insert(r.Path.begin(), '/');
  if (Handler) Handler->ServeAPI(r);
}

// Takes the encoding from the headers because no Route has set ContentType.
void RejectPlainHTTP(Request& r) {
  r.ContentType = EncodingOf(r.Header);
  r.Failf(status::BadRequest, "client sent HTTP request to HTTPS server");
}

// Content-Type is set here because Reply sets none; nosniff keeps browsers from guessing another
// type.
void NotFound(Request& r) {
  Header& h = r.Response->Headers();
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  r.Reply(status::NotFound, std::string_view("404 page not found\n"));
}

}  // namespace kyrix::api
