// The HTTP/2 side of the HTTPS client.
//
// An H2ClientConn owns the ClientConn that dialled and shook hands (its TLS stream and strand
// carry on unchanged) and one nghttp2 client session. Callers reserve a stream before they send
// (TakeH2 counts them against the server's SETTINGS_MAX_CONCURRENT_STREAMS), then block on the
// stream's condition variable while the strand moves frames. Response bodies are read by the
// caller; the stream window re-opens as it reads, so an unread body holds at most one window.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "api/header.h"
#include "base/panic.h"
#include "net/client_internal.h"
#include "net/h2_session.h"

namespace kyrix::net {

namespace {

// Size of each socket read in readLoop; every read is handed whole to the session.
constexpr size_t kReadChunk = 32 * 1024;
// flush stops gathering session output once the batch reaches this size; the check comes before
// each append, so one large frame can push a batch past it.
constexpr size_t kWriteBatch = 64 * 1024;
// Advertised as SETTINGS_INITIAL_WINDOW_SIZE in Init: 1 << 20 is 1 MiB per stream.
constexpr uint32_t kStreamWindow = 1 << 20;
// Passed to NewSession as the connection window: 16 << 20 is 16 MiB, shared by all streams.
constexpr uint32_t kConnectionWindow = 16 << 20;
// Size of each piece H2RoundTrip reads from a streamed request body.
constexpr size_t kBodyChunk = 64 * 1024;

// Caller header names that never become HTTP/2 fields, matched case-insensitively; host gives way
// to :authority, and content-length is rebuilt by H2Submit from the real body length.
bool connectionSpecific(std::string_view name) {
  return api::EqualFold(name, "connection") || api::EqualFold(name, "keep-alive") ||
         api::EqualFold(name, "proxy-connection") || api::EqualFold(name, "transfer-encoding") ||
         api::EqualFold(name, "upgrade") || api::EqualFold(name, "host") ||
         api::EqualFold(name, "content-length");
}

}  // namespace

// Shared between one caller thread and the strand; the caller-side flags sit outside mu, and the
// response and request-body fields below mu are read and written under it.
struct H2ClientStream : std::enable_shared_from_this<H2ClientStream> {
  std::shared_ptr<H2ClientConn> conn;
  // 0 until submit assigns the session's stream id on the strand; resume and cancel treat 0 as
  // never sent.
  int32_t id = 0;
  bool released = false;  // the reservation went back (caller side)

  std::mutex mu;
  std::condition_variable cv;
  // response
  int status = 0;
  api::Header header;
  bool headersDone = false;
  // recv holds unread response bytes from recvOff to size; both reset to empty and 0 once the
  // caller has read them all.
  api::Buffer recv;
  size_t recvOff = 0;
  // Set when a HEADERS or DATA frame carries END_STREAM.
  bool eof = false;
  Error err;             // the stream failed
  bool refused = false;  // closed unprocessed: safe to send again
  // Set when the session closes the stream or the connection fails; after that H2Read stops
  // returning window space, since onStreamClose gave it back.
  bool closed = false;
  // request body (caller -> strand)
  api::Buffer send;
  size_t sendOff = 0;
  bool sendEOF = false;
  // The request's deadline (strand): armed at submission, disarmed when the stream closes or is
  // cancelled.
  std::shared_ptr<asio::steady_timer> timer;
};

// One pooled HTTP/2 connection: its reservations are counted under cl_.mu by caller threads, while
// its session, stream table and writes live on the strand of conn_'s stream.
class H2ClientConn : public std::enable_shared_from_this<H2ClientConn> {
 public:
  // key_ is copied from the dialled connection and names this connection's list in cl_.h2.
  H2ClientConn(Client::Impl& cl, std::shared_ptr<ClientConn> conn)
      : cl_(cl), conn_(std::move(conn)), key_(conn_->key_) {}
  ~H2ClientConn() {
    if (session_) nghttp2_session_del(session_);
  }

