/*
 * Runs HTTPS requests over pooled connections. Do tries a pooled HTTP/2 connection, then an idle
 * HTTP/1.1 one, then dials, and DialTurn lets one thread at a time dial a host. Each network step
 * runs on the connection's executor through its blocking helper while the calling thread waits for
 * the Error. A dial that negotiates h2 joins the HTTP/2 pool; otherwise the request, any streamed
 * body and the response header go over the connection. Response reads the body through the same
 * parser, and Close drains it and returns a reusable connection to the idle pool under mu.
 */
#include "net/client.h"

#include "net/client_internal.h"

namespace kyrix::net {
using namespace cldetail;

namespace {

// Header bytes the parser accepts per response; Close skips at most about kDrainMax body bytes,
// plus one scratch buffer, before it closes the connection instead of reusing it.
constexpr size_t kMaxResponseHeader = 1 << 20;
constexpr size_t kDrainMax = 64 * 1024;

// An IP literal gets no SNI and is checked against the certificate's IP addresses instead of its
// host names.
bool isIP(std::string_view host) {
  error_code ec;
  asio::ip::make_address(std::string(host), ec);
  return !ec;
}

// Go-style method text in error messages ("Post", "Get").
std::string methodWord(std::string_view m) {
  // Keeps the first letter and lowercases the rest: "DELETE" becomes "Delete".
  std::string out(m);
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}
}  // namespace

namespace cldetail {
int connIndex() {
  // Allocated once, at first use; the slot holds the ClientConn of an SSL and is read by the
  // session and verification callbacks.
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

Result<size_t> NextBodyChunk(const ClientRequest& req, std::span<uint8_t> buf, uint64_t& sent) {
  // A ContentLength below zero means unknown and skips both checks. With ContentLength 10 and 8
  // bytes sent, a read of 4 fails as 12, and a read of 0 (end of body) fails as 8. A read error
  // passes through unchanged, and sent counts only accepted bytes.
  auto n = req.BodyReader->Read(buf);
  if (!n) return n;
  if (req.ContentLength >= 0 && sent + *n > static_cast<uint64_t>(req.ContentLength)) {
    return Fail(Errorf("http: ContentLength={} with Body length {}", req.ContentLength, sent + *n));
  }
  if (*n == 0 && req.ContentLength >= 0 && sent < static_cast<uint64_t>(req.ContentLength)) {
    return Fail(Errorf("http: ContentLength={} with Body length {}", req.ContentLength, sent));
  }
  sent += *n;
  return n;
}

}  // namespace cldetail

// ---- connection steps (strand) ----------------------------------------------------------------

asio::awaitable<Error> ClientConn::connect() {
  // Through a proxy the TCP dial goes to the proxy while the TLS names stay those of host_. The
  // dial counter grows even when resolving or connecting fails.
  auto proxy = cl_.proxyFor(host_, port_);
  if (!proxy) co_return proxy.error();
  std::string dial_host = *proxy ? (*proxy)->Host : host_;
  uint16_t dial_port = *proxy ? (*proxy)->Port : port_;
  cl_.dials.fetch_add(1);

  error_code ec;
  // One timeout covers both resolving and connecting.
  armPhase(cl_.cfg.ConnectTimeout);
  tcp::resolver resolver(stream_.get_executor());
  auto eps = co_await resolver.async_resolve(dial_host, std::to_string(dial_port),
                                             asio::redirect_error(kAwait, ec));
  if (ec) co_return ioError(fmt::format("dial tcp {}", FormatEndpoint(dial_host, dial_port)), ec);
  co_await asio::async_connect(stream_.next_layer(), eps, asio::redirect_error(kAwait, ec));
  // closed_ without an error means the connection was closed while connecting; without an abort
  // reason that is reported as timed_out.
  if (ec || closed_) {
    if (!ec) ec = asio::error::timed_out;
    co_return ioError(fmt::format("dial tcp {}", FormatEndpoint(dial_host, dial_port)),
                      closed_ && !abortReason_ ? asio::error::timed_out : ec);
  }
  auto& sock = stream_.next_layer();
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  // Keepalive probes start after KeepAlive seconds idle and repeat at the same interval; failures
  // to set these options are ignored.
  if (cl_.cfg.KeepAlive.count() > 0) {
    sock.set_option(asio::socket_base::keep_alive(true), ignored);
    int secs = static_cast<int>(cl_.cfg.KeepAlive.count());
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs));
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs));
  }

  // CONNECT tunnels to the real host:port, and only a 200 answer is accepted. Bytes buffered past
  // the answer in pbuf would never reach TLS, which reads the socket itself, so they fail the
  // dial.
  if (*proxy) {
    std::string target = FormatEndpoint(host_, port_);
    std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
    if (!(*proxy)->Authorization.empty()) {
      req += fmt::format("Proxy-Authorization: {}\r\n", (*proxy)->Authorization);
    }
    req += "\r\n";
    co_await asio::async_write(sock, asio::buffer(req), asio::redirect_error(kAwait, ec));
    if (ec) co_return ioError("proxyconnect tcp", ec);
    beast::flat_buffer pbuf;
    ResponseParser<http::empty_body> p;
    p.skip(true);  // a CONNECT answer has no body
    co_await http::async_read_header(sock, pbuf, p, asio::redirect_error(kAwait, ec));
    if (ec) co_return ioError("proxyconnect tcp", ec);
    if (p.get().result_int() != 200) {
      co_return Errorf("proxyconnect tcp: proxy refused connection: {} {}", p.get().result_int(),
                       std::string_view(p.get().reason()));
    }
    if (pbuf.size() != 0) co_return Error::New("proxyconnect tcp: unexpected data after answer");
  }

  SSL* ssl = stream_.native_handle();
  std::string name = cl_.cfg.TLS.ServerName.empty() ? host_ : cl_.cfg.TLS.ServerName;
  // Sessions are cached per pool key and server name, so a session is offered back only to the
  // same endpoint under the same name.
  sessionKey_ = key_ + "|" + name;
  if (!isIP(name)) SSL_set_tlsext_host_name(ssl, name.c_str());
  // OpenSSL's own host or IP check runs only when verification is on and no VerifyPeer callback
  // replaces it.
  if (!cl_.cfg.TLS.InsecureSkipVerify && !cl_.cfg.TLS.VerifyPeer) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (isIP(name)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
    }
  }
  // SSL_set_session takes its own reference, so the one obtained from the cache is released at
  // once.
  if (SSL_SESSION* s = cl_.sessions.Get(sessionKey_)) {
    SSL_set_session(ssl, s);
    SSL_SESSION_free(s);
  }
  armPhase(cl_.cfg.HandshakeTimeout);
  co_await stream_.async_handshake(asio::ssl::stream_base::client,
                                   asio::redirect_error(kAwait, ec));
  phase_.cancel();
  // Causes are reported in this order: an abort (context or deadline), the VerifyPeer error,
  // OpenSSL's verify result, then a timeout when the connection was closed.
  if (ec || closed_) {
    if (abortReason_) co_return abortReason_;
    if (verifyErr_) {
      co_return Error::Wrap(
          verifyErr_, fmt::format("tls: failed to verify certificate: {}", verifyErr_.Message()));
    }
    long vr = SSL_get_verify_result(ssl);
    if (vr != X509_V_OK && !cl_.cfg.TLS.InsecureSkipVerify) {
      co_return Errorf("tls: failed to verify certificate: x509: {}",
                       X509_verify_cert_error_string(vr));
    }
    if (closed_) co_return Error::New("net/http: TLS handshake timeout");
    co_return Errorf("tls: handshake failed: {}", ec.message());
  }
  connected_ = true;
  co_return Error();
}

