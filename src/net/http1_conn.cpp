#include "net/server_internal.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include "api/headers.h"
#include "api/message.h"
#include "api/pool.h"
#include "base/panic.h"
#include "base/runtime_threads.h"
#include "net/address.h"
#include "net/http_parser.h"
#include "net/tls_internal.h"
#include "net/worker_pool.h"
#include "response.pb.h"

namespace kyrix::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using namespace srvdetail;

namespace {

constexpr size_t kPrefetchStep = 64 * 1024;  // first allocation for a body being read ahead
constexpr size_t kDiscardMax = 256 * 1024;   // unread body bytes skipped to keep a connection
// Most of a refused body drained before closing, so that its sender can read the answer.
constexpr uint64_t kLingerDrainMax = 4 << 20;
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr uint8_t kTLSHandshakeRecord = 0x16;

// Header values must not break the response framing.
void appendHeaderLine(api::Buffer& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(std::string_view(": "));
  size_t start = out.size();
  out.append(value);
  for (size_t i = start; i < out.size(); ++i) {
    if (out.data()[i] == '\r' || out.data()[i] == '\n') out.data()[i] = ' ';
  }
  out.append(std::string_view("\r\n"));
}

void appendChunkHeader(std::string& out, size_t n) { out = fmt::format("{:x}\r\n", n); }

// A complete plain-text reply of the transport itself, after which the connection closes. The
// body is the status ("400 Bad Request"), followed by ": " and the detail when there is one.
std::string closingReply(std::string_view status, std::string_view detail) {
  std::string body(status);
  if (!detail.empty()) body.append(": ").append(detail);
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      status, body.size(), body);
}