  bool Init();
  void Start();
  // Under cl_.mu.
  bool Reserve() {
    if (dead_.load() || goaway_.load()) return false;
    if (active_ >= maxStreams_.load()) return false;
    ++active_;
    idleSince_ = Clock::now();
    return true;
  }
  // Takes cl_.mu itself, unlike Reserve, and never lets the count drop below zero.
  void Release() {
    std::lock_guard lk(cl_.mu);
    if (active_ > 0) --active_;
    idleSince_ = Clock::now();
  }
  // Waits (bounded) for the server's SETTINGS; then whether this reservation still fits its
  // stream limit. One that does not is given back, for the caller to go elsewhere.
  bool FitsLimit(std::chrono::milliseconds wait) {
    {
      std::unique_lock lk(smu_);
      // A timeout falls through as well; the limit check below then uses whatever limit is known
      // by then.
      scv_.wait_for(lk, wait, [&] { return settings_ || dead_.load(); });
    }
    std::lock_guard lk(cl_.mu);
    // Example: 3 streams reserved under the guess of 100, then SETTINGS lowers the limit to 2; the
    // reservation that sees 3 > 2 is given back and reports false.
    if (active_ <= maxStreams_.load()) return true;
    if (active_ > 0) --active_;
    return false;
  }
  bool Dead() const { return dead_.load(); }
  size_t Active() const { return active_; }                   // under cl_.mu
  Clock::time_point IdleSince() const { return idleSince_; }  // under cl_.mu
  void Close() {
    // Posted because fail touches the session and the stream table, which belong to the strand.
    asio::post(conn_->stream_.get_executor(), [self = shared_from_this()] {
      // An orderly end: the TLS session stays resumable.
      if (!self->dead_.load()) self->conn_->clean_ = true;
      self->fail(Error::New("http2: connection closed"));
    });
  }

  template <class F>
  void post(F f) {
    // Runs f on the strand; an exception is reported and fails the connection rather than leaving
    // the handler.
    asio::post(conn_->stream_.get_executor(),
               [self = shared_from_this(), f = std::move(f)]() mutable {
                 try {
                   f();
                 } catch (...) {
                   ReportPanic("https client: http2", std::current_exception());
                   self->fail(Error::New("https: internal error"));
                 }
               });
  }

  // Strand steps. Steps for a stream are posted after its submission, so they see its id (0
  // when the submission failed).
  void submit(const std::shared_ptr<H2ClientStream>& s, std::vector<std::string> nv, bool body,
              std::optional<Clock::time_point> deadline);
  // Wakes readBody after the caller appended body bytes; a failed submission (id 0) has no stream
  // to resume.
  void resume(const std::shared_ptr<H2ClientStream>& s) {
    if (dead_.load() || !session_ || s->id == 0) return;
    nghttp2_session_resume_data(session_, s->id);
    flush();
  }
  // Gives n bytes the caller has read back to the connection window and, while the stream is still
  // in the table, to its stream window; flush then sends the WINDOW_UPDATE.
  void consumed(int32_t id, size_t n) {
    if (dead_.load() || !session_) return;
    nghttp2_session_consume_connection(session_, n);
    if (streams_.count(id)) nghttp2_session_consume_stream(session_, id, n);
    flush();
  }
  // Ends s with why unless it has ended already: disarms its deadline and resets it when it is
  // still open.
  void cancel(const std::shared_ptr<H2ClientStream>& s, Error why) {
    // Disarmed first, so a stream that has ended already still loses its timer.
    disarm(*s);
    if (s->id == 0 || dead_.load()) return;
    auto it = streams_.find(s->id);
    // Only a stream still registered under its id is reset; one already closed was settled by
    // onStreamClose.
    if (it == streams_.end() || it->second != s) return;
    {
      std::lock_guard lk(s->mu);
      // An earlier error or a complete response keeps its outcome; only a stream still in flight
      // takes why.
      if (!s->err && !s->eof) s->err = std::move(why);
      s->cv.notify_all();
    }
    // The reset is queued here; onStreamClose removes the stream once the session closes it.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
    flush();
  }
  void fail(Error why);

  Client::Impl& cl_;

