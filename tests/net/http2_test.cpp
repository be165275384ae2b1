// HTTP/2 at the frame level: hostile peers (floods, rapid reset, header bombs, window abuse,
// stalled readers) lose their streams or their connection while a normal client is served, and
// the server's connections and descriptors return to where they were.
#include <dirent.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <map>
#include <thread>

#include "net/client.h"
#include "net/server.h"
#include "net_test_util.h"

namespace kyrix::net {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::KeyCert;
using testing::MakeCert;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

size_t openDescriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

std::string listFDs() {
  std::string out;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (auto* e = ::readdir(d)) {
      char buf[256] = {};
      std::string path = std::string("/proc/self/fd/") + e->d_name;
      ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf) - 1);
      out += std::string(e->d_name) + "=" + (n > 0 ? std::string(buf, n) : "?") + " ";
    }
    ::closedir(d);
  }
  return out;
}

struct Frame {
  uint8_t type = 0, flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  size_t n = payload.size();
  f.push_back(static_cast<char>(n >> 16));
  f.push_back(static_cast<char>(n >> 8));
  f.push_back(static_cast<char>(n));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  f.push_back(static_cast<char>((stream >> 24) & 0x7f));
  f.push_back(static_cast<char>(stream >> 16));
  f.push_back(static_cast<char>(stream >> 8));
  f.push_back(static_cast<char>(stream));
  f.append(payload);
  return f;
}

std::string u32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A raw HTTP/2 peer over TLS: it writes whatever frames a test builds and reads what comes.
class RawPeer {
 public:
  explicit RawPeer(uint16_t port) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    static const unsigned char alpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx_, alpn, sizeof(alpn));
    fd_ = testing::DialLoopback(port);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ok_ = fd_ >= 0 && SSL_connect(ssl_) == 1;
    timeval tv{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (ok_) {
      const unsigned char* p = nullptr;
      unsigned len = 0;
      SSL_get0_alpn_selected(ssl_, &p, &len);
      ok_ = len == 2;
    }
    hpack_ = nullptr;
    nghttp2_hd_deflate_new(&hpack_, 4096);
    if (ok_) Send(std::string(kPreface) + frame(NGHTTP2_SETTINGS, 0, 0, ""));
  }
  ~RawPeer() {
    Close();
    nghttp2_hd_deflate_del(hpack_);
    SSL_CTX_free(ctx_);
  }
  bool Ok() const { return ok_; }
  void Close() {
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      int n =
          SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 16)));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // A HEADERS block for a request (HPACK-encoded).
  std::string Block(std::string_view method, std::string_view path,
                    const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    std::vector<std::pair<std::string, std::string>> h = {{":method", std::string(method)},
                                                          {":scheme", "https"},
                                                          {":authority", "localhost"},
                                                          {":path", std::string(path)}};
    h.insert(h.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : h) {
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                     n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    std::string out(nghttp2_hd_deflate_bound(hpack_, nva.data(), nva.size()), '\0');
    ssize_t n = nghttp2_hd_deflate_hd(hpack_, reinterpret_cast<uint8_t*>(out.data()), out.size(),
                                      nva.data(), nva.size());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

  // Reads frames until pred holds (true), the connection ends (false) or the limit passes.
  bool ReadUntil(const std::function<bool(const Frame&)>& pred, std::chrono::seconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      char buf[16384];
      int n = SSL_read(ssl_, buf, sizeof(buf));
      if (n <= 0) {
        int e = SSL_get_error(ssl_, n);
        if (e == SSL_ERROR_WANT_READ ||
            (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))) {
          ERR_clear_error();
          continue;
        }
        closed_ = true;
        return false;
      }
      in_.append(buf, static_cast<size_t>(n));
      while (in_.size() >= 9) {
        size_t len =
            (size_t(uint8_t(in_[0])) << 16) | (size_t(uint8_t(in_[1])) << 8) | uint8_t(in_[2]);
        if (in_.size() < 9 + len) break;
        Frame f;
        f.type = static_cast<uint8_t>(in_[3]);
        f.flags = static_cast<uint8_t>(in_[4]);
        f.stream = (uint32_t(uint8_t(in_[5]) & 0x7f) << 24) | (uint32_t(uint8_t(in_[6])) << 16) |
                   (uint32_t(uint8_t(in_[7])) << 8) | uint8_t(in_[8]);
        f.payload = in_.substr(9, len);
        in_.erase(0, 9 + len);
        if (f.type == NGHTTP2_GOAWAY && f.payload.size() >= 8) {
          goaway_ = (uint32_t(uint8_t(f.payload[4])) << 24) |
                    (uint32_t(uint8_t(f.payload[5])) << 16) |
                    (uint32_t(uint8_t(f.payload[6])) << 8) | uint8_t(f.payload[7]);
        }
        if (f.type == NGHTTP2_RST_STREAM && f.payload.size() >= 4) {
          resets_[f.stream] = (uint32_t(uint8_t(f.payload[0])) << 24) |
                              (uint32_t(uint8_t(f.payload[1])) << 16) |
                              (uint32_t(uint8_t(f.payload[2])) << 8) | uint8_t(f.payload[3]);
        }
        if (pred(f)) return true;
      }
    }
    return false;
  }
  // True when the server ends the connection within the limit.
  bool EndsConnection(std::chrono::seconds limit = 20s) {
    ReadUntil([](const Frame&) { return false; }, limit);
    return closed_;
  }
  // The :status of a response HEADERS frame.
  std::string Status(const Frame& f) {
    nghttp2_hd_inflater* inf = nullptr;
    nghttp2_hd_inflate_new(&inf);
    std::string status;
    const uint8_t* in = reinterpret_cast<const uint8_t*>(f.payload.data());
    size_t left = f.payload.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      ssize_t used = nghttp2_hd_inflate_hd2(inf, &nv, &flags, in, left, 1);
      if (used < 0) break;
      in += used;
      left -= static_cast<size_t>(used);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        if (std::string_view(reinterpret_cast<char*>(nv.name), nv.namelen) == ":status") {
          status.assign(reinterpret_cast<char*>(nv.value), nv.valuelen);
        }
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
      if (used == 0 && left == 0) break;
    }
    nghttp2_hd_inflate_del(inf);
    return status;
  }

  std::optional<uint32_t> goaway_;
  std::map<uint32_t, uint32_t> resets_;

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
  bool closed_ = false;
  std::string in_;
  nghttp2_hd_deflater* hpack_ = nullptr;
};

