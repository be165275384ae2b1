// The HTTP/2 connection type of the server.
//
// libnghttp2 does the framing, HPACK and flow control; this file drives one nghttp2 session per
// connection from the connection's I/O thread and maps each stream onto the same api::Request,
// BodyReader and ResponseWriter as HTTP/1.1, so routes, handlers and the worker pool are shared.
//
// Threads: the I/O thread owns the socket, the session and the stream table. A handler runs on a
// worker (or, for Inline routes with the whole body at hand, on the I/O thread after the frames
// are processed, never inside an nghttp2 callback). Request body bytes and response body bytes
// cross between the two sides through each stream's mutex-guarded buffers:
//   - request body: DATA goes into the stream's buffer; the client's window is re-opened only
//     as the handler reads (automatic WINDOW_UPDATE is off), so a handler that reads slowly holds
//     at most one stream window of its body in memory;
//   - response body: the handler's bytes are moved into the stream's send buffer and the handler
//     waits until the session has taken them (the peer's flow control is the back-pressure).
// Every nghttp2 callback and every posted step runs guarded: an exception ends this connection
// and is reported, it never unwinds through the C library.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include "api/header.h"
#include "api/pool.h"
#include "api/request.h"
#include "base/panic.h"
#include "net/h2_session.h"
#include "net/http_parser.h"
#include "net/server_internal.h"

namespace kyrix::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using namespace srvdetail;

namespace {

constexpr size_t kReadChunk = 32 * 1024;
constexpr size_t kWriteBatch = 64 * 1024;    // session output gathered into one socket write
constexpr size_t kPrefetchStep = 64 * 1024;  // first allocation for a body read ahead
// How often deadlines are checked while streams are open.
constexpr auto kSweepPeriod = std::chrono::milliseconds(100);

const Error& errStreamClosed() {
  static const Error e = Error::New("http2: stream closed");
  return e;
}

bool connectionSpecific(std::string_view name) {
  return api::EqualFold(name, "connection") || api::EqualFold(name, "keep-alive") ||
         api::EqualFold(name, "proxy-connection") || api::EqualFold(name, "transfer-encoding") ||
         api::EqualFold(name, "upgrade");
}

// Field values must not carry line breaks or NUL (nghttp2 sends them as they are).
std::string cleanValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

class H2Conn;

// One request/response exchange. The I/O side owns the fields marked so; `mu` guards the
// buffers that both sides touch.
struct H2Stream : std::enable_shared_from_this<H2Stream> {
  class Body final : public RequestBody {
   public:
    explicit Body(H2Stream& s) : s_(s) {}

   private:
    Result<size_t> fetch(std::span<uint8_t> buf) override;
    H2Stream& s_;
  };

  class Response final : public ResponseBuffer {
   public:
    explicit Response(H2Stream& s) : s_(s) {}
    Error SetWriteDeadline(Clock::time_point deadline) override;

    // Hands what is buffered to the I/O side; with `final` the response ends there. Waits for
    // the session to take the bytes unless final or inline. A final hand-over from a worker
    // leaves waking the I/O side to the caller (H2Stream::serve posts one step for it all).
    Error push(bool final);

    bool headSnapped_ = false;

   private:
    bool onIOThread() const override { return s_.inline_; }
    Error handOver() override { return push(false); }
    H2Stream& s_;
  };

  H2Stream(std::shared_ptr<H2Conn> c, int32_t i)
      : conn(std::move(c)), id(i), body(*this), resp(*this) {}

  void serve();  // worker side
  const std::string& remote() const;

  std::shared_ptr<H2Conn> conn;
  const int32_t id;
  api::Request req;
  Body body;
  Response resp;
  const api::Route* route = nullptr;
  kyrix::Context ctx = kyrix::Context::Background();

  // ---- I/O side
  std::string method, path, authority;
  size_t headerBytes = 0;
  bool tooLarge = false;
  bool inline_ = false;  // the handler runs on the I/O thread right now
  bool headersDone = false;
  bool remoteDone = false;  // END_STREAM received
  bool closed = false;      // the session closed the stream
  bool queued = false;      // waiting in the ready list
  bool dispatched = false;  // a handler was started
  bool handlerDone = false;
  bool submitted = false;      // response HEADERS submitted
  bool responseEnded = false;  // END_STREAM (or RST) sent
  bool prefetch = false;       // the body is read whole before dispatch
  bool expect100 = false;
  bool sent100 = false;
  Clock::time_point bodyDeadline = Clock::time_point::max();
  Clock::time_point writeDeadline = Clock::time_point::max();