 private:
  asio::awaitable<void> readLoop(std::shared_ptr<H2ClientConn> self);
  void flush();
  void removeFromPool();

  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* p);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* p);
  static int onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* p);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* p);
  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src, void*);

  // Cancelling makes the pending wait complete with an error code, which its handler ignores.
  static void disarm(H2ClientStream& s) {
    if (s.timer) {
      s.timer->cancel();
      s.timer.reset();
    }
  }

  std::shared_ptr<H2ClientStream> find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  std::shared_ptr<ClientConn> conn_;
  std::string key_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<H2ClientStream>> streams_;  // strand
  // wbuf_ holds the batch being written; writing_ keeps flush from refilling it before that write
  // completes.
  std::vector<uint8_t> wbuf_;
  bool writing_ = false;
  // Atomic because caller threads read it in Reserve, FitsLimit and IdleH2 while the strand sets
  // it.
  std::atomic<bool> dead_{false};
  std::atomic<bool> goaway_{false};
  // Until the server's SETTINGS arrive, a conservative guess (the common default).
  std::atomic<uint32_t> maxStreams_{100};
  // While no GOAWAY has arrived no id exceeds INT32_MAX, so fail marks no stream as refused by
  // this test.
  int32_t last_ = INT32_MAX;  // the server's last processed stream after GOAWAY (strand)
  std::mutex smu_;
  std::condition_variable scv_;
  bool settings_ = false;  // the server's SETTINGS arrived (under smu_)
  size_t active_ = 0;      // reserved streams, under cl_.mu
  // Updated by Reserve and Release; CloseIdleH2 measures idle time from it.
  Clock::time_point idleSince_ = Clock::now();
};

// Asks for no server push, a 1 MiB stream window and a 1 MiB header list limit; false when the
// session cannot be made, and StartH2 then pools nothing.
bool H2ClientConn::Init() {
  const nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 1 << 20},
  };
  h2::Callbacks cbs;
  cbs.header = onHeader;
  cbs.frameRecv = onFrameRecv;
  cbs.dataChunk = onDataChunk;
  cbs.streamClose = onStreamClose;
  session_ = h2::NewSession(false, cbs, this, iv, kConnectionWindow);
  return session_ != nullptr;
}

// readLoop runs on the stream's executor; an exception escaping it is reported and fails the
// connection.
void H2ClientConn::Start() {
  asio::co_spawn(conn_->stream_.get_executor(), readLoop(shared_from_this()),
                 [self = shared_from_this()](std::exception_ptr e) {
                   if (!e) return;
                   ReportPanic("https client: http2 connection", e);
                   self->fail(Error::New("https: internal error"));
                 });
}

asio::awaitable<void> H2ClientConn::readLoop(std::shared_ptr<H2ClientConn> self) {
  (void)self;
  // Sends whatever the new session has queued before anything is read.
  flush();
  // Bytes that arrived with the end of the handshake.
  if (conn_->buf_.size() > 0) {
    auto d = conn_->buf_.data();
    ssize_t rv =
        nghttp2_session_mem_recv(session_, static_cast<const uint8_t*>(d.data()), d.size());
    // The whole buffer is consumed even when the session rejects it, since the connection ends
    // then anyway.
    conn_->buf_.consume(d.size());
    if (rv < 0) {
      fail(Errorf("http2: {}", nghttp2_strerror(static_cast<int>(rv))));
      co_return;
    }
    flush();
  }
  std::vector<uint8_t> rbuf(kReadChunk);
  // fail sets dead_, which ends the loop after the current read.
  while (!dead_.load()) {
    error_code ec;
    size_t n = co_await conn_->stream_.async_read_some(asio::buffer(rbuf),
                                                       asio::redirect_error(kAwait, ec));
    if (ec) {
      // A plain EOF or a truncated TLS close both read as an unexpected EOF to waiting streams.
      fail(ec == asio::error::eof || ec == asio::ssl::error::stream_truncated
               ? io::ErrUnexpectedEOF()
               : Errorf("read: {}", ec.message()));
      co_return;
    }
    // Callbacks run inside this call, on the strand, before it returns.
    ssize_t rv = nghttp2_session_mem_recv(session_, rbuf.data(), n);
    if (rv < 0) {
      fail(Errorf("http2: {}", nghttp2_strerror(static_cast<int>(rv))));
      co_return;
    }
    // Sends the acknowledgements, window updates and frames the input produced.
    flush();
  }
}