class HTTP2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);  // the attacker writes on after the server has hung up
    serverCert = MakeCert();
    mux = std::make_shared<api::Mux>();
    api::Route ok;
    ok.Method = "GET";
    ok.AllowWithoutCert = true;
    ok.Timeout = 10s;
    ok.Handler = api::HandlerFunc([](api::Request& r) { r.Reply(200, std::string_view("ok")); });
    mux->Handle("/ok", ok);
    api::Route slow = ok;
    slow.Handler = api::HandlerFunc([this](api::Request& r) {
      ++inSlow;
      {
        std::unique_lock lk(mu);
        cv.wait_for(lk, 20s, [&] { return released || r.Ctx.Done(); });
      }
      r.Reply(200, std::string_view("slow"));
    });
    mux->Handle("/slow", slow);
    api::Route big = ok;
    big.Timeout = {};
    big.Handler = api::HandlerFunc([](api::Request& r) {
      std::string chunk(64 * 1024, 'b');
      for (int i = 0; i < 64; ++i) {
        if (r.Response->Write(std::span<const uint8_t>(
                reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()))) {
          return;
        }
      }
    });
    mux->Handle("/big", big);
  }
  void TearDown() override {
    release();
    normal.reset();
    srv.reset();
  }
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }

  void start(const std::function<void(ServerConfig&)>& tweak = {}) {
    ServerConfig cfg;
    cfg.Address = "127.0.0.1:0";
    cfg.Handler = mux;
    cfg.TLS = testing::ServerTLS(serverCert);
    if (tweak) tweak(cfg);
    auto s = Server::Listen(std::move(cfg));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    srv = std::move(*s);
    ASSERT_FALSE(srv->Start());
    ClientConfig cc;
    cc.TLS.InsecureSkipVerify = true;
    cc.Proxy = ProxySettings{};
    auto c = Client::New(std::move(cc));
    ASSERT_TRUE(c.has_value());
    normal = *c;
    // The first request sets up what the client keeps for good (its resolver's thread).
    expectNormalClientServed();
    normal->CloseIdleConnections();
    ASSERT_TRUE(Eventually([&] { return srv->OpenConnections() == 0; }));
    baseline = openDescriptors();
  }

  // A normal client is served while (or right after) the attack runs.
  void expectNormalClientServed() {
    ClientRequest req;
    req.URL = fmt::format("https://127.0.0.1:{}/ok", srv->Port());
    auto r = normal->Do(kyrix::Context::Background(), req);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->Status, 200);
    auto b = r->ReadAll(1024);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->view(), "ok");
  }
  // Once the peers are gone, the server holds no connection and no extra descriptor.
  void expectBaseline() {
    normal->CloseIdleConnections();
    EXPECT_TRUE(Eventually([&] { return srv->OpenConnections() == 0; }))
        << srv->OpenConnections() << " connections still open";
    EXPECT_TRUE(Eventually([&] { return openDescriptors() <= baseline; }))
        << openDescriptors() << " descriptors, baseline " << baseline << ": " << listFDs();
  }

  KeyCert serverCert;
  std::shared_ptr<api::Mux> mux;
  std::unique_ptr<Server> srv;
  std::shared_ptr<Client> normal;
  size_t baseline = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> inSlow{0};
};