class Conn final : public ServerConn, public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::Impl& srv, ConnSocket sock)
      : srv_(srv),
        stream_(std::move(sock), srv.baseTLS),
        timer_(stream_.get_executor()),
        event_(stream_.get_executor()),
        body_(*this),
        resp_(*this) {
    error_code ec;
    auto ep = stream_.next_layer().remote_endpoint(ec);
    if (!ec) remote_ = FormatEndpoint(ep.address().to_string(), ep.port());
    SSL_set_ex_data(stream_.native_handle(), serverExIndex(), &srv_);
  }
  ~Conn() override {
    // A connection that ended after complete exchanges keeps its TLS session resumable even
    // without close_notify (OpenSSL discards sessions of connections that end uncleanly).
    if (clean_)
      SSL_set_shutdown(stream_.native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    srv_.remove(this);
  }

  // An exception that escapes the connection's code ends this connection alone.
  void Start() {
    asio::co_spawn(stream_.get_executor(), run(shared_from_this()),
                   [self = shared_from_this()](std::exception_ptr e) {
                     if (!e) return;
                     ReportPanic("http: connection from " + self->remote_, e);
                     self->closeSocket();
                   });
  }
  // On the I/O side: the server is shutting down; an idle connection closes now.
  void OnShutdown() override {
    if (idle_) closeSocket();
  }
  void ForceClose() override { closeSocket(); }
  ConnExecutor executor() override { return stream_.get_executor(); }

 private:
  friend class ServerBody;
  friend class ServerResponse;

  // ---- handler side -----------------------------------------------------------------------

  class ServerBody final : public RequestBody {
   public:
    explicit ServerBody(Conn& c) : c_(c) {}
    void Reset() {
      limit_ = -1;
      read = 0;
      prefetched = false;
      held.clear();
      exceeded = false;
    }

   private:
    Result<size_t> fetch(std::span<uint8_t> buf) override;
    Conn& c_;
  };

  class ServerResponse final : public ResponseBuffer {
   public:
    explicit ServerResponse(Conn& c) : c_(c) {}
    void Reset(bool head, bool http11) {
      headers_.Clear();
      status_ = 0;
      headSent_ = false;
      chunked_ = false;
      declared_ = -1;
      written_ = 0;
      head_ = head;
      http11_ = http11;
      err_ = {};
      deadline_.reset();
      out_.clear();
    }
    Error SetWriteDeadline(Clock::time_point deadline) override;

    // Serializes the status line and headers into out; decides the framing.
    void buildHead(api::Buffer& out, bool final);

    bool headSent_ = false;
    bool chunked_ = false;
    bool closeAfter_ = false;
    bool http11_ = true;
    api::Buffer headBuf_;

   private:
    // Inline handlers cannot wait for a write; their answer goes out when they return.
    bool onIOThread() const override { return c_.inline_; }
    Error handOver() override { return flushOut(); }
    Error flushOut();
    Conn& c_;
  };

  // Runs op on the I/O side and blocks the calling (worker) thread until it calls done.
  template <class Op>
  std::pair<error_code, size_t> blocking(Op op) {
    {
      std::lock_guard lk(wmu_);
      wdone_ = false;
    }
    asio::post(stream_.get_executor(), [self = shared_from_this(), op = std::move(op)]() mutable {
      op([self](error_code ec, size_t n) {
        std::lock_guard lk(self->wmu_);
        self->wec_ = ec;
        self->wn_ = n;
        self->wdone_ = true;
        self->wcv_.notify_all();
      });
    });
    std::unique_lock lk(wmu_);
    wcv_.wait(lk, [&] { return wdone_; });
    return {wec_, wn_};
  }

  void serve();
  // On the I/O side: runs the handler of an Inline route in place. False when the handler
  // deferred; the request then goes to a worker.
  bool serveInline();

  // ---- I/O side -------------------------------------------------------------------------

  // self keeps the connection alive until the coroutine ends.
  Task<void> run(std::shared_ptr<Conn> self);
  Task<void> servePlain();
  Task<bool> prefetchBody(size_t n);
  Task<bool> discardBody();
  Task<void> lingerClose();
  Task<void> waitEvent();
  Task<error_code> writeInterim();
  bool setupRequest();

  // Feeds the parser the bytes already buffered, as a read would but without I/O (an
  // asynchronous read that needs no I/O still costs a trip through the scheduler). True when
  // that step is done and ec holds its outcome; false when the parser needs bytes from the
  // socket first.
  bool parseBuffered(error_code& ec) {
    if (buf_.size() == 0) return false;
    const size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
    if (ec == http::error::need_more) {
      ec = {};
      return false;
    }
    return true;
  }

  void signal() { event_.cancel(); }
  // Deadlines. The connection closes when the read deadline passes (the next read must be done
  // by then) or when the current request's response is not written by its write deadline. Both
  // are plain fields that one timer watches: each request moves them several times, and only
  // a deadline earlier than the timer's expiry re-arms it; a timer that fires early re-arms for
  // the deadline as it is then. So steady traffic costs no timer operation per request.
  void armRead(std::chrono::nanoseconds d) {
    rdDeadline_ = Clock::now() + d;
    watch();
  }
  void disarmRead() { rdDeadline_ = Clock::time_point::max(); }
  void armWrite(uint64_t seq, Clock::time_point t) {
    if (seq != reqSeq_ || !handling_ || closed_) return;  // that request has finished
    wrDeadline_ = t;
    watch();
  }
  void disarmWrite() { wrDeadline_ = Clock::time_point::max(); }
  void watch() {
    const Clock::time_point due = std::min(rdDeadline_, wrDeadline_);
    if (closed_ || due == Clock::time_point::max() || due >= timerAt_) return;
    timerAt_ = due;
    timer_.expires_at(due);  // a pending, later wait ends with operation_aborted
    timer_.async_wait(
        [self = shared_from_this(), gen = ++timerGen_](error_code ec) { self->onTimer(ec, gen); });
  }
  void onTimer(error_code ec, uint64_t gen) {
    if (gen != timerGen_) return;  // superseded by an earlier deadline
    timerAt_ = Clock::time_point::max();
    if (ec || closed_) return;
    const Clock::time_point now = Clock::now();
    // A response not finished in time, or a read not done in time.
    if (now >= rdDeadline_ || (now >= wrDeadline_ && handling_)) {
      closeSocket();
      return;
    }
    watch();
  }
  bool negotiatedH2() { return NegotiatedH2(stream_.native_handle()); }
  void closeSocket() {
    error_code ec;
    if (!closed_) {
      closed_ = true;
      stream_.next_layer().shutdown(ConnSocket::shutdown_both, ec);
      stream_.next_layer().close(ec);
      // A pending timer wait holds the connection; release it.
      disarmRead();
      disarmWrite();
      timer_.cancel();
    }
    if (reqCtxLive_) reqCtx_.Cancel();
    signal();
  }
  void startBackgroundRead();
  void onBodyDone() {
    // From now on a read on the connection only sees the client go away (or pipeline).
    if (handling_ && !closed_) startBackgroundRead();
  }

  Server::Impl& srv_;
  asio::ssl::stream<ConnSocket> stream_;
  ConnTimer timer_;  // watches the deadlines below
  ConnTimer event_;
  beast::flat_buffer buf_;
  // The parsed header fields live in a per-connection arena that each request starts afresh: no
  // allocation per field while headers are small.
  using FieldsAlloc = std::pmr::polymorphic_allocator<char>;
  std::array<std::byte, 2048> arenaBuf_;
  std::pmr::monotonic_buffer_resource arena_{arenaBuf_.data(), arenaBuf_.size()};
  std::optional<RequestParser<http::buffer_body, FieldsAlloc>> parser_;
  std::string remote_;

  api::Request req_;
  ServerBody body_;
  ServerResponse resp_;
  const api::Route* route_ = nullptr;
  kyrix::Context reqCtx_ = kyrix::Context::Background();
  bool reqCtxLive_ = false;

  // I/O side state
  uint64_t reqSeq_ = 0;  // written on the I/O side before each dispatch
  bool clean_ = false;   // handshake done and every response so far written completely
  bool closed_ = false;
  bool idle_ = false;
  bool handling_ = false;
  bool handlerDone_ = false;
  bool inline_ = false;  // a handler runs on the I/O side: response bytes stay buffered
  Clock::time_point rdDeadline_ = Clock::time_point::max();
  Clock::time_point wrDeadline_ = Clock::time_point::max();  // the current request's
  Clock::time_point timerAt_ = Clock::time_point::max();     // the armed expiry; max: none
  uint64_t timerGen_ = 0;
  bool keepAlive_ = true;
  bool expect100_ = false;
  bool sent100_ = false;
  bool bgPending_ = false;
  bool bodyCut_ = false;  // the last body read ended early: the client closed its side
  error_code bgErr_;

  // worker <-> I/O side hand-over
  std::mutex wmu_;
  std::condition_variable wcv_;
  bool wdone_ = false;
  error_code wec_;
  size_t wn_ = 0;
};