void H2ClientConn::flush() {
  if (dead_.load() || writing_ || !session_) return;
  wbuf_.clear();
  // Drains the session's output into one batch until it is empty or the batch is full.
  while (wbuf_.size() < kWriteBatch) {
    const uint8_t* p = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &p);
    if (n < 0) {
      fail(Errorf("http2: {}", nghttp2_strerror(static_cast<int>(n))));
      return;
    }
    if (n == 0) break;
    wbuf_.insert(wbuf_.end(), p, p + n);
  }
  if (wbuf_.empty()) {
    // Nothing to send and the session wants neither to read nor to write, as after both sides
    // ended: the connection is over.
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      fail(Error::New("http2: connection closed by server"));
    }
    return;
  }
  writing_ = true;
  // The completion clears writing_ and calls flush again to send what queued up meanwhile.
  asio::async_write(conn_->stream_, asio::buffer(wbuf_),
                    [self = shared_from_this()](error_code ec, size_t) {
                      self->writing_ = false;
                      if (ec) {
                        self->fail(Errorf("write: {}", ec.message()));
                        return;
                      }
                      self->flush();
                    });
}

// Drops this connection from its key's list and the key itself once empty, so TakeH2Locked stops
// finding it.
void H2ClientConn::removeFromPool() {
  std::lock_guard lk(cl_.mu);
  auto it = cl_.h2.find(key_);
  if (it == cl_.h2.end()) return;
  auto& v = it->second;
  v.erase(std::remove_if(v.begin(), v.end(), [&](auto& c) { return c.get() == this; }), v.end());
  if (v.empty()) cl_.h2.erase(it);
}

// exchange makes fail run once; later calls return at once.
void H2ClientConn::fail(Error why) {
  if (dead_.exchange(true)) return;
  {
    // Wakes FitsLimit waiters, whose predicate also accepts dead_.
    std::lock_guard lk(smu_);
    scv_.notify_all();
  }
  removeFromPool();
  for (auto& [id, s] : streams_) {
    disarm(*s);
    std::lock_guard lk(s->mu);
    // A stream that ended completely or failed already keeps its outcome; only its closed flag
    // changes.
    if (!s->err && !s->eof) {
      s->err = why;
      // Nothing of it reached a handler when no answer began and the server never saw it.
      if (!s->headersDone && id > last_) s->refused = true;
    }
    // Closed so H2Read posts no further window updates.
    s->closed = true;
    s->cv.notify_all();
  }
  streams_.clear();
  // The table is cleared before the socket closes; waiting callers have been woken with their
  // error.
  conn_->closeSocket();
}

void H2ClientConn::submit(const std::shared_ptr<H2ClientStream>& s, std::vector<std::string> nv,
                          bool body, std::optional<Clock::time_point> deadline) {
  // A stream that never went out was not processed: the caller may send it again.
  auto refuse = [&](Error why) {
    std::lock_guard lk(s->mu);
    s->refused = true;
    s->err = std::move(why);
    s->closed = true;
    s->cv.notify_all();
  };
  // After failure or GOAWAY nothing reaches the server, so the stream ends refused and the caller
  // may retry elsewhere.
  if (dead_.load() || goaway_.load()) {
    refuse(Error::New("http2: connection closed"));
    return;
  }
  std::vector<nghttp2_nv> nva;
  nva.reserve(nv.size() / 2);
  // nv is flat name/value pairs; a trailing name without a value is dropped, so 9 strings give 4
  // fields.
  for (size_t i = 0; i + 1 < nv.size(); i += 2) nva.push_back(h2::MakeNV(nv[i], nv[i + 1]));
  nghttp2_data_provider prd;
  // The raw pointer stays valid because streams_ holds the stream until it closes.
  prd.source.ptr = s.get();
  prd.read_callback = readBody;
  // Returns the new stream id, or a negative error code when the request cannot be queued.
  int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                      body ? &prd : nullptr, nullptr);
  if (id < 0) {
    refuse(Errorf("http2: {}", nghttp2_strerror(id)));
    return;
  }
  s->id = id;
  // Registered before the timer is armed, so a deadline that fires finds the stream in the table.
  streams_[id] = s;
  if (deadline) {
    s->timer = std::make_shared<asio::steady_timer>(conn_->stream_.get_executor(), *deadline);
    s->timer->async_wait(
        [wc = weak_from_this(), ws = std::weak_ptr<H2ClientStream>(s)](error_code ec) {
          if (ec) return;
          auto cp = wc.lock();
          auto st = ws.lock();
          // The cancel goes through post so an exception in it is guarded like any strand step.
          if (cp && st) cp->post([cp, st] { cp->cancel(st, kyrix::Context::DeadlineExceeded()); });
        });
  }
  flush();
}