  // ---- both sides, under mu
  std::mutex mu;
  std::condition_variable cv;
  api::Buffer recv;  // request body bytes not yet read by the handler
  size_t recvOff = 0;
  bool recvEOF = false;
  api::Buffer send;  // response body bytes not yet taken by the session
  size_t sendOff = 0;
  bool sendEOF = false;
  bool truncated = false;  // ended with fewer bytes than its Content-Length declared
  bool dead = false;       // reset, cut off or the connection closed
  // The response head, fixed by the handler side before the first hand-over.
  std::string status;
  std::vector<std::pair<std::string, std::string>> head;
};

class H2Conn final : public ServerConn, public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(Server::Impl& srv, TLSStream stream, std::string remote)
      : srv_(srv),
        lim_(srv.cfg.HTTP2),
        stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        remote_(std::move(remote)) {}
  ~H2Conn() override {
    if (session_) nghttp2_session_del(session_);
    if (clean_)
      SSL_set_shutdown(stream_.native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    srv_.remove(this);
  }

  void Start(beast::flat_buffer buffered) {
    asio::co_spawn(stream_.get_executor(), run(shared_from_this(), std::move(buffered)),
                   [self = shared_from_this()](std::exception_ptr e) {
                     if (!e) return;
                     ReportPanic("http2: connection from " + self->remote_, e);
                     self->closeSocket();
                   });
  }
  void OnShutdown() override {
    guard("shutting down", [&] {
      if (closed_ || !session_ || goaway_) return;
      goaway_ = true;
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                            nullptr, 0);
      service();
    });
  }
  void ForceClose() override { closeSocket(); }
  ConnExecutor executor() override { return stream_.get_executor(); }
  const std::string& remote() const { return remote_; }

  // ---- steps posted by the handler side (I/O thread)
  void kick(const std::shared_ptr<H2Stream>& s);
  void finished(const std::shared_ptr<H2Stream>& s);
  void consumed(int32_t id, size_t n);
  void send100(const std::shared_ptr<H2Stream>& s);
  void setWriteDeadline(const std::shared_ptr<H2Stream>& s, Clock::time_point t) {
    s->writeDeadline = t;
    armSweep();
  }

  template <class F>
  void post(F f) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), f = std::move(f)]() mutable {
      self->guard("posted step", f);
    });
  }

  Server::Impl& srv_;

 private:
  // Runs f; an exception closes the connection. True when f returned normally.
  template <class F>
  bool guard(std::string_view what, F&& f) noexcept {
    try {
      f();
      return true;
    } catch (...) {
      ReportPanic(fmt::format("http2: {} for {}", what, remote_), std::current_exception());
      closeSocket();
      return false;
    }
  }

  Task<void> run(std::shared_ptr<H2Conn> self, beast::flat_buffer buffered);
  bool init();
  bool receive(const uint8_t* data, size_t n);
  void service();
  void flush();
  void processReady();
  void dispatch(const std::shared_ptr<H2Stream>& s);
  void serveInline(const std::shared_ptr<H2Stream>& s);
  void replyDirect(const std::shared_ptr<H2Stream>& s, int status, std::string_view text);
  void reset(const std::shared_ptr<H2Stream>& s, uint32_t code);
  void markDead(H2Stream& s);
  void closeSocket();
  void armSweep();
  void onSweep();
  std::shared_ptr<H2Stream> find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  void setupRequest(H2Stream& s);

  // nghttp2 callbacks
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* self);
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* self);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* self);
  static int onDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data,
                         size_t len, void* self);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* self);
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* f, void* self);
  static ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src, void* self);

  const HTTP2Limits lim_;
  TLSStream stream_;
  ConnTimer timer_;
  std::string remote_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<H2Stream>> streams_;
  std::vector<std::shared_ptr<H2Stream>> ready_;  // streams to act on once the frames are in
  size_t pendingConsume_ = 0;  // connection-window bytes to give back once out of callbacks
  size_t activeHandlers_ = 0;  // handlers still running, including those of reset streams
  std::vector<uint8_t> wbuf_;
  bool writing_ = false;
  bool closed_ = false;
  bool goaway_ = false;
  bool clean_ = false;
  bool sweepArmed_ = false;
  bool inService_ = false;
  bool again_ = false;
  Clock::time_point sweepAt_ = Clock::time_point::max();
  Clock::time_point rdDeadline_ = Clock::time_point::max();  // idle / first request
  Clock::time_point wrDeadline_ = Clock::time_point::max();  // current socket write
};

const std::string& H2Stream::remote() const { return conn->remote(); }

// ---- handler side ---------------------------------------------------------------------------