// ---- handler side ----------------------------------------------------------------------------

Result<size_t> Conn::ServerBody::fetch(std::span<uint8_t> buf) {
  const size_t want = buf.size();
  bool done = false;
  auto [ec, n] = c_.blocking([&c = c_, data = buf.data(), want, &done](auto complete) {
    if (c.closed_) return complete(asio::error::not_connected, 0);
    if (c.parser_->is_done()) {
      done = true;
      return complete({}, 0);
    }
    asio::co_spawn(
        c.stream_.get_executor(),
        [&c, data, want, &done, complete]() mutable -> Task<void> {
          if (c.expect100_ && !c.sent100_) {
            if (error_code ec = co_await c.writeInterim(); ec) co_return complete(ec, 0);
          }
          auto& b = c.parser_->get().body();
          b.data = data;
          b.size = want;
          error_code ec;
          // A step of the parser may consume only framing (a chunk header): go on until body
          // bytes arrive or the body ends.
          while (!ec && b.size == want && !c.parser_->is_done()) {
            co_await http::async_read_some(c.stream_, c.buf_, *c.parser_,
                                           asio::redirect_error(kTask, ec));
            if (ec == http::error::need_buffer) ec = {};
          }
          size_t got = want - b.size;
          if (!ec && c.parser_->is_done()) {
            done = true;
            c.onBodyDone();
          }
          complete(ec, got);
        },
        [&c, complete](std::exception_ptr e) {
          if (!e) return;
          ReportPanic("http: reading a request body from " + c.remote_, e);
          c.closeSocket();
          complete(asio::error::fault, 0);
        });
  });
  if (ec) {
    if (ec == http::error::partial_message || ec == asio::error::eof ||
        ec == asio::ssl::error::stream_truncated) {
      return Fail(io::ErrUnexpectedEOF());
    }
    return Fail(Errorf("http: failed to read request body: {}", ec.message()));
  }
  (void)done;
  return n;
}