// Concurrent requests of many threads share one HTTP/2 connection, up to the server's limit of
// concurrent streams; past it the client opens another connection.
TEST_F(HTTP2Test, ClientMultiplexesUpToTheServersStreamLimit) {
  for (uint32_t limit : {100u, 4u}) {
    SCOPED_TRACE(limit);
    start([&](ServerConfig& c) { c.HTTP2.MaxConcurrentStreams = limit; });
    {
      std::lock_guard lk(mu);
      released = false;
    }
    inSlow = 0;
    ClientConfig cc;
    cc.TLS.InsecureSkipVerify = true;
    cc.Proxy = ProxySettings{};
    auto c = Client::New(std::move(cc));
    ASSERT_TRUE(c.has_value());
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    std::string failures;
    for (int i = 0; i < 10; ++i) {
      threads.emplace_back([&] {
        ClientRequest req;
        req.URL = fmt::format("https://127.0.0.1:{}/slow", srv->Port());
        auto r = (*c)->Do(kyrix::Context::Background(), req);
        if (!r) {
          std::lock_guard lk(mu);
          failures += r.error().Message() + "; ";
          return;
        }
        auto b = r->ReadAll(64);
        if (r->Status == 200 && b.has_value()) {
          ++ok;
        } else {
          std::lock_guard lk(mu);
          failures += fmt::format("status {} {}; ", r->Status, b ? "" : b.error().Message());
        }
      });
    }
    // All ten are in their handlers at once: none waits for another's stream.
    EXPECT_TRUE(Eventually([&] { return inSlow.load() == 10; })) << inSlow.load();
    release();
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 10) << failures;
    if (limit == 100) {
      EXPECT_EQ((*c)->Dials(), 1u) << "one connection carries all the streams";
    } else {
      EXPECT_GE((*c)->Dials(), 3u) << "4 streams per connection";
    }
    c->reset();
    normal.reset();
    srv.reset();
  }
}