Result<size_t> H2Stream::Body::fetch(std::span<uint8_t> buf) {
  H2Stream& s = s_;
  auto self = s.shared_from_this();
  if (s.expect100 && !s.sent100) {
    s.sent100 = true;  // only this thread reads the flag before the I/O side answers
    s.conn->post([self] { self->conn->send100(self); });
  }
  size_t n = 0;
  {
    std::unique_lock lk(s.mu);
    s.cv.wait(lk, [&] { return s.recv.size() > s.recvOff || s.recvEOF || s.dead; });
    n = std::min(buf.size(), s.recv.size() - s.recvOff);
    if (n > 0) {
      std::memcpy(buf.data(), s.recv.data() + s.recvOff, n);
      s.recvOff += n;
      if (s.recvOff == s.recv.size()) {
        s.recv.clear();
        s.recvOff = 0;
      }
    } else if (!s.recvEOF) {
      return Fail(io::ErrUnexpectedEOF());
    }
  }
  if (n > 0) {
    int32_t id = s.id;
    s.conn->post([c = s.conn.get(), id, n] { c->consumed(id, n); });
  }
  return n;
}

Error H2Stream::Response::SetWriteDeadline(Clock::time_point deadline) {
  deadline_ = deadline;
  auto self = s_.shared_from_this();
  if (s_.inline_) {
    s_.conn->setWriteDeadline(self, deadline);
  } else {
    s_.conn->post([self, deadline] { self->conn->setWriteDeadline(self, deadline); });
  }
  return {};
}

Error H2Stream::Response::push(bool final) {
  if (err_) return err_;
  if (!headSnapped_) {
    // The head is fixed now; with the whole body at hand its length is known.
    headSnapped_ = true;
    if (final && declared_ < 0 && bodyAllowed(status_)) {
      headers_.Set("Content-Length", fmt::format("{}", written_));
    }
    std::lock_guard lk(s_.mu);
    s_.status = fmt::format("{}", status_);
    s_.head.clear();
    for (size_t i = 0; i < headers_.Size(); ++i) {
      std::string_view name = headers_.Name(i);
      if (name.empty() || connectionSpecific(name)) continue;
      if (!bodyAllowed(status_) && api::EqualFold(name, "Content-Length")) continue;
      s_.head.emplace_back(h2::Lower(name), cleanValue(headers_.Value(i)));
    }
  }
  {
    std::lock_guard lk(s_.mu);
    if (s_.dead) {
      err_ = errStreamClosed();
      return err_;
    }
    if (!out_.empty()) {
      if (s_.send.size() == s_.sendOff) {
        if (s_.send.capacity() > 0) api::pool::Put(std::move(s_.send));
        s_.send = std::move(out_);
        s_.sendOff = 0;
        out_ = api::Buffer();
      } else {
        s_.send.append(out_.span());
        out_.clear();
      }
    }
    if (final) {
      s_.sendEOF = true;
      s_.truncated = declared_ >= 0 && written_ < static_cast<uint64_t>(declared_) && !head_;
    }
  }
  if (out_.capacity() > 0 && final) api::pool::Put(std::move(out_));
  if (s_.inline_) {
    s_.conn->kick(s_.shared_from_this());
    return {};
  }
  if (final) return {};
  auto self = s_.shared_from_this();
  s_.conn->post([self] { self->conn->kick(self); });
  std::unique_lock lk(s_.mu);
  s_.cv.wait(lk, [&] { return s_.send.size() == s_.sendOff || s_.dead; });
  if (s_.dead) {
    err_ = errStreamClosed();
    return err_;
  }
  return {};
}

void H2Stream::serve() {
  try {
    if (route) {
      route->ServeHTTP(req);
    } else {
      api::NotFound(req);
    }
  } catch (...) {
    ReportPanic(fmt::format("http2: serving {} {} for {}", req.Method, req.Path, remote()),
                std::current_exception());
    if (resp.status_ == 0) req.Failf(500, "{}", api::kInternalError);
  }
  if (resp.status_ == 0) resp.WriteHeader(200);
  (void)resp.push(true);  // a failure here means the stream is gone already
  // One step hands the end of the response to the session and ends the handler.
  auto self = shared_from_this();
  conn->post([self] {
    self->conn->kick(self);
    self->conn->finished(self);
  });
}

// ---- I/O side: posted steps -------------------------------------------------------------------