asio::awaitable<Error> ClientConn::writeRequest(const ClientRequest& req, const URL& url,
                                                bool with_body) {
  // head_ is reused for each request. The Host header leaves out port 443 and brackets an IPv6
  // host, so ("::1", 8443) gives "[::1]:8443".
  head_.clear();
  head_.append(req.Method);
  head_.append(std::string_view(" "));
  head_.append(url.Target);
  head_.append(std::string_view(" HTTP/1.1\r\nHost: "));
  head_.append(url.Port == 443
                   ? (url.Host.find(':') != std::string::npos ? "[" + url.Host + "]" : url.Host)
                   : FormatEndpoint(url.Host, url.Port));
  head_.append(std::string_view("\r\n"));
  for (size_t i = 0; i < req.Header.Size(); ++i) {
    std::string_view n = req.Header.Name(i);
    // The client writes these itself from url and the body, so the caller's copies are dropped.
    if (api::EqualFold(n, "Host") || api::EqualFold(n, "Content-Length") ||
        api::EqualFold(n, "Transfer-Encoding")) {
      continue;
    }
    std::string_view v = req.Header.Value(i);
    // A CR or LF in a value would start a new header line, so the request fails instead.
    if (v.find_first_of("\r\n") != std::string_view::npos)
      co_return Errorf("net/http: invalid header field value for \"{}\"", n);
    head_.append(n);
    head_.append(std::string_view(": "));
    head_.append(v);
    head_.append(std::string_view("\r\n"));
  }
  // A streamed body uses Content-Length when its length is known and chunked framing otherwise. An
  // in-memory body always states its length, and POST, PUT and PATCH send "Content-Length: 0" even
  // when empty.
  if (req.BodyReader) {
    if (req.ContentLength >= 0) {
      head_.append(fmt::format("Content-Length: {}\r\n", req.ContentLength));
    } else {
      head_.append(std::string_view("Transfer-Encoding: chunked\r\n"));
    }
  } else if (!req.Body.empty() || req.Method == "POST" || req.Method == "PUT" ||
             req.Method == "PATCH") {
    head_.append(fmt::format("Content-Length: {}\r\n", req.Body.size()));
  }
  head_.append(std::string_view("\r\n"));
  error_code ec;
  // Header and in-memory body go out in one write; with_body is false for a streamed body, which
  // Do writes afterwards.
  std::array<asio::const_buffer, 2> bufs = {
      asio::buffer(head_.data(), head_.size()),
      with_body ? asio::buffer(req.Body.data(), req.Body.size()) : asio::const_buffer()};
  co_await asio::async_write(stream_, bufs, asio::redirect_error(kAwait, ec));
  if (ec) co_return ioError("write", ec);
  co_return Error();
}