int H2ClientConn::onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name,
                           size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                           void* p) {
  auto* c = static_cast<H2ClientConn*>(p);
  // Only header blocks on HEADERS frames carry response fields.
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  auto s = c->find(f->hd.stream_id);
  if (!s) return 0;
  try {
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    std::lock_guard lk(s->mu);
    // Once the final head is in, later blocks are trailers and are ignored.
    if (s->headersDone) return 0;  // trailers
    if (n == ":status") {
      int st = 0;
      std::from_chars(v.data(), v.data() + v.size(), st);
      s->status = st;
      // Each :status starts a new head: after 100 and then 200, only the 200 block's fields
      // remain; an unparsable status stays 0.
      s->header.Clear();
    } else if (!n.empty() && n.front() != ':') {
      s->header.Add(n, v);
    }
  } catch (...) {
    ReportPanic("https client: http2 header", std::current_exception());
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int H2ClientConn::onFrameRecv(nghttp2_session* session, const nghttp2_frame* f, void* p) {
  auto* c = static_cast<H2ClientConn*>(p);
  switch (f->hd.type) {
    case NGHTTP2_SETTINGS:
      // Only the server's own SETTINGS update the limit; our acknowledged ones do not.
      if (!(f->hd.flags & NGHTTP2_FLAG_ACK)) {
        c->maxStreams_.store(
            nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS));
        std::lock_guard lk(c->smu_);
        c->settings_ = true;
        c->scv_.notify_all();
      }
      return 0;
    case NGHTTP2_GOAWAY:
      // Streams already open go on; no new reservation succeeds, and the connection leaves the
      // pool.
      c->goaway_.store(true);
      c->last_ = f->goaway.last_stream_id;
      c->removeFromPool();
      return 0;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA:
      break;
    default:
      return 0;
  }
  auto s = c->find(f->hd.stream_id);
  if (!s) return 0;
  std::lock_guard lk(s->mu);
  // Interim 1xx heads do not end the wait in H2Await; only a status of 200 or more does.
  if (f->hd.type == NGHTTP2_HEADERS && !s->headersDone && s->status >= 200) {
    s->headersDone = true;
  }
  if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) s->eof = true;
  s->cv.notify_all();
  return 0;
}