void H2Conn::kick(const std::shared_ptr<H2Stream>& s) {
  if (closed_ || s->closed || s->responseEnded) return;
  if (!s->submitted) {
    s->submitted = true;
    std::vector<nghttp2_nv> nva;
    bool empty;
    {
      std::lock_guard lk(s->mu);
      static const std::string kStatus = ":status";
      nva.reserve(s->head.size() + 1);
      nva.push_back(h2::MakeNV(kStatus, s->status));
      for (auto& [n, v] : s->head) nva.push_back(h2::MakeNV(n, v));
      empty = s->sendEOF && s->send.size() == s->sendOff && !s->truncated;
    }
    nghttp2_data_provider prd;
    prd.source.ptr = s.get();
    prd.read_callback = readBody;
    int rv =
        nghttp2_submit_response(session_, s->id, nva.data(), nva.size(), empty ? nullptr : &prd);
    if (rv != 0) {
      reset(s, NGHTTP2_INTERNAL_ERROR);
      return;
    }
    if (empty) s->responseEnded = true;
  } else {
    nghttp2_session_resume_data(session_, s->id);
  }
  service();
}

void H2Conn::finished(const std::shared_ptr<H2Stream>& s) {
  s->handlerDone = true;
  if (activeHandlers_ > 0) --activeHandlers_;
  s->ctx.Cancel();
  if (s->body.held.capacity() > 0) api::pool::Put(std::move(s->body.held));
  if (!closed_ && !s->closed) {
    // Request body bytes nobody will read: give their window back.
    size_t unread = 0;
    {
      std::lock_guard lk(s->mu);
      unread = s->recv.size() - s->recvOff;
      s->recv.clear();
      s->recvOff = 0;
    }
    if (unread > 0) consumed(s->id, unread);
  }
  service();
}

void H2Conn::consumed(int32_t id, size_t n) {
  if (closed_) return;
  nghttp2_session_consume_connection(session_, n);
  if (streams_.count(id)) nghttp2_session_consume_stream(session_, id, n);
  service();
}

void H2Conn::send100(const std::shared_ptr<H2Stream>& s) {
  if (closed_ || s->closed || s->submitted || s->remoteDone) return;
  static const std::string kStatus = ":status", k100 = "100";
  nghttp2_nv nv = h2::MakeNV(kStatus, k100);
  nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, s->id, nullptr, &nv, 1, nullptr);
  service();
}

// ---- I/O side: the session -------------------------------------------------------------------

bool H2Conn::init() {
  const uint32_t headerList =
      static_cast<uint32_t>(std::min<size_t>(srv_.cfg.MaxHeaderBytes, UINT32_MAX));
  const nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, lim_.MaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, lim_.StreamWindow},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, std::clamp<uint32_t>(lim_.MaxFrameSize, 16384, 16777215)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, headerList},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
  };
  h2::Callbacks cbs;
  cbs.beginHeaders = onBeginHeaders;
  cbs.header = onHeader;
  cbs.frameRecv = onFrameRecv;
  cbs.dataChunk = onDataChunk;
  cbs.streamClose = onStreamClose;
  cbs.frameSend = onFrameSend;
  // The stream windows open as handlers read, not as bytes arrive; the limits of the settings.
  session_ = h2::NewSession(true, cbs, this, iv, lim_.ConnectionWindow, [&](nghttp2_option* opt) {
    nghttp2_option_set_max_continuations(opt, lim_.MaxContinuations);
    nghttp2_option_set_stream_reset_rate_limit(opt, lim_.ResetBurst, lim_.ResetRate);
    nghttp2_option_set_max_outbound_ack(opt, lim_.MaxOutboundAcks);
    nghttp2_option_set_max_settings(opt, lim_.MaxSettings);
  });
  return session_ != nullptr;
}

Task<void> H2Conn::run(std::shared_ptr<H2Conn> self, beast::flat_buffer buffered) {
  (void)self;  // keeps the connection alive while the coroutine runs
  if (!init()) {
    srv_.log(fmt::format("http2: failed to set up a session for {}", remote_));
    closeSocket();
    co_return;
  }
  clean_ = true;
  rdDeadline_ = Clock::now() + srv_.cfg.ReadHeaderTimeout;
  armSweep();
  if (srv_.shuttingDown.load()) OnShutdown();  // shutdown began during the handshake
  if (buffered.size() > 0) {
    auto d = buffered.data();
    if (!receive(static_cast<const uint8_t*>(d.data()), d.size())) co_return;
  }
  service();
  std::vector<uint8_t> rbuf(kReadChunk);
  while (!closed_) {
    error_code ec;
    size_t n =
        co_await stream_.async_read_some(asio::buffer(rbuf), asio::redirect_error(kTask, ec));
    if (ec || closed_) break;
    if (!receive(rbuf.data(), n)) break;
    service();
  }
  closeSocket();
}