Error Conn::ServerResponse::SetWriteDeadline(Clock::time_point deadline) {
  deadline_ = deadline;
  if (c_.inline_) {
    c_.armWrite(c_.reqSeq_, deadline);
    return {};
  }
  asio::post(c_.stream_.get_executor(), [self = c_.shared_from_this(), seq = c_.reqSeq_, deadline] {
    self->armWrite(seq, deadline);
  });
  return {};
}

void Conn::ServerResponse::buildHead(api::Buffer& out, bool final) {
  out.clear();
  char code[12];
  auto c = std::to_chars(code, code + sizeof(code), status_);
  out.append(std::string_view("HTTP/1.1 "));
  out.append(std::string_view(code, static_cast<size_t>(c.ptr - code)));
  out.append(std::string_view(" "));
  out.append(std::string_view(http::obsolete_reason(http::int_to_status(status_))));
  out.append(std::string_view("\r\n"));
  bool has_length = declared_ >= 0;
  if (!has_length && bodyAllowed(status_)) {
    if (final) {
      char n[24];
      auto len = std::to_chars(n, n + sizeof(n), written_);
      headers_.Set("Content-Length", std::string_view(n, static_cast<size_t>(len.ptr - n)));
      has_length = true;
    } else if (http11_) {
      chunked_ = true;
    } else {
      closeAfter_ = true;  // an HTTP/1.0 body without length ends with the connection
    }
  }
  for (size_t i = 0; i < headers_.Size(); ++i) {
    std::string_view name = headers_.Name(i);
    if (api::EqualFold(name, "Transfer-Encoding") || api::EqualFold(name, "Connection")) continue;
    if (!bodyAllowed(status_) && api::EqualFold(name, "Content-Length")) continue;
    appendHeaderLine(out, name, headers_.Value(i));
  }
  if (chunked_) out.append(std::string_view("Transfer-Encoding: chunked\r\n"));
  if (closeAfter_) out.append(std::string_view("Connection: close\r\n"));
  out.append(std::string_view("\r\n"));
}

Error Conn::ServerResponse::flushOut() {
  if (!headSent_) {
    closeAfter_ = closeAfter_ || !c_.keepAlive_ || c_.srv_.shuttingDown.load();
    buildHead(headBuf_, false);
  }
  bool send_head = !headSent_;
  if (!send_head && out_.empty()) return {};
  std::string chunk_head;
  if (chunked_ && !out_.empty()) appendChunkHeader(chunk_head, out_.size());
  auto [ec, n] = c_.blocking([&](auto complete) {
    if (c_.closed_) return complete(asio::error::not_connected, 0);
    std::array<asio::const_buffer, 4> bufs = {
        send_head ? asio::buffer(headBuf_.data(), headBuf_.size()) : asio::const_buffer(),
        asio::buffer(chunk_head),
        asio::buffer(out_.data(), out_.size()),
        chunk_head.empty() ? asio::const_buffer() : asio::buffer("\r\n", 2),
    };
    asio::async_write(c_.stream_, bufs, [complete](error_code ec, size_t n) { complete(ec, n); });
  });
  (void)n;
  headSent_ = true;
  out_.clear();
  if (ec) {
    err_ = Errorf("http: failed to write response: {}", ec.message());
    return err_;
  }
  return {};
}