asio::awaitable<Error> ClientConn::readHeader(bool head) {
  for (;;) {
    // A fresh parser is made for each header: interim 1xx answers are read and dropped, but 101
    // ends the loop like a final status. For HEAD the parser expects no body. Bytes read past a
    // header stay in buf_ for the next parse.
    parser_.emplace();
    parser_->header_limit(kMaxResponseHeader);
    parser_->body_limit(boost::none);
    if (head) parser_->skip(true);
    error_code ec;
    co_await http::async_read_header(stream_, buf_, *parser_, asio::redirect_error(kAwait, ec));
    if (ec) co_return ioError("read", ec);
    int status = parser_->get().result_int();
    if (status >= 100 && status < 200 && status != 101) continue;  // interim answers
    co_return Error();
  }
}

// ---- client ---------------------------------------------------------------------------------

std::shared_ptr<ClientConn> Client::Impl::takeIdle(const std::string& key) {
  // The most recently idled connection is tried first, and each one idle for IdleTimeout or longer
  // is dropped on the way. Liveness is checked later, in Do.
  std::lock_guard lk(mu);
  auto it = idle.find(key);
  if (it == idle.end()) return nullptr;
  auto now = Clock::now();
  while (!it->second.empty()) {
    auto c = std::move(it->second.back());
    it->second.pop_back();
    --idleCount;
    if (now - c->idleSince_ < cfg.IdleTimeout) return c;
  }
  return nullptr;
}

void Client::Impl::putIdle(std::shared_ptr<ClientConn> c) {
  // Declared before the lock so that an evicted connection is destroyed after the lock is
  // released.
  std::shared_ptr<ClientConn> evicted;
  std::lock_guard lk(mu);
  auto& q = idle[c->key_];
  // A host already at MaxIdlePerHost drops c instead.
  if (q.size() >= cfg.MaxIdlePerHost) return;
  if (cfg.MaxIdle > 0 && idleCount >= cfg.MaxIdle) {
    // Make room by dropping the longest-idle connection of any host.
    std::deque<std::shared_ptr<ClientConn>>* oldest = nullptr;
    // Each deque receives connections at the back, so its front is its longest-idle one; the
    // oldest front across all hosts is evicted.
    for (auto& [k, d] : idle) {
      if (!d.empty() && (!oldest || d.front()->idleSince_ < oldest->front()->idleSince_)) {
        oldest = &d;
      }
    }
    if (!oldest) return;
    evicted = std::move(oldest->front());
    oldest->pop_front();
    --idleCount;
  }
  c->idleSince_ = Clock::now();
  q.push_back(std::move(c));
  ++idleCount;
}