bool H2Conn::receive(const uint8_t* data, size_t n) {
  ssize_t rv = 0;
  if (!guard("reading frames", [&] { rv = nghttp2_session_mem_recv(session_, data, n); })) {
    return false;
  }
  if (rv < 0) {
    // Fatal for the session (flooding, a bad preface, a failed callback); protocol errors of
    // the peer do not get here, the session answers them with GOAWAY and stops reading.
    srv_.log(fmt::format("http2: connection error from {}: {}", remote_,
                         nghttp2_strerror(static_cast<int>(rv))));
    clean_ = false;
    closeSocket();
    return false;
  }
  return true;
}

// Acts on what the frames asked for, then writes what the session has to send. Steps that
// call it while it runs (a handler answering in place) only ask for another round.
void H2Conn::service() {
  if (closed_) return;
  if (inService_) {
    again_ = true;
    return;
  }
  inService_ = true;
  do {
    again_ = false;
    processReady();
    if (pendingConsume_ > 0 && !closed_) {
      nghttp2_session_consume_connection(session_, pendingConsume_);
      pendingConsume_ = 0;
    }
    flush();
  } while ((again_ || !ready_.empty()) && !closed_);
  inService_ = false;
}

void H2Conn::flush() {
  if (closed_ || writing_) return;
  wbuf_.clear();
  while (wbuf_.size() < kWriteBatch) {
    const uint8_t* p = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &p);
    if (n < 0) {
      srv_.log(fmt::format("http2: connection error with {}: {}", remote_,
                           nghttp2_strerror(static_cast<int>(n))));
      closeSocket();
      return;
    }
    if (n == 0) break;
    wbuf_.insert(wbuf_.end(), p, p + n);
  }
  if (wbuf_.empty()) {
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      closeSocket();
    }
    return;
  }
  writing_ = true;
  wrDeadline_ = Clock::now() + lim_.WriteStallTimeout;
  armSweep();
  asio::async_write(stream_, asio::buffer(wbuf_),
                    [self = shared_from_this()](error_code ec, size_t) {
                      self->guard("writing frames", [&] {
                        self->writing_ = false;
                        self->wrDeadline_ = Clock::time_point::max();
                        if (ec) {
                          self->clean_ = false;
                          self->closeSocket();
                          return;
                        }
                        self->service();
                      });
                    });
}

void H2Conn::setupRequest(H2Stream& s) {
  api::Request& r = s.req;
  r.Method = s.method;
  r.IsTLS = true;
  r.TLSConnection = stream_.native_handle();
  r.RemoteAddr = remote_;
  r.Body = &s.body;
  r.Response = &s.resp;
  r.ContentType = api::Encoding::JSON;
  r.Identity = mtls::Identity();
  if (!r.Header.Has("Host") && !s.authority.empty()) r.Header.Add("Host", s.authority);
  std::string_view cl = r.Header.Get("Content-Length");
  if (!cl.empty()) {
    uint64_t v = 0;
    auto res = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    r.ContentLength = res.ec == std::errc() && res.ptr == cl.data() + cl.size()
                          ? static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX))
                          : -1;
  } else {
    r.ContentLength = s.remoteDone ? 0 : -1;
  }
  s.ctx = kyrix::Context::WithCancel(srv_.cfg.BaseContext);
  r.Ctx = s.ctx;
  s.expect100 = api::EqualFold(r.Header.Get("Expect"), "100-continue");
  s.resp.head_ = s.method == "HEAD";
  s.route = srv_.cfg.Handler ? srv_.cfg.Handler->Lookup(r.Path) : nullptr;
}