bool Conn::serveInline() {
  inline_ = true;
  req_.Inline = true;
  req_.ClearDeferred();
  try {
    route_->ServeHTTP(req_);
  } catch (...) {
    ReportPanic(fmt::format("http: serving {} {} for {}", req_.Method, req_.Path, remote_),
                std::current_exception());
    if (resp_.status_ == 0) req_.Failf(500, "{}", api::kInternalError);
    resp_.closeAfter_ = true;
  }
  inline_ = false;
  req_.Inline = false;
  const bool again = req_.Deferred() && resp_.status_ == 0 && resp_.out_.empty();
  req_.ClearDeferred();
  if (again) {
    // Handlers may have looked at the body: the worker reads it from the start.
    body_.read = 0;
  }
  return !again;
}

void Conn::serve() {
  try {
    if (route_) {
      route_->ServeHTTP(req_);
    } else {
      api::NotFound(req_);
    }
  } catch (...) {
    ReportPanic(fmt::format("http: serving {} {} for {}", req_.Method, req_.Path, remote_),
                std::current_exception());
    if (resp_.status_ == 0) req_.Failf(500, "{}", api::kInternalError);
    resp_.closeAfter_ = true;
  }
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    self->handlerDone_ = true;
    self->signal();
  });
}

// ---- I/O side --------------------------------------------------------------------------------

Task<void> Conn::waitEvent() {
  error_code ec;
  event_.expires_at(Clock::time_point::max());
  co_await event_.async_wait(asio::redirect_error(kTask, ec));
}

Task<error_code> Conn::writeInterim() {
  static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
  sent100_ = true;
  error_code ec;
  co_await asio::async_write(stream_, asio::buffer(k100), asio::redirect_error(kTask, ec));
  co_return ec;
}

void Conn::startBackgroundRead() {
  if (bgPending_ || closed_) return;
  bgPending_ = true;
  stream_.async_read_some(buf_.prepare(4096), [self = shared_from_this()](error_code ec, size_t n) {
    self->bgPending_ = false;
    if (ec) {
      self->bgErr_ = ec;
      if (self->reqCtxLive_) self->reqCtx_.Cancel();
    } else {
      self->buf_.commit(n);
    }
    self->signal();
  });
}

bool Conn::setupRequest() {
  ++reqSeq_;
  auto& m = parser_->get();
  req_.Method.assign(m.method_string());
  if (!parseTarget(m.target(), req_.Path, req_.RawQuery)) return false;
  req_.Header.Clear();
  for (const auto& f : m) req_.Header.Add(f.name_string(), f.value());
  if (auto cl = parser_->content_length()) {
    req_.ContentLength = static_cast<int64_t>(std::min<uint64_t>(*cl, INT64_MAX));
  } else {
    req_.ContentLength = parser_->chunked() ? -1 : 0;
  }
  req_.IsTLS = true;
  req_.TLSConnection = stream_.native_handle();
  req_.RemoteAddr = remote_;
  req_.Body = &body_;
  req_.Response = &resp_;
  req_.ContentType = api::Encoding::JSON;
  req_.Identity = mtls::Identity();
  req_.Enclave.clear();
  reqCtx_ = kyrix::Context::WithCancel(srv_.cfg.BaseContext);
  reqCtxLive_ = true;
  req_.Ctx = reqCtx_;
  keepAlive_ = m.keep_alive();
  expect100_ = api::EqualFold(req_.Header.Get("Expect"), "100-continue");
  sent100_ = false;
  body_.Reset();
  resp_.Reset(m.method() == http::verb::head, m.version() >= 11);
  resp_.closeAfter_ = false;
  route_ = srv_.cfg.Handler ? srv_.cfg.Handler->Lookup(req_.Path) : nullptr;
  return true;
}