void Client::Impl::startSweep() {
  // Runs every quarter of IdleTimeout, kept between 100 ms and 5 s: 90 s gives 22.5 s, so 5 s; 200
  // ms gives 50 ms, so 100 ms.
  auto period = std::clamp<std::chrono::nanoseconds>(
      cfg.IdleTimeout / 4, std::chrono::milliseconds(100), std::chrono::seconds(5));
  sweep.expires_after(period);
  sweep.async_wait([this](error_code ec) {
    // A cancelled or failed wait ends the chain of sweeps.
    if (ec) return;
    std::vector<std::shared_ptr<ClientConn>> expired;
    {
      std::lock_guard lk(mu);
      auto now = Clock::now();
      for (auto& [k, d] : idle) {
        while (!d.empty() && now - d.front()->idleSince_ >= cfg.IdleTimeout) {
          expired.push_back(std::move(d.front()));
          d.pop_front();
          --idleCount;
        }
      }
    }
    // Expired connections are destroyed here, outside the lock.
    expired.clear();
    CloseIdleH2(*this, cfg.IdleTimeout);
    startSweep();
  });
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::shared_ptr<Client>> Client::New(ClientConfig cfg) {
  // The shared TLS context is set up before any connection exists: client certificate,
  // verification, trust roots, ALPN and the session callback.
  auto base = NewBaseContext(false);
  if (!base) return Fail(base.error());
  SSL_CTX* ctx = base->native_handle();
  const ClientTLSConfig& t = cfg.TLS;
  if (t.Certificate) {
    if (Error err = mtls::UseCertificate(ctx, *t.Certificate); err) return Fail(err);
  }
  if (t.InsecureSkipVerify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (t.RootCAs) {
      SSL_CTX_set1_cert_store(ctx, t.RootCAs);
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return Fail(Errorf("https: {}", OpenSSLErrors("failed to load system trust roots")));
    }
  }
  if (cfg.HTTP2) {
    // ALPN wire format: each protocol name is prefixed by its length, with h2 preferred over
    // http/1.1.
    static constexpr unsigned char kALPN[] = {2,   'h', '2', 8,   'h', 't',
                                              't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(ctx, kALPN, sizeof(kALPN));
  }
  // OpenSSL keeps no session cache of its own. New sessions reach the client's cache through the
  // callback, under the connection's sessionKey_. Returning 1 keeps the reference OpenSSL passed
  // in; returning 0 lets OpenSSL free it.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, [](SSL* ssl, SSL_SESSION* s) -> int {
    auto* conn = static_cast<ClientConn*>(SSL_get_ex_data(ssl, connIndex()));
    if (!conn || conn->sessionKey_.empty()) return 0;
    conn->cl_.sessions.Put(conn->sessionKey_, s);
    return 1;
  });

  auto impl = std::make_shared<Impl>(std::move(cfg), std::move(*base));
  // A VerifyPeer callback replaces OpenSSL's chain verification. The name checked is the SNI name
  // or, for an IP host that sent none, the connection's host. The callback's error is kept in
  // verifyErr_ for connect to report, and OpenSSL records an application verification failure.
  if (impl->cfg.TLS.VerifyPeer) {
    SSL_CTX_set_cert_verify_callback(
        impl->ssl.native_handle(),
        [](X509_STORE_CTX* sctx, void* arg) -> int {
          auto* impl = static_cast<Client::Impl*>(arg);
          auto* ssl = static_cast<SSL*>(
              X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
          auto* conn = ssl ? static_cast<ClientConn*>(SSL_get_ex_data(ssl, connIndex())) : nullptr;
          X509* leaf = X509_STORE_CTX_get0_cert(sctx);
          const char* sni = ssl ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
          std::string name = sni ? sni : (conn ? conn->host_ : "");
          Error err =
              leaf ? impl->cfg.TLS.VerifyPeer(leaf, X509_STORE_CTX_get0_untrusted(sctx), name)
                   : Error::New("no peer certificate");
          if (!err) return 1;
          if (conn) conn->verifyErr_ = err;
          X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
          return 0;
        },
        impl.get());
  }
  // An explicit proxy setting wins over the environment.
  impl->proxy = impl->cfg.Proxy ? *impl->cfg.Proxy : ProxySettings::FromEnvironment();
  impl->startSweep();
  // At least one I/O thread runs the io_context, even when IOThreads is 0.
  size_t n = std::max<size_t>(impl->cfg.IOThreads, 1);
  for (size_t i = 0; i < n; ++i) {
    impl->threads.emplace_back([p = impl.get()] {
      RuntimeThreadScope registered("client-io");
      RunGuarded("https client: I/O thread", [p] { p->ioc.run(); });
    });
  }
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::~Client() {
  // Idle connections close first. Releasing work and stopping the io_context lets the threads
  // return so they can be joined, and the HTTP/2 pool is dropped only after no thread runs.
  CloseIdleConnections();
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
  DropH2(*impl_);
}

void Client::CloseIdleConnections() {
  CloseIdleH2(*impl_, std::chrono::nanoseconds::zero());
  // drop is declared before the lock, so the swapped-out connections are destroyed after the lock
  // is released.
  std::map<std::string, std::deque<std::shared_ptr<ClientConn>>> drop;
  std::lock_guard lk(impl_->mu);
  drop.swap(impl_->idle);
  impl_->idleCount = 0;
}

size_t Client::IdleConnections() const {
  std::lock_guard lk(impl_->mu);
  // Counts idle HTTP/1.1 connections plus whatever IdleH2 reports for each HTTP/2 entry.
  size_t n = impl_->idleCount;
  for (auto& [k, v] : impl_->h2) n += IdleH2(v);
  return n;
}

uint64_t Client::Dials() const { return impl_->dials.load(); }

namespace {

// The turn of one thread to dial a host (see Client::Do). Released by Done or the destructor.
class DialTurn {
 public:
  // key_ is a reference, so the caller's key must outlive the turn.
  DialTurn(Client::Impl& cl, const std::string& key) : cl_(cl), key_(key) {}
  ~DialTurn() { Done(false); }
  DialTurn(const DialTurn&) = delete;
  DialTurn& operator=(const DialTurn&) = delete;

  // Waits while another thread dials the host; then a reserved stream of an HTTP/2 connection
  // to it, or null with the turn to dial taken (none is needed for hosts known to speak only
  // HTTP/1.1).
  std::shared_ptr<H2ClientConn> Wait(const kyrix::Context& ctx) {
    // Hosts known to answer HTTP/1.1 take no turn, so Done later does nothing. Otherwise this
    // waits, waking at least every 20 ms, until no one dials the host or ctx is done.
    std::unique_lock lk(cl_.mu);
    if (cl_.http1Hosts.count(key_)) return nullptr;
    while (cl_.dialing.count(key_) && !ctx.Done()) {
      cl_.dialDone.wait_for(lk, std::chrono::milliseconds(20));
    }
    if (auto h2 = TakeH2Locked(cl_, key_)) return h2;
    cl_.dialing.insert(key_);
    held_ = true;
    return nullptr;
  }
  // The dial is over; with http1 the host answered with HTTP/1.1.
  void Done(bool http1) {
    // Only a thread that took the turn releases it, and only once; waiting threads wake and look
    // for a new HTTP/2 connection.
    if (!held_) return;
    held_ = false;
    std::lock_guard lk(cl_.mu);
    cl_.dialing.erase(key_);
    if (http1) cl_.http1Hosts.insert(key_);
    cl_.dialDone.notify_all();
  }

 private:
  Client::Impl& cl_;
  const std::string& key_;
  bool held_ = false;
};

}  // namespace

std::optional<Clock::time_point> Client::requestDeadline(const kyrix::Context& ctx) const {
  // Takes the earlier of the context's deadline and now + Timeout: with the context ending in 10 s
  // and Timeout 5 s, the request gets 5 s.
  std::optional<Clock::time_point> deadline = ctx.Deadline();
  if (impl_->cfg.Timeout > std::chrono::nanoseconds::zero()) {
    auto t = Clock::now() + impl_->cfg.Timeout;
    if (!deadline || t < *deadline) deadline = t;
  }
  return deadline;
}

// A request's failure as the caller sees it: the method and URL, then the cause.
Error requestError(const ClientRequest& req, const Error& cause) {
  return Error::Wrap(
      cause, fmt::format("{} \"{}\": {}", methodWord(req.Method), req.URL, cause.Message()));
}

struct PendingResponse::State {
  Client* client = nullptr;
  const ClientRequest* req = nullptr;
  H2Submitted sub;
};

std::optional<PendingResponse> Client::Start(const kyrix::Context& ctx, const ClientRequest& req) {
  // Only an HTTP/2 request with an in-memory body and an already pooled connection starts here;
  // nullopt tells the caller to use Do. The request is kept by pointer and must outlive the
  // PendingResponse.
  if (!impl_->cfg.HTTP2 || req.BodyReader != nullptr || ctx.Done()) return std::nullopt;
  auto url = ParseURL(req.URL);
  if (!url) return std::nullopt;
  auto h2 = TakeH2(*impl_, FormatEndpoint(url->Host, url->Port));
  if (!h2) return std::nullopt;
  bool retry = false;
  // A submission that fails gives its reservation back and sends nothing; Do then reports why.
  auto sub = H2Submit(*h2, ctx, req, *url, requestDeadline(ctx), false, retry);
  if (!sub) return std::nullopt;
  PendingResponse p;
  p.s_ = std::make_unique<PendingResponse::State>();
  p.s_->client = this;
  p.s_->req = &req;
  p.s_->sub = std::move(*sub);
  return p;
}

PendingResponse::PendingResponse() = default;
PendingResponse::~PendingResponse() = default;
PendingResponse::PendingResponse(PendingResponse&&) noexcept = default;
PendingResponse& PendingResponse::operator=(PendingResponse&&) noexcept = default;

Result<Response> PendingResponse::Wait() {
  if (!s_) return Fail(Error::New("https: no request in flight"));
  // The state is moved out, so a second Wait fails with "no request in flight".
  std::unique_ptr<State> st = std::move(s_);
  const ClientRequest& req = *st->req;
  const kyrix::Context ctx = st->sub.ctx;
  bool retry = false;
  auto r = H2Await(st->sub, req, retry);
  if (r) return r;
  // Refused unprocessed (the connection went away, or its stream limit shrank): Do sends it
  // again elsewhere, as it would have itself.
  if (retry && !ctx.Done()) return st->client->Do(ctx, req);
  return Fail(requestError(req, r.error()));
}

Result<Response> Client::Do(const kyrix::Context& ctx, const ClientRequest& req) {
  std::string what = fmt::format("{} \"{}\"", methodWord(req.Method), req.URL);
  auto fail = [&](const Error& cause) { return Fail(requestError(req, cause)); };
  auto url = ParseURL(req.URL);
  if (!url) return fail(url.error());
  if (ctx.Done()) return fail(ctx.Err());

  std::optional<Clock::time_point> deadline = requestDeadline(ctx);
  std::string key = FormatEndpoint(url->Host, url->Port);
  // A request with a BodyReader cannot be sent twice, because its body is consumed as it is read.
  bool replayable = req.BodyReader == nullptr;

  // Over HTTP/2 a request may be sent again when the server refused its stream unprocessed
  // (GOAWAY, or its stream limit before the client learnt it), a few times at most.
  constexpr int kMaxRefusedRetries = 8;
  auto h2Exchange = [&](H2ClientConn& h2, bool first, int& attempt,
                        bool& again) -> Result<Response> {
    bool retry = false;
    auto r = H2RoundTrip(h2, ctx, req, *url, deadline, first, retry);
    // attempt is shared with the HTTP/1.1 resend below, which needs it at 0, so after any HTTP/2
    // retry there is no HTTP/1.1 resend.
    again = !r && retry && replayable && attempt++ < kMaxRefusedRetries && !ctx.Done();
    if (!r) return fail(r.error());
    return r;
  };

  for (int attempt = 0;;) {
    if (impl_->cfg.HTTP2) {
      if (auto h2 = TakeH2(*impl_, key)) {
        bool again = false;
        auto r = h2Exchange(*h2, false, attempt, again);
        if (again) continue;
        return r;
      }
    }
    // Without HTTP/2, or when no h2 connection exists, an idle HTTP/1.1 connection is tried before
    // dialing.
    auto conn = impl_->takeIdle(key);
    bool reused = conn != nullptr;
    // One dial at a time to a host that may speak HTTP/2: the threads that arrive meanwhile
    // wait for it and then share its connection instead of each opening one.
    DialTurn turn(*impl_, key);
    if (!conn && impl_->cfg.HTTP2) {
      if (auto h2 = turn.Wait(ctx)) {
        bool again = false;
        auto r = h2Exchange(*h2, false, attempt, again);
        if (again) continue;
        return r;
      }
    }
    if (!conn) conn = std::make_shared<ClientConn>(*impl_, key, url->Host, url->Port);

    // Arm cancellation: the context and the deadline close the socket of this request.
    uint64_t seq = 0;
    Error err = conn->blocking([&, conn](auto complete) {
      // Each request on a connection gets a new seq, and a deadline or context callback armed for
      // an earlier request carries the old seq. The per-request flags are reset here.
      seq = ++conn->seq_;
      conn->clean_ = false;
      conn->sendFailed_ = false;
      conn->abortReason_ = {};
      conn->verifyErr_ = {};
      conn->bodyDone_ = false;
      // A reused connection that is no longer alive fails this step, and the loop takes another
      // idle connection or dials; this does not count as an attempt.
      if (reused && !conn->alive()) return complete(Error::New("stale"));
      if (deadline) {
        conn->deadline_.expires_at(*deadline);
        conn->deadline_.async_wait([w = conn->weak_from_this(), seq](error_code ec) {
          if (ec) return;
          if (auto c = w.lock()) c->abort(seq, kyrix::Context::DeadlineExceeded());
        });
      }
      complete({});
    });
    if (err) continue;  // a dead idle connection: take another one or dial
    auto state = std::make_unique<Response::State>();
    state->conn = conn;
    state->ctx = ctx;
    state->what = what;
    // The context callback holds only a weak pointer and posts the abort to the connection's
    // executor instead of running it on the cancelling thread.
    state->reg = ctx.OnDone([w = conn->weak_from_this(), seq, ctx] {
      if (auto c = w.lock()) {
        asio::post(c->stream_.get_executor(), [c, seq, ctx] { c->abort(seq, ctx.Err()); });
      }
    });
    // Gives up the connection: the context callback is removed and the socket closed, so it never
    // returns to the pool.
    auto release = [&] {
      ctx.Unregister(state->reg);
      // Closing completes on its own; there is no failure to report.
      (void)conn->blocking([conn](auto complete) {
        conn->closeSocket();
        complete({});
      });
    };

    // Connect (if new) and send the request; with an in-memory body, also read the answer's
    // header in the same step.
    bool streamed = req.BodyReader != nullptr;
    bool head = req.Method == "HEAD";
    bool sent_anything = false;
    bool becameH2 = false;
    err = conn->blocking([&, conn](auto complete) {
      asio::co_spawn(
          conn->stream_.get_executor(),
          [&, conn]() -> asio::awaitable<Error> {
            if (!conn->connected_) {
              if (Error e = co_await conn->connect(); e) co_return e;
              // Once h2 is negotiated, the deadline timer is cancelled and seq is bumped so that
              // callbacks armed earlier carry a stale seq; the request then goes out as an HTTP/2
              // stream.
              if (conn->negotiatedH2()) {
                // The connection joins the HTTP/2 pool; the request goes out as a stream.
                becameH2 = true;
                conn->deadline_.cancel();
                ++conn->seq_;
                co_return Error();
              }
            }
            if (Error e = co_await conn->writeRequest(req, *url, !streamed); e) co_return e;
            sent_anything = true;
            if (streamed) co_return Error();
            // For a streamed body, the header is read only after the body is written.
            co_return co_await conn->readHeader(head);
          },
          [complete](std::exception_ptr ep, Error e) {
            if (ep) {
              ReportPanic("https client", ep);
              e = Error::New("https: internal error");
            }
            complete(std::move(e));
          });
    });
    // When this thread holds the turn, a new HTTP/1.1 connection that succeeded marks the host as
    // HTTP/1.1 only, while a failed dial just frees the turn.
    if (err || !becameH2) turn.Done(!err && conn->connected_);
    if (!err && becameH2) {
      ctx.Unregister(state->reg);
      auto h2 = StartH2(*impl_, conn);
      // The turn is released only after StartH2, so waiting threads find the new connection in the
      // HTTP/2 pool.
      turn.Done(false);
      if (!h2) {
        release();
        return fail(Error::New("http2: failed to set up a session"));
      }
      bool again = false;
      auto r = h2Exchange(*h2, true, attempt, again);
      if (again) continue;
      return r;
    }
    if (!err && streamed) {
      // Stream the body from the calling thread.
      std::array<uint8_t, 16 * 1024> chunk;
      // Chunked framing writes the size in hex, then the data, then CRLF: 300 bytes give
      // "12c\r\n", and the final 0-byte read writes "0\r\n\r\n", which ends the body. With a known
      // length the final write is empty.
      bool chunked = req.ContentLength < 0;
      uint64_t sent = 0;
      for (;;) {
        auto n = NextBodyChunk(req, chunk, sent);
        if (!n) {
          err = n.error();
          break;
        }
        std::string frame = chunked ? fmt::format("{:x}\r\n", *n) : std::string();
        bool last = *n == 0;
        err = conn->blocking([&, conn](auto complete) {
          std::array<asio::const_buffer, 3> bufs = {
              asio::buffer(frame), asio::buffer(chunk.data(), *n),
              chunked ? asio::buffer("\r\n", 2) : asio::const_buffer()};
          asio::async_write(conn->stream_, bufs, [conn, complete](error_code ec, size_t) {
            // sendFailed_ marks a write failure that was not an abort, and Close also counts it
            // against reuse.
            if (ec && !conn->abortReason_) conn->sendFailed_ = true;
            complete(ec ? conn->ioError("write", ec) : Error());
          });
        });
        if (err || last) break;
      }
      OPENSSL_cleanse(chunk.data(), chunk.size());
      // A server may answer (413, 422, 403) and stop reading before the body is complete: a
      // failed upload still returns that answer when it is there to read.
      bool write_failed = err && conn->sendFailed_;
      if (!err || write_failed) {
        Error herr = conn->blocking([&, conn](auto complete) {
          asio::co_spawn(conn->stream_.get_executor(), conn->readHeader(head),
                         [complete](std::exception_ptr ep, Error e) {
                           if (ep) {
                             ReportPanic("https client", ep);
                             e = Error::New("https: internal error");
                           }
                           complete(std::move(e));
                         });
        });
        // After a failed write, the answer replaces the write error only if its header could be
        // read; otherwise the write error stays.
        if (!write_failed || !herr) err = herr;
      }
    }
    if (err) {
      Error reason = err;
      release();
      // A reused connection that the server closed meanwhile: send once more on a fresh one.
      if (reused && replayable && attempt++ == 0 && !ctx.Done() &&
          (!sent_anything || !conn->parser_ || !conn->parser_->got_some())) {
        continue;
      }
      return fail(reason);
    }

    Response resp;
    auto& msg = conn->parser_->get();
    resp.Status = msg.result_int();
    for (const auto& f : msg) resp.Header.Add(f.name_string(), f.value());
    // HEAD, 204 and 304 carry no body, so ContentLength is 0, except that HEAD reports the length
    // the server announced. Otherwise -1 means the length is unknown.
    if (head || resp.Status == 204 || resp.Status == 304) {
      resp.ContentLength = 0;
      if (auto cl = conn->parser_->content_length(); cl && head) {
        resp.ContentLength = static_cast<int64_t>(*cl);
      }
    } else if (auto cl = conn->parser_->content_length()) {
      resp.ContentLength = static_cast<int64_t>(*cl);
    } else {
      resp.ContentLength = -1;
    }
    // A body already complete after the header read, such as an empty one, makes Read return 0 at
    // once.
    if (conn->parser_->is_done()) conn->bodyDone_ = true;
    resp.s_ = std::move(state);
    return resp;
  }
}

// ---- response ---------------------------------------------------------------------------------

Response::Response() = default;
Response::~Response() { (void)Close(); }  // a destructor has no one to tell
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&& o) noexcept {
  if (this != &o) {
    (void)Close();  // the replaced response is discarded unread
    Status = o.Status;
    Header = std::move(o.Header);
    ContentLength = o.ContentLength;
    s_ = std::move(o.s_);
  }
  return *this;
}

// HTTP/1.1 bodies are read through the response parser straight into buf. An empty buf or a
// finished body gives 0, which marks the end of the body.
Result<size_t> Response::Read(std::span<uint8_t> buf) {
  if (!s_ || s_->closed) return Fail(Error::New("http: read on closed response body"));
  if (s_->h2) return H2Read(*s_, buf);
  auto& c = s_->conn;
  if (buf.empty()) return size_t{0};
  if (c->bodyDone_) return size_t{0};
  size_t got = 0;
  Error err = c->blocking([&, c](auto complete) {
    // A connection closed by an abort reports that reason; otherwise its close is an unexpected
    // end.
    if (c->closed_) return complete(c->abortReason_ ? c->abortReason_ : io::ErrUnexpectedEOF());
    asio::co_spawn(
        c->stream_.get_executor(),
        [c, &got, buf]() -> asio::awaitable<Error> {
          auto& b = c->parser_->get().body();
          b.data = buf.data();
          b.size = buf.size();
          error_code ec;
          // A parser step may consume only framing (a chunk header): go on until body bytes
          // arrive or the body ends.
          while (!ec && b.size == buf.size() && !c->parser_->is_done()) {
            co_await http::async_read_some(c->stream_, c->buf_, *c->parser_,
                                           asio::redirect_error(kAwait, ec));
            // need_buffer only means buf is full, and end_of_stream after a complete body is
            // normal.
            if (ec == http::error::need_buffer) ec = {};
            if (ec == http::error::end_of_stream && c->parser_->is_done()) ec = {};
          }
          got = buf.size() - b.size;
          if (ec) {
            if (c->abortReason_) co_return c->abortReason_;
            // Truncation of any kind, including a TLS stream cut without close_notify, is reported
            // as an unexpected EOF.
            if (ec == http::error::partial_message || ec == asio::error::eof ||
                ec == asio::ssl::error::stream_truncated || ec == http::error::end_of_stream) {
              co_return io::ErrUnexpectedEOF();
            }
            co_return c->ioError("read", ec);
          }
          if (c->parser_->is_done()) {
            c->bodyDone_ = true;
            // The deadline no longer applies once the whole body is in.
            c->deadline_.cancel();
          }
          co_return Error();
        },
        [complete](std::exception_ptr ep, Error e) {
          if (ep) {
            ReportPanic("https client", ep);
            e = Error::New("https: internal error");
          }
          complete(std::move(e));
        });
  });
  if (err) return Fail(Error::Wrap(err, err.Message()));
  return got;
}

Result<api::Buffer> Response::ReadAll(size_t max) {
  // A declared length beyond max fails before anything is read; otherwise that length sizes the
  // first buffer, or 8192 when the length is unknown.
  size_t hint = ContentLength >= 0 ? static_cast<size_t>(ContentLength) : 8192;
  if (hint > max)
    return Fail(Errorf("https: response body of {} bytes exceeds limit of {}", hint, max));
  api::Buffer b = api::pool::Get(hint);
  for (;;) {
    // The buffer grows to at most max + 1 bytes, and filling it that far proves the body too long.
    // With max 10000 and no length, 8192 grows to 10001.
    if (b.size() == b.capacity()) {
      if (b.size() >= max + 1) break;
      b.reserve(std::min(max + 1, std::max<size_t>(b.capacity() * 2, 1024)));
    }
    size_t old = b.size();
    b.resize(b.capacity());
    auto n = Read(b.span().subspan(old));
    if (!n) {
      b.resize(old);
      // The buffer goes back to the pool on every failure.
      api::pool::Put(std::move(b));
      return Fail(n.error());
    }
    b.resize(old + *n);
    if (*n == 0) break;
  }
  if (b.size() > max) {
    api::pool::Put(std::move(b));
    return Fail(Errorf("https: response body exceeds limit of {} bytes", max));
  }
  return b;
}

Error Response::Close() {
  // Closing twice, or closing a response with no state, does nothing.
  if (!s_ || s_->closed) return {};
  s_->closed = true;
  if (s_->h2) {
    H2Close(*s_);
    s_->h2.reset();
    return {};
  }
  auto conn = s_->conn;
  s_->ctx.Unregister(s_->reg);
  auto& cl = conn->cl_;
  bool reusable = false;
  // Draining is best effort: whatever happens, the connection is either reusable or closed.
  (void)conn->blocking([&, conn](auto complete) {
    asio::co_spawn(
        conn->stream_.get_executor(),
        [&, conn]() -> asio::awaitable<void> {
          // Skip a short unread rest so that the connection can be reused.
          std::array<uint8_t, 4096> scratch;
          size_t skipped = 0;
          while (!conn->bodyDone_ && !conn->closed_ && skipped <= kDrainMax) {
            auto& b = conn->parser_->get().body();
            b.data = scratch.data();
            b.size = scratch.size();
            error_code ec;
            co_await http::async_read_some(conn->stream_, conn->buf_, *conn->parser_,
                                           asio::redirect_error(kAwait, ec));
            if (ec == http::error::need_buffer) ec = {};
            if (ec) break;
            skipped += scratch.size() - b.size;
            if (conn->parser_->is_done()) conn->bodyDone_ = true;
          }
          conn->deadline_.cancel();
          ++conn->seq_;  // late cancellations of this request no longer apply
          // clean_ needs the whole body read, no close and no failed write. Reuse also needs
          // keep-alive and no bytes buffered past the body, which would corrupt the next response.
          conn->clean_ = conn->bodyDone_ && !conn->closed_ && !conn->sendFailed_;
          reusable = conn->clean_ && conn->parser_->keep_alive() && conn->buf_.size() == 0;
          if (!reusable) conn->closeSocket();
        },
        [complete](std::exception_ptr) { complete({}); });
  });
  // The connection enters the idle pool outside the blocking step.
  if (reusable) cl.putIdle(std::move(conn));
  s_->conn.reset();
  return {};
}

}  // namespace kyrix::net