void H2Conn::processReady() {
  while (!ready_.empty() && !closed_) {
    auto batch = std::move(ready_);
    ready_.clear();
    for (auto& s : batch) {
      s->queued = false;
      if (s->closed || s->dispatched || s->responseEnded || closed_) continue;
      if (!s->headersDone) continue;
      if (s->prefetch) {
        if (s->remoteDone) {
          s->body.prefetched = true;
          s->bodyDeadline = Clock::time_point::max();
          dispatch(s);
        }
        continue;
      }
      if (s->tooLarge) {
        replyDirect(s, 431, "431 Request Header Fields Too Large");
        continue;
      }
      if (!parseTarget(s->path, s->req.Path, s->req.RawQuery)) {
        replyDirect(s, 400, "400 Bad Request: invalid URL escape");
        continue;
      }
      setupRequest(*s);
      if (goaway_ && srv_.shuttingDown.load()) {
        reset(s, NGHTTP2_REFUSED_STREAM);
        continue;
      }
      // Streams the client reset still hold their handlers: they count against the limit, so
      // opening and cancelling requests in a loop cannot pile up work.
      if (activeHandlers_ >= lim_.MaxConcurrentStreams) {
        reset(s, NGHTTP2_REFUSED_STREAM);
        continue;
      }
      const api::Route* rt = s->route;
      const int64_t cl = s->req.ContentLength;
      if (s->remoteDone) {
        // The whole request is in: whatever body came with it is the body.
        std::lock_guard lk(s->mu);
        const size_t got = s->recv.size() - s->recvOff;
        if (got > 0) {
          s->body.held = api::pool::Get(got);
          s->body.held.append(std::span<const uint8_t>(s->recv.data() + s->recvOff, got));
          pendingConsume_ += got;
          if (streams_.count(s->id)) nghttp2_session_consume_stream(session_, s->id, got);
          s->recv.clear();
          s->recvOff = 0;
        }
        if (s->req.ContentLength < 0) s->req.ContentLength = static_cast<int64_t>(got);
        s->body.prefetched = true;
      }
      if (s->remoteDone) {
        dispatch(s);
      } else if (rt && rt->Timeout > std::chrono::nanoseconds::zero() && cl > 0 &&
                 static_cast<uint64_t>(cl) <= kPrefetchMax &&
                 (rt->MaxBody < 0 || cl <= rt->MaxBody) &&
                 (rt->Method.empty() || rt->Method == s->req.Method)) {
        // As over HTTP/1.1, the route's deadline covers receiving a small body; it is read
        // whole before the handler runs.
        s->prefetch = true;
        s->bodyDeadline = Clock::now() + rt->Timeout;
        s->body.held = api::pool::Get(std::min<size_t>(static_cast<size_t>(cl), kPrefetchStep));
        {
          // Bytes that came with the header block already.
          std::lock_guard lk(s->mu);
          s->body.held.append(
              std::span<const uint8_t>(s->recv.data() + s->recvOff, s->recv.size() - s->recvOff));
          pendingConsume_ += s->recv.size() - s->recvOff;
          if (streams_.count(s->id)) {
            nghttp2_session_consume_stream(session_, s->id, s->recv.size() - s->recvOff);
          }
          s->recv.clear();
          s->recvOff = 0;
        }
        if (s->expect100) {
          s->sent100 = true;
          send100(s);
        }
        armSweep();
      } else {
        dispatch(s);
      }
    }
  }
}

void H2Conn::dispatch(const std::shared_ptr<H2Stream>& s) {
  s->dispatched = true;
  ++activeHandlers_;
  if (s->route && s->route->Inline && s->body.prefetched) {
    serveInline(s);
    return;
  }
  if (!srv_.workers.Submit([s] { s->serve(); })) {
    --activeHandlers_;
    s->handlerDone = true;
    reset(s, NGHTTP2_REFUSED_STREAM);
  }
}

void H2Conn::serveInline(const std::shared_ptr<H2Stream>& s) {
  api::Request& r = s->req;
  s->inline_ = true;
  r.Inline = true;
  r.ClearDeferred();
  try {
    s->route->ServeHTTP(r);
  } catch (...) {
    ReportPanic(fmt::format("http2: serving {} {} for {}", r.Method, r.Path, remote_),
                std::current_exception());
    if (s->resp.status_ == 0) r.Failf(500, "{}", api::kInternalError);
  }
  s->inline_ = false;
  r.Inline = false;
  const bool again = r.Deferred() && s->resp.status_ == 0 && s->resp.out_.empty();
  r.ClearDeferred();
  if (again) {
    s->body.read = 0;  // handlers may have looked at the body: the worker reads from the start
    if (!srv_.workers.Submit([s] { s->serve(); })) {
      --activeHandlers_;
      s->handlerDone = true;
      reset(s, NGHTTP2_REFUSED_STREAM);
    }
    return;
  }
  if (s->resp.status_ == 0) s->resp.WriteHeader(200);
  s->inline_ = true;  // push() hands over in place
  (void)s->resp.push(true);
  s->inline_ = false;
  finished(s);
}

// A reply of the transport itself (no route runs): text/plain, then the stream ends.
void H2Conn::replyDirect(const std::shared_ptr<H2Stream>& s, int status, std::string_view text) {
  s->dispatched = true;
  s->handlerDone = true;
  {
    std::lock_guard lk(s->mu);
    s->status = fmt::format("{}", status);
    s->head = {{"content-type", "text/plain; charset=utf-8"},
               {"content-length", fmt::format("{}", text.size())}};
    s->send = api::pool::Get(text.size());
    s->send.append(std::string_view(text));
    s->sendOff = 0;
    s->sendEOF = true;
  }
  kick(s);
}

void H2Conn::reset(const std::shared_ptr<H2Stream>& s, uint32_t code) {
  markDead(*s);
  s->ctx.Cancel();
  if (!s->closed && !s->responseEnded && !closed_) {
    s->responseEnded = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, code);
  }
}