// One thread puts several requests on the wire before it waits for any (Client::Start): they
// are in the server's handlers at the same time. A request whose context ends reports that end,
// and one dropped unawaited gives its stream back.
TEST_F(HTTP2Test, StartedRequestsAreInFlightTogether) {
  // Like /slow, counted apart from the requests that are dropped before they are answered.
  std::atomic<int> inHeld{0};
  api::Route held;
  held.Method = "GET";
  held.AllowWithoutCert = true;
  held.Timeout = 10s;
  held.Handler = api::HandlerFunc([&](api::Request& r) {
    ++inHeld;
    {
      std::unique_lock lk(mu);
      cv.wait_for(lk, 20s, [&] { return released || r.Ctx.Done(); });
    }
    r.Reply(200, std::string_view("held"));
  });
  mux->Handle("/held", held);
  start([](ServerConfig& c) { c.HTTP2.MaxConcurrentStreams = 3; });
  ClientConfig cc;
  cc.TLS.InsecureSkipVerify = true;
  cc.Proxy = ProxySettings{};
  auto made = Client::New(std::move(cc));
  ASSERT_TRUE(made.has_value());
  Client& c = **made;
  ClientRequest slow;
  slow.URL = fmt::format("https://127.0.0.1:{}/slow", srv->Port());
  ClientRequest ok;
  ok.URL = fmt::format("https://127.0.0.1:{}/ok", srv->Port());

  // No connection yet: nothing starts, nothing is sent.
  EXPECT_FALSE(c.Start(kyrix::Context::Background(), slow).has_value());
  EXPECT_EQ(c.Dials(), 0u);
  {
    auto r = c.Do(kyrix::Context::Background(), ok);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_TRUE(r->ReadAll(64).has_value());
  }

  // Three in flight from this thread at once, then their answers.
  ClientRequest heldReq;
  heldReq.URL = fmt::format("https://127.0.0.1:{}/held", srv->Port());
  std::vector<PendingResponse> pending;
  for (int i = 0; i < 3; ++i) {
    auto p = c.Start(kyrix::Context::Background(), heldReq);
    ASSERT_TRUE(p.has_value()) << i;
    pending.push_back(std::move(*p));
  }
  EXPECT_TRUE(Eventually([&] { return inHeld.load() == 3; })) << inHeld.load();
  release();
  for (auto& p : pending) {
    auto r = p.Wait();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->Status, 200);
    auto b = r->ReadAll(64);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->view(), "held");
  }
  EXPECT_EQ(c.Dials(), 1u);

  // A request whose context ends while it is in flight: Wait reports the end.
  {
    std::lock_guard lk(mu);
    released = false;
  }
  kyrix::Context ctx = kyrix::Context::WithCancel(kyrix::Context::Background());
  auto p = c.Start(ctx, slow);
  ASSERT_TRUE(p.has_value());
  ctx.Cancel();
  auto r = p->Wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find(kyrix::Context::Canceled().Message()), std::string::npos)
      << r.error().Message();
  EXPECT_NE(r.error().Message().find("/slow"), std::string::npos) << r.error().Message();

  // Streams taken up to the server's limit and dropped unawaited, twice: each drop gives its
  // stream back, so the same connection keeps carrying new ones. (Last: the server may still
  // count a dropped stream for a moment, and refuse a stream meanwhile.)
  for (int round = 0; round < 2; ++round) {
    std::vector<PendingResponse> dropped;
    for (int i = 0; i < 3; ++i) {
      auto q = c.Start(kyrix::Context::Background(), ok);
      ASSERT_TRUE(q.has_value()) << "round " << round << ", request " << i;
      dropped.push_back(std::move(*q));
    }
    EXPECT_FALSE(c.Start(kyrix::Context::Background(), ok).has_value())
        << "past the server's stream limit nothing starts";
  }
  EXPECT_EQ(c.Dials(), 1u);
}

TEST_F(HTTP2Test, ConnectionFloodsEndTheAttackersConnection) {
  struct Case {
    std::string name;
    std::function<std::string(RawPeer&)> attack;
    std::optional<uint32_t> goaway;  // the error code of the server's GOAWAY, when it sends one
  };
  const std::vector<Case> cases = {
      {"rapid reset",
       [](RawPeer& p) {
         std::string out;
         for (uint32_t id = 1; id < 2 * 3000; id += 2) {
           out += frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, id,
                        p.Block("GET", "/slow"));
           out += frame(NGHTTP2_RST_STREAM, 0, id, u32(NGHTTP2_CANCEL));
         }
         return out;
       },
       std::nullopt},
      {"PING flood",
       [](RawPeer&) {
         std::string out;
         for (int i = 0; i < 20000; ++i) out += frame(NGHTTP2_PING, 0, 0, "12345678");
         return out;
       },
       std::nullopt},
      {"SETTINGS flood",
       [](RawPeer&) {
         std::string out;
         for (int i = 0; i < 20000; ++i) {
           out += frame(NGHTTP2_SETTINGS, 0, 0, std::string("\x00\x03\x00\x00\x00\x64", 6));
         }
         return out;
       },
       std::nullopt},
      {"CONTINUATION flood",
       [](RawPeer& p) {
         std::string out = frame(NGHTTP2_HEADERS, 0, 1, p.Block("GET", "/ok"));
         for (int i = 0; i < 1000; ++i) out += frame(NGHTTP2_CONTINUATION, 0, 1, "");
         return out;
       },
       std::nullopt},
      {"window overflow",
       [](RawPeer&) {
         return frame(NGHTTP2_WINDOW_UPDATE, 0, 0, u32(0x7fffffff)) +
                frame(NGHTTP2_WINDOW_UPDATE, 0, 0, u32(0x7fffffff));
       },
       NGHTTP2_FLOW_CONTROL_ERROR},
  };
  // A small queue of unsent answers, so that one read of frames overflows it.
  start([](ServerConfig& c) { c.HTTP2.MaxOutboundAcks = 100; });
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawPeer p(srv->Port());
    ASSERT_TRUE(p.Ok());
    p.Send(tc.attack(p));  // may fail part-way once the server has closed
    EXPECT_TRUE(p.EndsConnection()) << "the attacker's connection must end";
    if (tc.goaway) {
      ASSERT_TRUE(p.goaway_.has_value());
      EXPECT_EQ(*p.goaway_, *tc.goaway);
    }
    expectNormalClientServed();
    p.Close();
    release();
    expectBaseline();
    std::lock_guard lk(mu);
    released = false;
  }
}