Task<bool> Conn::prefetchBody(size_t n) {
  if (expect100_ && !sent100_) {
    if (co_await writeInterim()) co_return false;
  }
  // The storage grows with what has arrived (doubling, up to n), so a client that declares a
  // large body and sends little ties up little memory.
  body_.held = api::pool::Get(std::min(n, kPrefetchStep));
  size_t got = 0;
  while (!parser_->is_done()) {
    if (got == body_.held.size()) {
      body_.held.resize(std::min(n, std::max(got * 2, std::min(n, kPrefetchStep))));
    }
    auto& b = parser_->get().body();
    b.data = body_.held.data() + got;
    b.size = body_.held.size() - got;
    error_code ec;
    if (!parseBuffered(ec)) {
      co_await http::async_read_some(stream_, buf_, *parser_, asio::redirect_error(kTask, ec));
    }
    if (ec && ec != http::error::need_buffer) {
      // The client ended its side before the body it declared was complete.
      bodyCut_ = ec == http::error::partial_message || ec == http::error::end_of_stream ||
                 ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
      co_return false;
    }
    got = body_.held.size() - b.size;
  }
  body_.held.resize(got);
  body_.prefetched = true;
  co_return true;
}

Task<bool> Conn::discardBody() {
  // Skip a small unread rest so the connection can serve the next request.
  if (!parser_->is_header_done()) co_return false;
  uint64_t skipped = 0;
  std::array<uint8_t, 8192> scratch;
  armRead(srv_.cfg.ReadHeaderTimeout);
  while (!parser_->is_done()) {
    auto& b = parser_->get().body();
    b.data = scratch.data();
    b.size = scratch.size();
    error_code ec;
    co_await http::async_read_some(stream_, buf_, *parser_, asio::redirect_error(kTask, ec));
    if (ec && ec != http::error::need_buffer) co_return false;
    skipped += scratch.size() - b.size;
    if (skipped > kDiscardMax) co_return false;
  }
  disarmRead();
  co_return true;
}

Task<void> Conn::lingerClose() {
  // Half-close and drain briefly: closing with unread input would reset the connection and could
  // destroy the reply before the client has read it.
  if (closed_) co_return;
  error_code ec;
  if (!bgPending_) {
    armRead(kLingerTime);
    co_await stream_.async_shutdown(asio::redirect_error(kTask, ec));
    if (!closed_) stream_.next_layer().shutdown(ConnSocket::shutdown_send, ec);
    // A client still sending a body that was answered without being read (413, 403) must get
    // to read that answer: closing on unread input resets the connection and loses it. So the
    // body it declared is drained, within the linger time and up to kLingerDrainMax.
    // (The slack covers the TLS record overhead of the encrypted body.)
    uint64_t limit = kDiscardMax;
    if (req_.ContentLength > 0) {
      limit = std::min<uint64_t>(static_cast<uint64_t>(req_.ContentLength) + kDiscardMax,
                                 kLingerDrainMax);
    }
    std::array<uint8_t, 4096> scratch;
    uint64_t total = 0;
    while (!closed_ && total < limit) {
      ec = {};
      size_t n = co_await stream_.next_layer().async_read_some(asio::buffer(scratch),
                                                               asio::redirect_error(kTask, ec));
      if (ec) break;
      total += n;
    }
    disarmRead();
  }
  closeSocket();
}

Task<void> Conn::servePlain() {
  // Not a TLS handshake: answer a plain HTTP request with 400 and close.
  RequestParser<http::empty_body> p;
  p.header_limit(static_cast<uint32_t>(srv_.cfg.MaxHeaderBytes));
  error_code ec;
  co_await http::async_read_header(stream_.next_layer(), buf_, p, asio::redirect_error(kTask, ec));
  disarmRead();
  if (ec) {
    closeSocket();
    co_return;
  }
  api::Header h;
  for (const auto& f : p.get()) h.Add(f.name_string(), f.value());
  api::Encoding enc = api::EncodingOf(h);
  quexa::kms::ErrResponse msg;
  msg.set_message("client sent HTTP request to HTTPS server");
  api::Buffer body;
  if (api::EncodeMessage(msg, enc, body)) {
    closeSocket();
    co_return;
  }
  std::string head = fmt::format(
      "HTTP/1.1 400 Bad Request\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n",
      enc == api::Encoding::Binary ? api::kContentTypeBinary : api::kContentTypeJSON, body.size());
  std::array<asio::const_buffer, 2> bufs = {asio::buffer(head),
                                            asio::buffer(body.data(), body.size())};
  armRead(srv_.cfg.ReadHeaderTimeout);
  co_await asio::async_write(stream_.next_layer(), bufs, asio::redirect_error(kTask, ec));
  disarmRead();
  if (!ec && !closed_) {
    stream_.next_layer().shutdown(ConnSocket::shutdown_send, ec);
  }
  closeSocket();
}