void H2Conn::markDead(H2Stream& s) {
  std::lock_guard lk(s.mu);
  s.dead = true;
  s.cv.notify_all();
}

void H2Conn::closeSocket() {
  if (closed_) return;
  closed_ = true;
  error_code ec;
  stream_.next_layer().shutdown(ConnSocket::shutdown_both, ec);
  stream_.next_layer().close(ec);
  timer_.cancel();
  for (auto& [id, s] : streams_) {
    markDead(*s);
    s->ctx.Cancel();
  }
  // Handlers still running keep their stream (and through it this connection) until they end.
  streams_.clear();
  ready_.clear();
}

void H2Conn::armSweep() {
  if (closed_) return;
  Clock::time_point due = Clock::time_point::max();
  if (!streams_.empty() || writing_) {
    due = Clock::now() + kSweepPeriod;
  }
  due = std::min({due, rdDeadline_, wrDeadline_});
  if (due == Clock::time_point::max()) return;
  if (sweepArmed_ && sweepAt_ <= due) return;
  sweepArmed_ = true;
  sweepAt_ = due;
  timer_.expires_at(due);
  timer_.async_wait([self = shared_from_this(), due](error_code ec) {
    if (ec || self->sweepAt_ != due) return;  // re-armed for an earlier time meanwhile
    self->sweepArmed_ = false;
    self->sweepAt_ = Clock::time_point::max();
    self->guard("checking deadlines", [&] { self->onSweep(); });
  });
}

void H2Conn::onSweep() {
  if (closed_) return;
  const Clock::time_point now = Clock::now();
  if (now >= rdDeadline_ || (writing_ && now >= wrDeadline_)) {
    if (now >= wrDeadline_) clean_ = false;
    if (streams_.empty() && !writing_ && !goaway_) {
      // Idle: say goodbye properly, then close.
      goaway_ = true;
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                            nullptr, 0);
      rdDeadline_ = now + std::chrono::seconds(1);
      service();
      armSweep();
      return;
    }
    closeSocket();
    return;
  }
  std::vector<std::shared_ptr<H2Stream>> late;
  for (auto& [id, s] : streams_) {
    if (s->responseEnded) continue;
    if (now >= s->bodyDeadline && !s->dispatched) late.push_back(s);
    if (now >= s->writeDeadline && s->dispatched) late.push_back(s);
  }
  for (auto& s : late) reset(s, NGHTTP2_CANCEL);
  if (!late.empty()) service();
  armSweep();
}

// ---- nghttp2 callbacks (I/O thread, inside mem_recv / mem_send) --------------------------------

int H2Conn::onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* p) {
  auto* c = static_cast<H2Conn*>(p);
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  bool ok = c->guard("starting a stream", [&] {
    auto s = std::make_shared<H2Stream>(c->shared_from_this(), f->hd.stream_id);
    c->streams_[f->hd.stream_id] = std::move(s);
    c->rdDeadline_ = Clock::time_point::max();
    c->armSweep();
  });
  return ok ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
}

int H2Conn::onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                     const uint8_t* value, size_t valuelen, uint8_t, void* p) {
  auto* c = static_cast<H2Conn*>(p);
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  auto s = c->find(f->hd.stream_id);
  if (!s) return 0;
  int result = 0;
  bool ok = c->guard("reading a header", [&] {
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    s->headerBytes += namelen + valuelen + 32;
    if (s->headersDone) {
      // Trailers: bounded like the header, otherwise ignored.
      if (s->headerBytes > c->srv_.cfg.MaxHeaderBytes) {
        result = NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      return;
    }
    if (s->tooLarge) return;
    if (s->headerBytes > c->srv_.cfg.MaxHeaderBytes || namelen > kMaxFieldBytes ||
        valuelen > kMaxFieldBytes) {
      // Decoding goes on (the HPACK state must stay in step); the stream gets 431.
      s->tooLarge = true;
      s->req.Header.Clear();
      return;
    }
    if (!n.empty() && n.front() == ':') {
      if (n == ":method") {
        s->method.assign(v);
      } else if (n == ":path") {
        s->path.assign(v);
      } else if (n == ":authority") {
        s->authority.assign(v);
      }
      return;
    }
    s->req.Header.Add(n, v);
  });
  if (!ok) return NGHTTP2_ERR_CALLBACK_FAILURE;
  return result;
}

int H2Conn::onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* p) {
  auto* c = static_cast<H2Conn*>(p);
  if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
  auto s = c->find(f->hd.stream_id);
  if (!s) return 0;
  bool ok = c->guard("reading a frame", [&] {
    bool wake = false;
    if (f->hd.type == NGHTTP2_HEADERS && !s->headersDone &&
        f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      s->headersDone = true;
      wake = true;
    }
    if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      s->remoteDone = true;
      {
        std::lock_guard lk(s->mu);
        s->recvEOF = true;
        s->cv.notify_all();
      }
      if (s->prefetch) wake = true;
    }
    if (wake && !s->queued) {
      s->queued = true;
      c->ready_.push_back(s);
    }
  });
  return ok ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
}