int H2ClientConn::onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                              size_t len, void* p) {
  auto* c = static_cast<H2ClientConn*>(p);
  auto s = c->find(id);
  // No stream to hold the bytes: the connection window is returned at once so other streams keep
  // receiving.
  if (!s) {
    nghttp2_session_consume_connection(session, len);
    return 0;
  }
  try {
    std::lock_guard lk(s->mu);
    // The first chunk takes a pooled buffer of at least 16 KiB.
    if (s->recv.capacity() == 0) s->recv = api::pool::Get(std::max<size_t>(len, 16 * 1024));
    s->recv.append(std::span<const uint8_t>(data, len));
    s->cv.notify_all();
  } catch (...) {
    ReportPanic("https client: http2 body", std::current_exception());
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int H2ClientConn::onStreamClose(nghttp2_session* session, int32_t id, uint32_t code, void* p) {
  auto* c = static_cast<H2ClientConn*>(p);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  auto s = std::move(it->second);
  c->streams_.erase(it);
  disarm(*s);
  size_t unread = 0;
  {
    std::lock_guard lk(s->mu);
    s->closed = true;
    // A stream that closes without END_STREAM and without an error fails with the close code;
    // REFUSED_STREAM before any final head means the server never processed it, so it may be sent
    // again.
    if (!s->eof && !s->err) {
      s->err = Errorf("http2: stream error: {}", nghttp2_http2_strerror(code));
      if (code == NGHTTP2_REFUSED_STREAM && !s->headersDone) s->refused = true;
    }
    // Bytes already held stay readable; the connection window gets them back now.
    unread = s->recv.size() - s->recvOff;
    s->cv.notify_all();
  }
  // Only the connection window is returned: the stream is gone, and H2Read sends no window update
  // once closed is set.
  if (unread > 0) nghttp2_session_consume_connection(session, unread);
  return 0;
}

// Called by the session on the strand when it may send DATA; copies up to len pending body bytes.
ssize_t H2ClientConn::readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                               nghttp2_data_source* src, void*) {
  auto* s = static_cast<H2ClientStream*>(src->ptr);
  std::lock_guard lk(s->mu);
  size_t n = std::min(len, s->send.size() - s->sendOff);
  if (n > 0) {
    std::memcpy(buf, s->send.data() + s->sendOff, n);
    s->sendOff += n;
  }
  // Drained: the buffer resets and a caller waiting to add the next chunk wakes.
  if (s->sendOff == s->send.size()) {
    s->send.clear();
    s->sendOff = 0;
    s->cv.notify_all();
    if (s->sendEOF) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      // No bytes and no end yet: the stream is deferred until resume wakes it.
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

// ---- pool and caller side --------------------------------------------------------------------

std::shared_ptr<H2ClientConn> TakeH2(Client::Impl& cl, const std::string& key) {
  std::lock_guard lk(cl.mu);
  return TakeH2Locked(cl, key);
}

// Caller holds cl.mu; returns the first pooled connection for key that accepts a reservation.
std::shared_ptr<H2ClientConn> TakeH2Locked(Client::Impl& cl, const std::string& key) {
  auto it = cl.h2.find(key);
  if (it == cl.h2.end()) return nullptr;
  for (auto& c : it->second) {
    if (c->Reserve()) return c;
  }
  return nullptr;
}

// The new connection carries one reservation, for the request that dialled it, and is pooled
// before its read loop starts.
std::shared_ptr<H2ClientConn> StartH2(Client::Impl& cl, std::shared_ptr<ClientConn> conn) {
  auto c = std::make_shared<H2ClientConn>(cl, conn);
  if (!c->Init()) return nullptr;
  {
    std::lock_guard lk(cl.mu);
    c->Reserve();
    cl.h2[conn->key_].push_back(c);
  }
  c->Start();
  return c;
}

// Counts live connections with no reservations; Active needs cl_.mu, so the caller must hold it.
size_t IdleH2(const std::vector<std::shared_ptr<H2ClientConn>>& v) {
  size_t n = 0;
  for (auto& c : v) n += c->Active() == 0 && !c->Dead() ? 1 : 0;
  return n;
}

// Collects under the lock and closes outside it; with idle of 90 s, a connection released 100 s
// ago is closed.
void CloseIdleH2(Client::Impl& cl, std::chrono::nanoseconds idle) {
  std::vector<std::shared_ptr<H2ClientConn>> drop;
  {
    std::lock_guard lk(cl.mu);
    auto now = Clock::now();
    for (auto& [k, v] : cl.h2) {
      for (auto& c : v) {
        if (c->Active() == 0 && now - c->IdleSince() >= idle) drop.push_back(c);
      }
    }
  }
  for (auto& c : drop) c->Close();
}

// Takes a snapshot of every pooled connection, then fails each, which also removes it from the
// pool.
void DropH2(Client::Impl& cl) {
  std::vector<std::shared_ptr<H2ClientConn>> all;
  {
    std::lock_guard lk(cl.mu);
    for (auto& [k, v] : cl.h2) all.insert(all.end(), v.begin(), v.end());
  }
  for (auto& c : all) c->fail(Error::New("https: client closed"));
}

// Unregisters the context callback, resets the stream on the strand and gives the reservation back
// once; clearing s makes a second call do nothing.
void H2Submitted::Abandon(const Error& why) {
  if (!s) return;
  ctx.Unregister(reg);
  s->conn->post([cp = s->conn, st = s, why] { cp->cancel(st, why); });
  if (!s->released) {
    s->released = true;
    s->conn->Release();
  }
  s.reset();
}

Result<H2Submitted> H2Submit(H2ClientConn& c, const kyrix::Context& ctx, const ClientRequest& req,
                             const URL& url, std::optional<Clock::time_point> deadline, bool first,
                             bool& retry) {
  retry = false;
  // Streams beyond the first are sent once the server's limit is known: a stream that the
  // client would have to hold back goes to another connection instead.
  if (!first && !c.FitsLimit(std::chrono::seconds(5))) {
    retry = true;
    return Fail(Error::New("http2: the server's stream limit is reached"));
  }
  auto s = std::make_shared<H2ClientStream>();
  s->conn = c.shared_from_this();

  std::vector<std::string> nv;
  nv.reserve(8 + req.Header.Size() * 2);
  // Pseudo-headers come first; :authority leaves out port 443 and includes any other port.
  nv.insert(nv.end(), {":method", req.Method, ":scheme", "https", ":authority",
                       url.Port == 443 ? url.Host : FormatEndpoint(url.Host, url.Port), ":path",
                       url.Target.empty() ? "/" : url.Target});
  for (size_t i = 0; i < req.Header.Size(); ++i) {
    std::string_view n = req.Header.Name(i);
    if (connectionSpecific(n)) continue;
    std::string_view v = req.Header.Value(i);
    // A value with CR or LF fails before anything is posted, so the reservation is released here.
    if (v.find_first_of("\r\n") != std::string_view::npos) {
      s->released = true;
      c.Release();
      return Fail(Errorf("net/http: invalid header field value for \"{}\"", n));
    }
    nv.push_back(h2::Lower(n));
    nv.emplace_back(v);
  }
  const bool streamed = req.BodyReader != nullptr;
  int64_t length = streamed ? req.ContentLength : static_cast<int64_t>(req.Body.size());
  // GET with no body sends no content-length; POST with an empty body sends 0; a streamed body of
  // unknown length (-1) sends none.
  if (length >= 0 && (length > 0 || streamed || req.Method == "POST" || req.Method == "PUT" ||
                      req.Method == "PATCH")) {
    nv.insert(nv.end(), {"content-length", fmt::format("{}", length)});
  }
  // Without a body no data provider is attached, and the request ends with its HEADERS frame.
  bool body = streamed || !req.Body.empty();
  if (!streamed && body) {
    // A copy: the server may answer before it has read the body, and the caller's buffer is
    // only borrowed until Do returns.
    s->send = api::pool::Get(req.Body.size());
    s->send.append(req.Body);
    s->sendEOF = true;
  }

  // Submitted on the strand without waiting for it: a failed submission ends the stream as
  // refused, which the wait for the answer reports. The deadline is armed there too.
  c.post([s, nv = std::move(nv), body, deadline, cp = c.shared_from_this()]() mutable {
    cp->submit(s, std::move(nv), body, deadline);
  });

  // Cancellation resets the stream (posted after the submission, so it finds it).
  std::weak_ptr<H2ClientConn> wc = c.shared_from_this();
  std::weak_ptr<H2ClientStream> ws = s;
  H2Submitted sub;
  // A finished context resets the stream on the strand through weak pointers, if both still exist.
  sub.reg = ctx.OnDone([wc, ws, ctx] {
    auto cp = wc.lock();
    auto st = ws.lock();
    if (cp && st) cp->post([cp, st, ctx] { cp->cancel(st, ctx.Err()); });
  });
  sub.s = std::move(s);
  sub.ctx = ctx;
  return sub;
}

Result<Response> H2Await(H2Submitted& sub, const ClientRequest& req, bool& retry) {
  retry = false;
  auto s = sub.s;
  {
    std::unique_lock lk(s->mu);
    // Wakes on a final head or on any error, including a refused submission.
    s->cv.wait(lk, [&] { return s->headersDone || s->err; });
    if (!s->headersDone) {
      Error err = s->err;
      retry = s->refused;
      lk.unlock();
      // A request that ends without a whole answer: its stream is reset and its deadline
      // disarmed.
      sub.Abandon(err);
      return Fail(err);
    }
  }

  Response resp;
  {
    std::lock_guard lk(s->mu);
    resp.Status = s->status;
    resp.Header = s->header;
  }
  std::string_view cl = resp.Header.Get("Content-Length");
  int64_t v = -1;
  if (!cl.empty()) {
    auto r = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    // A value with trailing bytes, such as 12a, or a negative one counts as unknown (-1).
    if (r.ec != std::errc() || r.ptr != cl.data() + cl.size() || v < 0) v = -1;
  }
  if (req.Method == "HEAD") {
    // HEAD takes the declared length or 0, and 204 or 304 always carry 0; other answers keep the
    // declared length or -1.
    resp.ContentLength = v >= 0 ? v : 0;
  } else if (resp.Status == 204 || resp.Status == 304) {
    resp.ContentLength = 0;
  } else {
    resp.ContentLength = v;
  }
  auto state = std::make_unique<Response::State>();
  state->h2 = s;
  state->ctx = sub.ctx;
  state->reg = sub.reg;
  state->what = fmt::format("{} \"{}\"", req.Method, req.URL);
  // The deadline stays armed for the body: until the stream closes, or H2Close cancels it.
  // The reservation and the registration pass to the response.
  sub.s.reset();
  ResponseInternals::State(resp) = std::move(state);
  return resp;
}

Result<Response> H2RoundTrip(H2ClientConn& c, const kyrix::Context& ctx, const ClientRequest& req,
                             const URL& url, std::optional<Clock::time_point> deadline, bool first,
                             bool& retry) {
  auto sub = H2Submit(c, ctx, req, url, deadline, first, retry);
  if (!sub) return Fail(sub.error());
  if (req.BodyReader != nullptr) {
    auto s = sub->s;
    std::vector<uint8_t> chunk(kBodyChunk);
    uint64_t sent = 0;
    Error err;
    for (;;) {
      // A result of 0 marks the end of the body.
      auto n = NextBodyChunk(req, chunk, sent);
      if (!n) {
        err = n.error();
        break;
      }
      bool last = *n == 0;
      {
        std::unique_lock lk(s->mu);
        // The server answered or the stream ended: pumping stops, and H2Await reports the outcome.
        if (s->err || s->closed || s->headersDone) break;  // answered (or failed) early
        s->send.append(std::span<const uint8_t>(chunk.data(), *n));
        if (last) s->sendEOF = true;
      }
      c.post([cp = c.shared_from_this(), s] { cp->resume(s); });
      if (last) break;
      std::unique_lock lk(s->mu);
      // Waits until readBody has taken this chunk, so at most one chunk of the body is held.
      s->cv.wait(lk, [&] {
        return s->send.size() == s->sendOff || s->err || s->closed || s->headersDone;
      });
    }
    // The chunk is wiped before its memory goes.
    OPENSSL_cleanse(chunk.data(), chunk.size());
    if (err) {
      sub->Abandon(err);
      return Fail(err);
    }
  }
  return H2Await(*sub, req, retry);
}

Result<size_t> H2Read(Response::State& st, std::span<uint8_t> buf) {
  auto& s = st.h2;
  // An empty buffer returns 0 without waiting.
  if (buf.empty()) return size_t{0};
  size_t n = 0;
  {
    std::unique_lock lk(s->mu);
    s->cv.wait(lk, [&] { return s->recv.size() > s->recvOff || s->eof || s->err; });
    // Buffered bytes are returned before an end or an error is reported.
    n = std::min(buf.size(), s->recv.size() - s->recvOff);
    if (n > 0) {
      std::memcpy(buf.data(), s->recv.data() + s->recvOff, n);
      s->recvOff += n;
      if (s->recvOff == s->recv.size()) {
        s->recv.clear();
        s->recvOff = 0;
      }
    } else if (s->eof) {
      return size_t{0};
    } else {
      Error err = s->err;
      return Fail(Error::Wrap(err, err.Message()));
    }
  }
  bool closed;
  {
    std::lock_guard lk(s->mu);
    closed = s->closed;
  }
  // While open, the bytes read are given back to both windows; a closed stream's windows were
  // settled in onStreamClose.
  if (!closed) {
    int32_t id = s->id;
    s->conn->post([cp = s->conn, id, n] { cp->consumed(id, n); });
  }
  return n;
}

void H2Close(Response::State& st) {
  auto& s = st.h2;
  st.ctx.Unregister(st.reg);
  bool done;
  {
    std::lock_guard lk(s->mu);
    done = s->eof || s->closed;
    // The receive buffer goes back to the pool under mu.
    if (s->recv.capacity() > 0) api::pool::Put(std::move(s->recv));
  }
  // A stream that has ended closes on the strand by itself, which disarms its deadline; only
  // one still open needs a step there.
  if (!done) {
    // Only a stream still open needs a reset.
    s->conn->post([cp = s->conn, s] { cp->cancel(s, Error::New("http2: response closed")); });
  }
  // released makes sure Release runs once, whichever of Abandon and H2Close comes first.
  if (!s->released) {
    s->released = true;
    s->conn->Release();
  }
}

}  // namespace kyrix::net