Task<void> Conn::run(std::shared_ptr<Conn> self) {
  error_code ec;
  armRead(srv_.cfg.ReadHeaderTimeout);
  size_t n = co_await stream_.next_layer().async_read_some(buf_.prepare(1024),
                                                           asio::redirect_error(kTask, ec));
  if (ec) {
    closeSocket();
    co_return;
  }
  buf_.commit(n);
  if (static_cast<const uint8_t*>(buf_.data().data())[0] != kTLSHandshakeRecord) {
    co_await servePlain();
    co_return;
  }
  size_t used = co_await stream_.async_handshake(asio::ssl::stream_base::server, buf_.data(),
                                                 asio::redirect_error(kTask, ec));
  if (ec) {
    if (!closed_)
      srv_.log(fmt::format("http: TLS handshake error from {}: {}", remote_, ec.message()));
    closeSocket();
    co_return;
  }
  buf_.consume(used);
  if (negotiatedH2()) {
    // HTTP/2 takes the stream over; this object only ran the handshake.
    closed_ = true;
    disarmRead();
    timer_.cancel();
    StartHTTP2(srv_, std::move(stream_), std::move(buf_), remote_);
    co_return;
  }
  clean_ = true;

  for (bool first = true;; first = false) {
    if (!first) {
      // Idle between requests: wait for the first byte of the next one.
      idle_ = true;
      if (srv_.shuttingDown.load()) break;
      armRead(srv_.cfg.IdleTimeout);
      while (buf_.size() == 0 && bgPending_ && !closed_) co_await waitEvent();
      if (bgErr_ || closed_) break;
      if (buf_.size() == 0) {
        n = co_await stream_.async_read_some(buf_.prepare(4096), asio::redirect_error(kTask, ec));
        if (ec) break;
        buf_.commit(n);
      }
      idle_ = false;
    }
    armRead(srv_.cfg.ReadHeaderTimeout);
    parser_.reset();
    arena_.release();
    parser_.emplace(std::piecewise_construct, std::make_tuple(),
                    std::make_tuple(FieldsAlloc(&arena_)));
    parser_->header_limit(
        static_cast<uint32_t>(std::min<size_t>(srv_.cfg.MaxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(boost::none);
    // A request usually arrives whole in one record: parse it in place; read only for the rest.
    ec = {};
    while (!ec && !parser_->is_header_done()) {
      if (!parseBuffered(ec)) {
        co_await http::async_read_header(stream_, buf_, *parser_, asio::redirect_error(kTask, ec));
        break;
      }
    }
    disarmRead();
    if (ec) {
      if (ec == http::error::header_limit) {
        static const std::string k431 = closingReply("431 Request Header Fields Too Large", "");
        co_await asio::async_write(stream_, asio::buffer(k431), asio::redirect_error(kTask, ec));
      } else if (ec != http::error::end_of_stream && ec != asio::error::eof && !closed_ &&
                 ec != asio::ssl::error::stream_truncated && ec != asio::error::operation_aborted) {
        static const std::string k400 = closingReply("400 Bad Request", "");
        co_await asio::async_write(stream_, asio::buffer(k400), asio::redirect_error(kTask, ec));
      }
      break;
    }
    if (!setupRequest()) {
      static const std::string k400 = closingReply("400 Bad Request", "invalid URL escape");
      co_await asio::async_write(stream_, asio::buffer(k400), asio::redirect_error(kTask, ec));
      break;
    }

    int64_t cl = req_.ContentLength;
    if (parser_->is_done()) {
      body_.prefetched = true;  // no body at all
    } else if (route_ && route_->Timeout > std::chrono::nanoseconds::zero() && cl > 0 &&
               static_cast<uint64_t>(cl) <= kPrefetchMax &&
               (route_->MaxBody < 0 || cl <= route_->MaxBody) &&
               (route_->Method.empty() || route_->Method == req_.Method)) {
      // The route's deadline covers receiving the body too: a client that declares more than
      // it sends must not hold the connection and its buffer for ever. (Routes without a
      // deadline get their body streamed; the handler decides before reading it.)
      armRead(route_->Timeout);
      bodyCut_ = false;
      bool complete = co_await prefetchBody(static_cast<size_t>(cl));
      disarmRead();
      if (!complete) {
        if (bodyCut_ && !closed_) {
          // The socket can still carry an answer after the client's half-close.
          static const std::string k400 = closingReply("400 Bad Request", "request body too short");
          co_await asio::async_write(stream_, asio::buffer(k400), asio::redirect_error(kTask, ec));
        }
        break;
      }
    }

    handling_ = true;
    handlerDone_ = false;
    if (route_ && route_->Inline && body_.prefetched && serveInline()) {
      handlerDone_ = true;
    } else {
      if (parser_->is_done()) startBackgroundRead();
      if (!srv_.workers.Submit([self] { self->serve(); })) {
        closeSocket();
        break;
      }
    }
    while (!handlerDone_) co_await waitEvent();
    reqCtx_.Cancel();
    reqCtxLive_ = false;

    // Final write: whatever the handler left buffered, and the end of a chunked body.
    bool exceeded = !parser_->is_done() &&
                    ((route_ && route_->MaxBody >= 0 && cl > route_->MaxBody) || body_.exceeded);
    ServerResponse& r = resp_;
    if (!r.err_ && !closed_) {
      if (r.status_ == 0) r.WriteHeader(200);
      bool unread = !parser_->is_done();
      if (!r.headSent_) {
        r.closeAfter_ =
            r.closeAfter_ || !keepAlive_ || srv_.shuttingDown.load() || (unread && exceeded);
        r.buildHead(r.headBuf_, true);
      }
      std::string chunk_head;
      if (r.chunked_ && !r.out_.empty()) appendChunkHeader(chunk_head, r.out_.size());
      static constexpr std::string_view kLastChunk = "0\r\n\r\n";
      std::array<asio::const_buffer, 5> bufs = {
          r.headSent_ ? asio::const_buffer() : asio::buffer(r.headBuf_.data(), r.headBuf_.size()),
          asio::buffer(chunk_head),
          asio::buffer(r.out_.data(), r.out_.size()),
          chunk_head.empty() ? asio::const_buffer() : asio::buffer("\r\n", 2),
          r.chunked_ && !r.head_ ? asio::buffer(kLastChunk) : asio::const_buffer(),
      };
      co_await asio::async_write(stream_, bufs, asio::redirect_error(kTask, ec));
      if (ec) r.err_ = Error::New(ec.message());
      if (ec || closed_) clean_ = false;
      r.headSent_ = true;
      if (r.declared_ >= 0 && r.written_ < static_cast<uint64_t>(r.declared_)) r.closeAfter_ = true;
    }
    handling_ = false;
    disarmWrite();
    if (r.err_ || closed_) clean_ = false;
    bool close = closed_ || r.err_ || r.closeAfter_ || !keepAlive_;
    if (r.out_.capacity() > 0) api::pool::Put(std::move(r.out_));
    if (body_.held.capacity() > 0) api::pool::Put(std::move(body_.held));
    if (close) break;
    if (!parser_->is_done()) {
      if (bgPending_ || exceeded || !co_await discardBody()) break;
    }
  }
  co_await lingerClose();
}

}  // namespace

void StartConnection(Server::Impl& srv, ConnSocket sock) {
  auto conn = std::make_shared<Conn>(srv, std::move(sock));
  srv.add(conn);
  conn->Start();
}

}  // namespace kyrix::net