int H2Conn::onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                        size_t len, void* p) {
  auto* c = static_cast<H2Conn*>(p);
  auto s = c->find(id);
  int result = 0;
  bool ok = c->guard("reading a body", [&] {
    if (!s || s->handlerDone || s->responseEnded) {
      // Nobody will read these bytes.
      c->pendingConsume_ += len;
      if (s) nghttp2_session_consume_stream(session, id, len);
      return;
    }
    if (s->prefetch) {
      if (s->body.held.size() + len >
          static_cast<size_t>(std::max<int64_t>(s->req.ContentLength, 0))) {
        result = NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // more than it declared
        return;
      }
      if (s->body.held.size() + len > s->body.held.capacity()) {
        s->body.held.reserve(
            std::min<size_t>(static_cast<size_t>(s->req.ContentLength),
                             std::max(s->body.held.capacity() * 2, s->body.held.size() + len)));
      }
      s->body.held.append(std::span<const uint8_t>(data, len));
      c->pendingConsume_ += len;
      nghttp2_session_consume_stream(session, id, len);
      return;
    }
    std::lock_guard lk(s->mu);
    if (s->recv.capacity() == 0) s->recv = api::pool::Get(std::max<size_t>(len, 16 * 1024));
    s->recv.append(std::span<const uint8_t>(data, len));
    s->cv.notify_all();
  });
  if (!ok) return NGHTTP2_ERR_CALLBACK_FAILURE;
  return result;
}

int H2Conn::onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* p) {
  auto* c = static_cast<H2Conn*>(p);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  bool ok = c->guard("closing a stream", [&] {
    auto s = std::move(it->second);
    c->streams_.erase(it);
    s->closed = true;
    s->responseEnded = true;
    size_t unread = 0;
    {
      std::lock_guard lk(s->mu);
      s->dead = true;
      unread = s->recv.size() - s->recvOff;
      s->recv.clear();
      s->recvOff = 0;
      s->cv.notify_all();
    }
    c->pendingConsume_ += unread;
    s->ctx.Cancel();
    if (c->streams_.empty()) {
      c->rdDeadline_ = Clock::now() + c->srv_.cfg.IdleTimeout;
    }
  });
  return ok ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
}

int H2Conn::onFrameSend(nghttp2_session* session, const nghttp2_frame* f, void* p) {
  auto* c = static_cast<H2Conn*>(p);
  if ((f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) ||
      !(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    return 0;
  }
  auto s = c->find(f->hd.stream_id);
  if (!s) return 0;
  s->responseEnded = true;
  // The answer is complete while the request body is not: the client may stop sending it.
  if (!s->remoteDone) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

ssize_t H2Conn::readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                         nghttp2_data_source* src, void*) {
  auto* s = static_cast<H2Stream*>(src->ptr);
  std::lock_guard lk(s->mu);
  if (s->dead) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  size_t avail = s->send.size() - s->sendOff;
  size_t n = std::min(len, avail);
  if (n > 0) {
    std::memcpy(buf, s->send.data() + s->sendOff, n);
    s->sendOff += n;
    if (s->sendOff == s->send.size()) {
      s->send.clear();
      s->sendOff = 0;
      s->cv.notify_all();
    }
  }
  if (s->send.size() == s->sendOff) {
    if (!s->sendEOF) {
      if (n == 0) return NGHTTP2_ERR_DEFERRED;
    } else {
      // A body shorter than its Content-Length ends with a reset, never as if complete.
      if (s->truncated) {
        return n > 0 ? static_cast<ssize_t>(n)
                     : static_cast<ssize_t>(NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE);
      }
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (s->send.capacity() > 0) api::pool::Put(std::move(s->send));
    }
  }
  return static_cast<ssize_t>(n);
}

}  // namespace

void StartHTTP2(Server::Impl& srv, TLSStream stream, beast::flat_buffer buffered,
                std::string remote) {
  auto conn = std::make_shared<H2Conn>(srv, std::move(stream), std::move(remote));
  srv.add(conn);
  conn->Start(std::move(buffered));
}

}  // namespace kyrix::net