TEST_F(HTTP2Test, StreamsPastTheLimitAreRefused) {
  start([](ServerConfig& c) { c.HTTP2.MaxConcurrentStreams = 4; });
  RawPeer p(srv->Port());
  ASSERT_TRUE(p.Ok());
  // Streams past the limit are refused one by one. (A peer that has acknowledged the limit and
  // still exceeds it loses the connection instead.)
  std::string out;
  for (uint32_t id = 1; id <= 19; id += 2) {
    out += frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, id,
                 p.Block("GET", "/slow"));
  }
  p.Send(out);
  std::string seen;
  EXPECT_TRUE(p.ReadUntil([&](const Frame& f) {
    seen += fmt::format(" {}/{}/{}", f.type, f.stream, f.flags);
    return p.resets_.size() >= 6;
  })) << p.resets_.size()
      << " streams reset; frames:" << seen;
  for (auto& [id, code] : p.resets_) {
    EXPECT_TRUE(code == NGHTTP2_REFUSED_STREAM || code == NGHTTP2_PROTOCOL_ERROR) << code;
  }
  expectNormalClientServed();
  release();
  // The admitted streams still complete.
  int done = 0;
  EXPECT_TRUE(p.ReadUntil([&](const Frame& f) {
    if (f.type == NGHTTP2_DATA && (f.flags & NGHTTP2_FLAG_END_STREAM)) ++done;
    return done == 4;
  }));
  p.Close();
  expectBaseline();
}

TEST_F(HTTP2Test, HeaderListThatDecodesHugeGets431) {
  start([](ServerConfig& c) { c.MaxHeaderBytes = 64 * 1024; });
  RawPeer p(srv->Port());
  ASSERT_TRUE(p.Ok());
  // One 3000-byte field enters the HPACK table, then index references repeat it: a frame of a
  // few hundred bytes decodes to more than a megabyte.
  std::string block = p.Block("GET", "/ok", {{"x-big", std::string(3000, 'v')}});
  block.append(400, static_cast<char>(0x80 | 62));  // indexed field 62: the newest table entry
  p.Send(frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1, block));
  std::string status;
  EXPECT_TRUE(p.ReadUntil([&](const Frame& f) {
    if (f.type != NGHTTP2_HEADERS || f.stream != 1) return false;
    status = p.Status(f);
    return true;
  }));
  EXPECT_EQ(status, "431");
  expectNormalClientServed();
  p.Close();
  expectBaseline();
}

TEST_F(HTTP2Test, StalledReaderLosesItsConnection) {
  start([](ServerConfig& c) { c.HTTP2.WriteStallTimeout = 500ms; });
  RawPeer p(srv->Port());
  ASSERT_TRUE(p.Ok());
  // Open windows wide, ask for 4 MiB on each of 20 streams, then never read.
  std::string out = frame(NGHTTP2_SETTINGS, 0, 0, std::string("\x00\x04\x7f\xff\xff\xff", 6)) +
                    frame(NGHTTP2_WINDOW_UPDATE, 0, 0, u32(0x7fff0000));
  for (uint32_t id = 1; id <= 39; id += 2) {
    out += frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, id,
                 p.Block("GET", "/big"));
  }
  p.Send(out);
  EXPECT_TRUE(Eventually([&] { return srv->OpenConnections() == 0; }, 30s))
      << "the stalled connection must be closed";
  expectNormalClientServed();
  p.Close();
  expectBaseline();
}

}  // namespace
}  // namespace kyrix::net
