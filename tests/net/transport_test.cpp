/*
 * Runs each transport test twice against a TLS server on a loopback port: once with a client that
 * offers HTTP/2 and once with an HTTP/1.1-only client. Each test registers handlers on the
 * fixture's mux through route(), calls start() with optional config changes, then makes clients
 * with client() and issues requests with send(). TearDown drops the clients before the server.
 * Hand-written exchanges go through RawTLS, PlainExchange, TestProxy and the fips helpers, which
 * drive OpenSSL directly to present keys of chosen types. Latches and atomics let a test hold a
 * handler mid-request and check afterwards what it saw.
 */
#include <gtest/gtest.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <future>

#include "api/headers.h"
#include "api/message.h"
#include "net/client.h"
#include "net/gzip.h"
#include "net/server.h"
#include "net/tls.h"
#include "net_test_util.h"
#include "response.pb.h"
#include "support/status.h"

namespace kyrix::net {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::KeyCert;
using testing::MakeCert;

// A one-shot gate between the test thread and handlers. Wait returns false once its limit passes
// rather than blocking forever, so a missing Open fails the test.
class Latch {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::seconds limit = 30s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return open_; });
  }
  bool IsOpen() {
    std::lock_guard lk(mu_);
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Serves s in reads of at most step bytes, then returns 0 at the end. Example: 100 bytes with step
// 10 give ten reads of 10, then 0, so a request body goes out in known pieces.
class stringReader : public io::Reader {
 public:
  explicit stringReader(std::string s, size_t step = SIZE_MAX) : s_(std::move(s)), step_(step) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), s_.size() - off_, step_});
    std::memcpy(buf.data(), s_.data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t off_ = 0, step_;
};

// i2d_X509_PUBKEY with a null output pointer allocates the DER buffer, which must be released with
// OPENSSL_free. The identity is derived from those SubjectPublicKeyInfo bytes.
mtls::Identity leafIdentity(X509* leaf) {
  unsigned char* der = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(leaf), &der);
  auto id = mtls::Identity::FromSPKI(std::span<const uint8_t>(der, static_cast<size_t>(n)));
  OPENSSL_free(der);
  return id;
}

// Reads the entire response, capped at 1 << 24 bytes (16 MiB). On failure it records a test
// failure and returns an empty string.
std::string body(Response& r) {
  auto all = r.ReadAll(1 << 24);
  EXPECT_TRUE(all.has_value()) << all.error().Message();
  return all ? std::string(all->view()) : std::string();
}

// MaxBody 0 refuses any body byte and -1 removes the limit, as BodyLimits shows. anon sets
// AllowWithoutCert. WriteDeadlineCutsOffSlowResponse lowers the 10 s Timeout.
api::Route route(std::string method, int64_t max, std::function<void(api::Request&)> fn,
                 bool anon = true) {
  api::Route rt;
  rt.Method = std::move(method);
  rt.MaxBody = max;
  rt.AllowWithoutCert = anon;
  rt.Timeout = 10s;
  rt.Handler = api::HandlerFunc(std::move(fn));
  return rt;
}

// Reads the whole request body and answers with it.
void echo(api::Request& r) {
  std::string all;
  std::array<uint8_t, 8192> buf;
  for (;;) {
    auto n = r.Body->Read(buf);
    // A read error, such as a chunked body passing the route's limit, is handed to r.Error; the
    // client sees it as a 500.
    if (!n) {
      r.Error(n.error());
      return;
    }
    if (*n == 0) break;
    all.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  r.Reply(200, all);
}

// Every transport test runs twice: with a client that offers HTTP/2 (the server chooses it) and
// with an HTTP/1.1-only client.
class TransportTest : public ::testing::TestWithParam<bool> {
 protected:
  // Each test gets a new server certificate, a client-profile certificate and an empty mux; routes
  // are added before start().
  void SetUp() override {
    serverCert = MakeCert();
    clientCert = MakeCert(mtls::CertificateProfile::Client);
    mux = std::make_shared<api::Mux>();
  }
  void TearDown() override {
    clients.clear();
    srv.reset();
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
  }

  // Verification is skipped because MakeCert's certificates are signed by no trusted root; the
  // strict client in ServerNameSelectsConfiguration shows the refusal. Each client is kept in
  // clients so it outlives the test body.
  std::shared_ptr<Client> client(bool with_cert = true,
                                 const std::function<void(ClientConfig&)>& tweak = {}) {
    ClientConfig cfg;
    cfg.HTTP2 = h2();
    cfg.TLS.InsecureSkipVerify = true;
    if (with_cert) cfg.TLS.Certificate = clientCert.Cert;
    cfg.Proxy = ProxySettings{};
    if (tweak) tweak(cfg);
    auto c = Client::New(std::move(cfg));
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    clients.push_back(*c);
    return *c;
  }

  bool h2() const { return GetParam(); }

  std::string url(std::string_view path) {
    return fmt::format("https://127.0.0.1:{}{}", srv->Port(), path);
  }

  Result<Response> send(Client& c, std::string method, std::string_view path,
                        std::string_view data = {},
                        std::vector<std::pair<std::string, std::string>> headers = {},
                        const kyrix::Context& ctx = kyrix::Context::Background()) {
    ClientRequest req;
    req.Method = std::move(method);
    req.URL = url(path);
    // The span only points at data's bytes; nothing is copied here.
    req.Body = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    // Headers are added, not set, so a repeated name such as Accept in GzipStreamRoundTrip is sent
    // with both values.
    for (auto& [k, v] : headers) req.Header.Add(k, v);
    return c.Do(ctx, req);
  }

  // Turns an error response's status, headers and body into the server's error message for
  // comparison.
  std::string errMessage(Response& r) {
    return api::ReadError(r.Status, r.Header, r.ContentLength, r).Message();
  }

  KeyCert serverCert, clientCert;
  std::shared_ptr<api::Mux> mux;
  std::unique_ptr<Server> srv;
  std::vector<std::shared_ptr<Client>> clients;
};

TEST_P(TransportTest, EncodingAndMethodRules) {
  mux->Handle("/enc", route("GET", 0, [](api::Request& r) {
                quexa::kms::ErrResponse m;
                m.set_message("ok");
                r.ReplyMessage(200, m);
              }));
  start();
  auto c = client();
  struct Case {
    std::string accept, contentType;
  } cases[] = {{"*/*", "application/json"},
               {"application/*", "application/octet-stream"},
               {"application/json, application/octet-stream", "application/json"}};
  for (const auto& tc : cases) {
    auto r = send(*c, "GET", "/enc", {}, {{"Accept", tc.accept}});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->Header.Get("Content-Type"), tc.contentType) << tc.accept;
    quexa::kms::ErrResponse m;
    // Returns an empty error once the body decodes into m.
    EXPECT_FALSE(api::ReadMessage(r->Header, r->ContentLength, *r, m));
    EXPECT_EQ(m.message(), "ok");
  }

  auto post = send(*c, "POST", "/enc");
  ASSERT_TRUE(post.has_value());
  // The route only allows GET, so POST gets 405 with an Allow header that names GET.
  EXPECT_EQ(post->Status, 405);
  EXPECT_EQ(post->Header.Get("Allow"), "GET");
  EXPECT_EQ(errMessage(*post), "invalid HTTP method 'POST' for route");

  auto missing = send(*c, "GET", "/nope");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->Status, 404);
  EXPECT_EQ(body(*missing), "404 page not found\n");
}

TEST_P(TransportTest, InlineRoutesAnswerInPlaceOrDeferToAWorker) {
  // "/inline" answers on the I/O thread unless the body asks it to defer; the answer names the
  // thread kind and echoes the body, read in full both times. A large inline answer is held
  // until the handler returns rather than flushed (which would wait on the I/O thread itself).
  std::atomic<int> calls{0};
  api::Route rt = route("POST", 1 << 20, [&](api::Request& r) {
    calls++;
    std::string seen;
    std::array<uint8_t, 7> buf;  // small reads: the body is consumed piecewise
    for (;;) {
      auto n = r.Body->Read(buf);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      seen.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    // Defer is only chosen on the inline pass. The worker pass sees Inline false and answers,
    // which is why the deferred case counts two calls.
    if (r.Inline && seen.starts_with("defer")) {
      r.Defer();
      return;
    }
    std::string answer = std::string(r.Inline ? "inline:" : "worker:") + seen;
    if (seen == "big") answer += std::string(300000, 'x');
    EXPECT_OK(r.Response->Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(answer.data()), answer.size())));
    EXPECT_OK(r.Response->Flush());
  });
  rt.Inline = true;
  mux->Handle("/inline", rt);
  start();
  auto c = client();
  struct Case {
    std::string body, want;
    int calls;
  } cases[] = {
      {"plain", "inline:plain", 1},
      {"defer-me please", "worker:defer-me please", 2},
      {"big", "inline:big" + std::string(300000, 'x'), 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    // calls is reset for each case, so each row's count covers only its own request.
    calls = 0;
    auto r = send(*c, "POST", "/inline", tc.body);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(body(*r), tc.want);
    EXPECT_EQ(calls.load(), tc.calls);
  }
}

TEST_P(TransportTest, BodyLimits) {
  mux->Handle("/limit", route("POST", 16, echo));
  mux->Handle("/zero", route("POST", 0, echo));
  mux->Handle("/any", route("POST", -1, echo));
  start();
  auto c = client();
  struct Case {
    std::string path;
    size_t size;
    int want;
  } cases[] = {{"/limit", 16, 200},
               {"/limit", 17, 413},
               {"/zero", 0, 200},
               {"/zero", 1, 413},
               {"/any", 3 << 20, 200}};
  for (const auto& tc : cases) {
    std::string data(tc.size, 'x');
    auto r = send(*c, "POST", tc.path, data);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->Status, tc.want) << tc.path << " " << tc.size;
    if (tc.want == 200) {
      EXPECT_EQ(body(*r), data);
    } else {
      EXPECT_EQ(errMessage(*r), "request body exceeds request body limit");
    }
  }

  // The 413 goes out before any body byte is read: the body is never sent here.
  testing::RawTLS raw(srv->Port());
  ASSERT_TRUE(raw.Ok());
  ASSERT_TRUE(raw.Send("POST /limit HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n"));
  std::string answer = raw.ReadResponse();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;

  // A negative limit takes chunked bodies of unknown length.
  std::string big(5 << 20, 'y');
  // Stamping a letter every 4099 bytes makes a lost, repeated or reordered chunk change the
  // content, which a run of identical bytes would hide.
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  // With 70000-byte reads, the 5 MiB (5242880 bytes) go out as 74 full pieces and one of 62880,
  // then end.
  stringReader src(big, 70000);
  ClientRequest req;
  req.Method = "POST";
  req.URL = url("/any");
  req.BodyReader = &src;
  // -1 declares the body length unknown; the reader's end marks the body's end.
  req.ContentLength = -1;
  auto r = c->Do(kyrix::Context::Background(), req);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Status, 200);
  EXPECT_TRUE(body(*r) == big);

  // A chunked body over a limit fails when read past it.
  stringReader over(std::string(100, 'z'), 10);
  req.URL = url("/limit");
  req.BodyReader = &over;
  auto o = c->Do(kyrix::Context::Background(), req);
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  // The 100 bytes arrive in 10-byte reads against a limit of 16. echo's read fails once past the
  // limit, and its r.Error yields 500.
  EXPECT_EQ(o->Status, 500);
  EXPECT_EQ(errMessage(*o), "internal server error");
}

TEST_P(TransportTest, EarlyAnswerToLargeUploadIsReturned) {
  mux->Handle("/small", route("PUT", 16, echo));
  start();
  auto c = client();
  // 16 MiB are declared up front against a 16-byte limit. The client must hand back the early 413
  // rather than an error from the interrupted upload.
  stringReader src(std::string(16 << 20, 'u'), 65536);
  ClientRequest req;
  req.Method = "PUT";
  req.URL = url("/small");
  req.BodyReader = &src;
  req.ContentLength = 16 << 20;
  auto r = c->Do(kyrix::Context::Background(), req);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Status, 413);
  EXPECT_EQ(errMessage(*r), "request body exceeds request body limit");
}

TEST_P(TransportTest, ClientIdentity) {
  auto who = [](api::Request& r) { r.Reply(200, r.Identity.String()); };
  mux->Handle("/anon", route("GET", 0, who, true));
  mux->Handle("/cert", route("GET", 0, who, false));
  start();
  auto with = client(true);
  auto without = client(false);

  auto a = send(*without, "GET", "/anon");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(a->Status, 200);
  EXPECT_EQ(body(*a), "") << "zero identity without certificate";

  auto b = send(*with, "GET", "/anon");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(body(*b), clientCert.Key.Identity().String());

  auto c = send(*with, "GET", "/cert");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(body(*c), clientCert.Key.Identity().String());

  auto d = send(*without, "GET", "/cert");
  ASSERT_TRUE(d.has_value());
  // A route that requires a certificate answers 400, not a failed handshake: the same server
  // accepted this certificate-less client for /anon.
  EXPECT_EQ(d->Status, 400);
  EXPECT_EQ(errMessage(*d),
            "client certificate required: client has not sent any certificate during the TLS "
            "handshake");
}

TEST_P(TransportTest, PlainHTTPIsRefused) {
  mux->Handle("/version", route("GET", 0, [](api::Request& r) { r.Reply(200, "v"); }));
  start();
  std::string json =
      testing::PlainExchange(srv->Port(), "GET /version HTTP/1.1\r\nHost: x\r\n\r\n");
  // A plain request on the TLS port still gets an HTTP answer. Its error body is JSON unless
  // Accept asks for octet-stream.
  EXPECT_TRUE(json.starts_with("HTTP/1.1 400 Bad Request\r\n")) << json;
  EXPECT_NE(json.find("Content-Type: application/json\r\n"), std::string::npos) << json;
  EXPECT_TRUE(json.ends_with("\r\n\r\n{\"Message\":\"client sent HTTP request to HTTPS server\"}"))
      << json;

  std::string bin = testing::PlainExchange(
      srv->Port(), "GET /version HTTP/1.1\r\nHost: x\r\nAccept: application/octet-stream\r\n\r\n");
  EXPECT_NE(bin.find("Content-Type: application/octet-stream\r\n"), std::string::npos) << bin;

  // The server keeps serving TLS clients.
  auto c = client();
  auto r = send(*c, "GET", "/version");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(body(*r), "v");
}

TEST_P(TransportTest, SlowRequestHeaderIsCutOff) {
  mux->Handle("/x", route("GET", 0, [](api::Request& r) { r.Reply(200, "x"); }));
  // Sets a 200 ms header limit; the request below lacks the blank line that ends a header.
  start([](ServerConfig& cfg) { cfg.ReadHeaderTimeout = 200ms; });
  testing::RawTLS raw(srv->Port());
  ASSERT_TRUE(raw.Ok());
  ASSERT_TRUE(raw.Send("GET /x HTTP/1.1\r\nHost: x\r\n"));  // never finished
  EXPECT_EQ(raw.ReadResponse(), "") << "the connection is closed without an answer";
  // Checks that the cut connection also leaves the server's open count.
  EXPECT_TRUE(Eventually([&] { return srv->OpenConnections() == 0; }));
}

// One connection moves between a long idle deadline and a short header deadline: waiting
// longer than the header limit while idle is allowed, and a header left unfinished on the
// kept-alive connection is still cut off by the short limit, not the long one.
TEST_P(TransportTest, DeadlinesFollowTheConnectionsPhase) {
  mux->Handle("/x", route("GET", 0, [](api::Request& r) { r.Reply(200, "x"); }));
  start([](ServerConfig& cfg) {
    cfg.ReadHeaderTimeout = 200ms;
    cfg.IdleTimeout = 120s;
  });
  testing::RawTLS raw(srv->Port());
  ASSERT_TRUE(raw.Ok());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(raw.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(raw.ReadResponse().starts_with("HTTP/1.1 200 ")) << "request " << i;
    // 500 ms is above the 200 ms header limit and far below the 120 s idle limit, so the
    // connection survives only if the idle phase uses the idle deadline.
    std::this_thread::sleep_for(500ms);  // idle past the header limit
  }
  ASSERT_TRUE(raw.Send("GET /x HTTP/1.1\r\nHost: x\r\n"));  // never finished
  // 10 s is far below the 120 s idle limit, so a close within it shows the header deadline was
  // applied again.
  EXPECT_TRUE(Eventually([&] { return srv->OpenConnections() == 0; }, 10s));
  EXPECT_EQ(raw.ReadResponse(), "");
}

// A body refused before it was read (413 here): a client still sending it reads the answer and
// finishes sending, rather than having the connection reset under it.
TEST_P(TransportTest, RefusedBodyIsDrainedSoItsSenderReadsTheAnswer) {
  ::signal(SIGPIPE, SIG_IGN);  // a reset connection fails the Send below, not the process
  mux->Handle("/small", route("POST", 1000, [](api::Request& r) { r.Reply(200, "read"); }));
  start();
  testing::RawTLS raw(srv->Port());
  ASSERT_TRUE(raw.Ok());
  constexpr size_t kBody = 1000000;
  ASSERT_TRUE(raw.Send(
      "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n"));
  // 600000 bytes, more than half the declared body, go out before the answer is read; the
  // remaining 400000 follow after it.
  const std::string part(kBody / 2 + 100000, 'b');
  ASSERT_TRUE(raw.Send(part));
  EXPECT_TRUE(raw.ReadResponse().starts_with("HTTP/1.1 413 ")) << "the answer was lost";
  EXPECT_TRUE(raw.Send(std::string(kBody - part.size(), 'b'))) << "the rest was refused";
}

TEST_P(TransportTest, ServerNameSelectsConfiguration) {
  KeyCert internal = MakeCert();
  auto internalTLS = testing::ServerTLS(internal);
  mux->Handle("/x", route("GET", 0, [](api::Request& r) { r.Reply(200, "x"); }));
  std::string name = internal.Key.Identity().String();
  start([&](ServerConfig& cfg) {
    // Unknown names, including no name, get a null context. The server then uses cfg.TLS, the
    // serverCert configuration, as the identity check below shows.
    cfg.SelectTLS = [=](std::string_view sni) {
      return sni == name ? internalTLS : std::shared_ptr<TLSContext>();
    };
  });
  for (bool use_name : {true, false}) {
    mtls::Identity seen;
    auto c = client(true, [&](ClientConfig& cfg) {
      cfg.TLS.InsecureSkipVerify = false;
      if (use_name) cfg.TLS.ServerName = name;
      // Returning an empty Error accepts the peer. The check records the leaf's identity and the
      // server name the client used, which is the IP when no name is set.
      cfg.TLS.VerifyPeer = [&](X509* leaf, stack_st_X509*, std::string_view server_name) {
        seen = leafIdentity(leaf);
        EXPECT_EQ(server_name, use_name ? name : "127.0.0.1");
        return Error();
      };
    });
    auto r = send(*c, "GET", "/x");
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(body(*r), "x");
    EXPECT_EQ(seen, use_name ? internal.Key.Identity() : serverCert.Key.Identity());
  }

  // A refusing check fails the handshake with its cause.
  auto refusing = client(true, [&](ClientConfig& cfg) {
    cfg.TLS.InsecureSkipVerify = false;
    cfg.TLS.VerifyPeer = [](X509*, stack_st_X509*, std::string_view) {
      return Error::New("identity mismatch");
    };
  });
  auto r = send(*refusing, "GET", "/x");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("tls: failed to verify certificate: identity mismatch"),
            std::string::npos)
      << r.error().Message();

  // Normal verification rejects a certificate that no trusted root signed.
  auto strict = client(true, [&](ClientConfig& cfg) { cfg.TLS.InsecureSkipVerify = false; });
  auto s = send(*strict, "GET", "/x");
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().Message().find("tls: failed to verify certificate"), std::string::npos)
      << s.error().Message();
}

TEST_P(TransportTest, ConnectionsAreReused) {
  // An empty method lets the route accept both GET and POST.
  mux->Handle("/echo", route("", 1 << 20, echo));
  start();
  auto c = client();
  for (int i = 0; i < 20; ++i) {
    // Odd requests POST i*100 bytes and even ones GET without a body, so reuse is exercised after
    // both empty and non-empty bodies.
    std::string data = i % 2 ? std::string(i * 100, 'q') : std::string();
    auto r = send(*c, i % 2 ? "POST" : "GET", "/echo", data);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(body(*r), data);
  }
  // All 20 requests shared one TCP connection, counted on both sides, which afterwards sits in the
  // idle pool.
  EXPECT_EQ(srv->AcceptedConnections(), 1u);
  EXPECT_EQ(c->Dials(), 1u);
  EXPECT_EQ(c->IdleConnections(), 1u);

  // A connection the server closed while idle is replaced without the caller noticing.
  c->CloseIdleConnections();
  ASSERT_TRUE(Eventually([&] { return srv->OpenConnections() == 0; }));
}

TEST_P(TransportTest, TLSSessionsAreResumed) {
  mux->Handle("/resumed", route("GET", 0, [](api::Request& r) {
                r.Reply(200,
                        SSL_session_reused(const_cast<SSL*>(r.TLSConnection)) ? "resumed" : "full");
              }));
  start();
  auto c = client();
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto r = send(*c, "GET", "/resumed");
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    seen.push_back(body(*r));
    // Close returns the connection to the idle pool, so CloseIdleConnections can close it and the
    // next request must dial again.
    EXPECT_OK(r->Close());
    c->CloseIdleConnections();  // force a new connection
  }
  // The first handshake is full; the later ones resume the session saved from an earlier
  // connection. Three connections are accepted in all.
  EXPECT_EQ(seen, (std::vector<std::string>{"full", "resumed", "resumed"}));
  EXPECT_EQ(srv->AcceptedConnections(), 3u);
}

TEST_P(TransportTest, IdleConnectionClosedByServerIsReplaced) {
  mux->Handle("/x", route("GET", 0, [](api::Request& r) { r.Reply(200, "x"); }));
  start([](ServerConfig& cfg) { cfg.IdleTimeout = 100ms; });
  auto c = client();
  auto first = send(*c, "GET", "/x");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(body(*first), "x");
  EXPECT_OK(first->Close());
  ASSERT_EQ(c->IdleConnections(), 1u);
  // With a 100 ms idle limit the server closes the pooled connection. The client still holds it as
  // idle, and the next request must detect that and dial once more.
  ASSERT_TRUE(Eventually([&] { return srv->OpenConnections() == 0; }));
  auto second = send(*c, "GET", "/x");
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(body(*second), "x");
  EXPECT_EQ(c->Dials(), 2u);
}

TEST_P(TransportTest, StreamedResponseIsReadIncrementally) {
  Latch more;
  mux->Handle("/stream", route("GET", 0, [&](api::Request& r) {
                r.Response->Headers().Set("Content-Type", "text/plain");
                auto chunk = [&](std::string_view s) {
                  return r.Response->Write(std::span<const uint8_t>(
                      reinterpret_cast<const uint8_t*>(s.data()), s.size()));
                };
                EXPECT_FALSE(chunk("first;"));
                EXPECT_FALSE(r.Response->Flush());
                more.Wait();
                EXPECT_FALSE(chunk("second"));
              }));
  start();
  auto c = client();
  auto r = send(*c, "GET", "/stream");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->ContentLength, -1);
  // HTTP/2 frames the body itself.
  EXPECT_EQ(r->Header.Get("Transfer-Encoding"), h2() ? "" : "chunked");
  std::string got;
  std::array<uint8_t, 64> buf;
  // Reads until the six bytes of "first;" arrive while the handler is blocked on more, which shows
  // that Flush sent them mid-handler.
  while (got.size() < 6) {
    auto n = r->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    ASSERT_GT(*n, 0u);
    got.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  EXPECT_EQ(got, "first;") << "the first part arrives while the handler still runs";
  more.Open();
  EXPECT_EQ(body(*r), "second");
  EXPECT_OK(r->Close());
  EXPECT_EQ(c->IdleConnections(), 1u) << "a completed chunked body keeps the connection";
}

// The client's own timeout covers the whole exchange: a body that stalls after its first part
// ends in a deadline error, and the handler sees the request end.
TEST_P(TransportTest, ClientTimeoutCutsOffAStalledBody) {
  std::atomic<bool> sawCancel{false};
  std::atomic<bool> finished{false};
  mux->Handle("/stall", route("GET", 0, [&](api::Request& r) {
                std::string_view part = "first;";
                EXPECT_FALSE(r.Response->Write(std::span<const uint8_t>(
                    reinterpret_cast<const uint8_t*>(part.data()), part.size())));
                EXPECT_FALSE(r.Response->Flush());
                // Blocks until the request's context ends; the 60 s bound keeps a missed
                // cancellation from holding the handler forever.
                sawCancel = r.Ctx.WaitFor(60s);
                finished = true;
              }));
  start();
  auto c = client(true, [](ClientConfig& cfg) { cfg.Timeout = 500ms; });
  auto r = send(*c, "GET", "/stall");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  std::array<uint8_t, 64> buf;
  Error end;
  for (;;) {
    auto n = r->Read(buf);
    if (!n) {
      end = n.error();
      break;
    }
    // A zero-byte read would be a clean end of body, which a stalled exchange must not produce.
    ASSERT_GT(*n, 0u) << "the stalled body ended as if complete";
  }
  EXPECT_TRUE(Is(end, kyrix::Context::DeadlineExceeded())) << end.Message();
  (void)r->Close();  // the body is cut off; closing only releases the connection
  EXPECT_TRUE(Eventually([&] { return sawCancel.load(); })) << "the server noticed the client left";
  // finished is awaited because the handler's lambda refers to this test's locals.
  EXPECT_TRUE(Eventually([&] { return finished.load(); }));
}

TEST_P(TransportTest, GzipStreamRoundTrip) {
  std::string data;
  // Builds at least 3 MiB of numbered lines, so the compressed stream spans many writes.
  for (int i = 0; data.size() < (3 << 20); ++i) data += fmt::format("record {} of the copy\n", i);
  mux->Handle("/db", route("GET", 0, [&](api::Request& r) {
                r.Response->Headers().Set("Content-Type", "application/octet-stream");
                ASSERT_TRUE(api::Accepts(r.Header, "gzip"));
                r.Response->Headers().Set("Content-Encoding", "gzip");
                auto z = GzipWriter::New(*r.Response, 9);
                ASSERT_TRUE(z.has_value());
                // Writes in 100000-byte slices; the final slice is whatever remains below 100000.
                for (size_t off = 0; off < data.size(); off += 100000) {
                  size_t n = std::min<size_t>(100000, data.size() - off);
                  ASSERT_FALSE((*z)->Write(std::span<const uint8_t>(
                      reinterpret_cast<const uint8_t*>(data.data() + off), n)));
                }
                // Close finishes the gzip stream after the last slice.
                EXPECT_FALSE((*z)->Close());
              }));
  start();
  auto c = client();
  auto r = send(*c, "GET", "/db", {}, {{"Accept", "application/*"}, {"Accept", "gzip"}});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Header.Get("Content-Encoding"), "gzip");
  // The compressed length is not known in advance, so the response declares no length.
  EXPECT_EQ(r->ContentLength, -1);
  auto z = GzipReader::New(*r);
  ASSERT_TRUE(z.has_value()) << z.error().Message();
  std::string got;
  std::array<uint8_t, 32768> buf;
  for (;;) {
    auto n = (*z)->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    if (*n == 0) break;
    got.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  EXPECT_TRUE(got == data);
  EXPECT_OK(r->Close());
  EXPECT_EQ(c->IdleConnections(), 1u);
}

TEST_P(TransportTest, GracefulShutdownWaitsForInFlightRequest) {
  Latch entered, release;
  // seq hands out increasing numbers, so comparing handlerDone with shutdownDone shows which
  // finished first; -1 means not yet.
  std::atomic<int> seq{0}, handlerDone{-1}, shutdownDone{-1};
  mux->Handle("/slow", route("GET", 0, [&](api::Request& r) {
                entered.Open();
                release.Wait();
                r.Reply(200, "done");
                handlerDone = seq++;
              }));
  start();
  auto c = client();
  auto pending = std::async(std::launch::async, [&] {
    auto r = send(*c, "GET", "/slow");
    return r ? std::to_string(r->Status) + ":" + body(*r) : r.error().Message();
  });
  ASSERT_TRUE(entered.Wait());
  auto shutdown = std::async(std::launch::async, [&] {
    // The negative bound makes Shutdown wait for in-flight requests without a time limit, as this
    // test expects.
    Error e = srv->Shutdown(-1ns);
    shutdownDone = seq++;
    return e;
  });
  // The listener goes away first; the request is still in flight.
  ASSERT_TRUE(Eventually([&] {
    int fd = testing::DialLoopback(srv->Port());
    if (fd >= 0) ::close(fd);
    return fd < 0;
  }));
  EXPECT_EQ(shutdownDone.load(), -1);
  release.Open();
  EXPECT_FALSE(shutdown.get());
  EXPECT_EQ(pending.get(), "200:done");
  EXPECT_LT(handlerDone.load(), shutdownDone.load());
  EXPECT_EQ(srv->Wait(), ErrServerClosed());
}

TEST_P(TransportTest, ShutdownBoundCutsOffAndCancelsRequests) {
  Latch entered;
  std::atomic<bool> sawCancel{false};
  mux->Handle("/hang", route("GET", 0, [&](api::Request& r) {
                entered.Open();
                sawCancel = r.Ctx.WaitFor(60s);
              }));
  start();
  auto c = client();
  auto pending = std::async(std::launch::async, [&] { return send(*c, "GET", "/hang"); });
  ASSERT_TRUE(entered.Wait());
  // The 100 ms bound passes while the handler waits. Shutdown returns DeadlineExceeded, the
  // request fails and the handler's context is canceled.
  Error e = srv->Shutdown(100ms);
  EXPECT_EQ(e, kyrix::Context::DeadlineExceeded());
  auto r = pending.get();
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(Eventually([&] { return sawCancel.load(); }));
}

TEST_P(TransportTest, WriteDeadlineCutsOffSlowResponse) {
  std::atomic<bool> sawCancel{false};
  api::Route rt = route("GET", 0, [&](api::Request& r) {
    sawCancel = r.Ctx.WaitFor(60s);
    r.Reply(200, "late");
  });
  // The route's 200 ms Timeout expires while the handler waits on its context, so the reply never
  // reaches the client.
  rt.Timeout = 200ms;
  mux->Handle("/deadline", rt);
  start();
  auto c = client();
  auto r = send(*c, "GET", "/deadline");
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(Eventually([&] { return sawCancel.load(); }));
}

TEST_P(TransportTest, ClientCancellationReachesHandler) {
  Latch entered;
  std::atomic<bool> sawCancel{false};
  std::atomic<int> finished{0};
  mux->Handle("/wait", route("GET", 0, [&](api::Request& r) {
                entered.Open();
                sawCancel = r.Ctx.WaitFor(60s);
                ++finished;
              }));
  start();
  auto c = client();
  auto ctx = kyrix::Context::WithCancel(kyrix::Context::Background());
  auto pending =
      std::async(std::launch::async, [&] { return send(*c, "GET", "/wait", {}, {}, ctx); });
  ASSERT_TRUE(entered.Wait());
  // Cancelling while the handler is known to be running tests cancellation mid-request, not a
  // refused dial.
  ctx.Cancel();
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kyrix::Context::Canceled())) << r.error().Message();
  EXPECT_TRUE(Eventually([&] { return sawCancel.load(); })) << "the server noticed the client left";

  // An expired deadline ends the request likewise.
  auto dl = kyrix::Context::WithTimeout(kyrix::Context::Background(), 100ms);
  auto late = send(*c, "GET", "/wait", {}, {}, dl);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(Is(late.error(), kyrix::Context::DeadlineExceeded())) << late.error().Message();
  // The handlers use this frame's variables: both must be done before it ends.
  EXPECT_TRUE(Eventually([&] { return finished.load() == 2; }));
}

TEST_P(TransportTest, ProxyConnect) {
  mux->Handle("/x", route("GET", 0, [](api::Request& r) { r.Reply(200, "via proxy"); }));
  start();
  testing::TestProxy proxy;
  auto c = client(true, [&](ClientConfig& cfg) {
    // Every host goes through the proxy at proxy.Port(); the last field is left empty.
    cfg.ProxyFunc = [&](std::string_view, uint16_t) -> Result<std::optional<ProxyTarget>> {
      return std::optional<ProxyTarget>(ProxyTarget{"127.0.0.1", proxy.Port(), ""});
    };
  });
  for (int i = 0; i < 3; ++i) {
    auto r = send(*c, "GET", "/x");
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(body(*r), "via proxy");
  }
  // Three requests yield a single CONNECT head, with the server's port as both target and Host.
  EXPECT_EQ(
      proxy.Requests(),
      fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", srv->Port()))
      << "one tunnel, reused";
}

namespace fips {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// "DSA" builds 2048-bit parameters, then a key from them. "RSA-N" takes N bits from the suffix, so
// "RSA-1024" gives 1024. "P-" names are passed as EC curve names, and other kinds, like "ED25519",
// as algorithm names. A failure returns a null key.
PKey generate(const std::string& kind) {
  EVP_PKEY* key = nullptr;
  if (kind == "DSA") {
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    EVP_PKEY* params = nullptr;
    if (pc && EVP_PKEY_paramgen_init(pc) == 1 &&
        EVP_PKEY_CTX_set_dsa_paramgen_bits(pc, 2048) == 1 && EVP_PKEY_paramgen(pc, &params) == 1) {
      EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
      if (kc && EVP_PKEY_keygen_init(kc) == 1) EVP_PKEY_keygen(kc, &key);
      EVP_PKEY_CTX_free(kc);
    }
    EVP_PKEY_free(params);
    EVP_PKEY_CTX_free(pc);
  } else if (kind.starts_with("RSA-")) {
    key =
        EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(std::stoi(kind.substr(4))));
  } else if (kind.starts_with("P-")) {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kind.c_str());
  } else {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, kind.c_str());
  }
  return PKey(key, EVP_PKEY_free);
}

Cert selfSigned(EVP_PKEY* key) {
  Cert x(X509_new(), X509_free);
  // The value 2 means X.509 v3, because the version field counts from zero.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  // Valid from a minute ago for an hour, so small clock differences do not reject it.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("client"), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  const int id = EVP_PKEY_get_base_id(key);
  // Ed25519 and Ed448 sign the message directly, so OpenSSL requires a null digest for them; other
  // keys use SHA-256.
  const bool pure = id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448;
  EXPECT_GT(X509_sign(x.get(), key, pure ? nullptr : EVP_sha256()), 0);
  return x;
}

// GET path over a fresh TLS connection that presents cert (protocol version `version`); the
// status and body, or status 0 when the handshake or the exchange failed.
std::pair<int, std::string> get(uint16_t port, X509* cert, EVP_PKEY* key, int version,
                                const std::string& sni, const std::string& path) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  // Pinning min and max to one version forces that exact protocol.
  SSL_CTX_set_min_proto_version(ctx.get(), version);
  SSL_CTX_set_max_proto_version(ctx.get(), version);
  // Security level 0 lets this client load and use weak keys such as RSA-1024 and DSA, so any
  // refusal must come from the server.
  SSL_CTX_set_security_level(ctx.get(), 0);
  EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), cert), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), key), 1);
  int fd = testing::DialLoopback(port);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  // An empty sni sends no server name, so the server's selector returns no context for it.
  if (!sni.empty()) SSL_set_tlsext_host_name(ssl.get(), sni.c_str());
  std::string in;
  if (SSL_connect(ssl.get()) == 1) {
    // Connection: close makes the server end the connection after answering, which ends the read
    // loop.
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (SSL_write(ssl.get(), req.data(), static_cast<int>(req.size())) > 0) {
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl.get(), buf, sizeof(buf))) > 0)
        in.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // Anything that is not an HTTP/1.1 response, including an empty read after a failed handshake,
  // maps to status 0.
  if (!in.starts_with("HTTP/1.1 ")) return {0, ""};
  size_t end = in.find("\r\n\r\n");
  // Example: in "HTTP/1.1 200 OK" the status code sits at bytes 9 to 11, giving 200. The body is
  // everything after the blank line.
  return {std::stoi(in.substr(9, 3)), end == std::string::npos ? "" : in.substr(end + 4)};
}

}  // namespace fips

// Client certificates are accepted only with the keys of the system's cryptographic profile,
// on the client-facing and on the inter-node configuration alike, over TLS 1.2 and 1.3.
TEST_P(TransportTest, ClientCertificatesOutsideTheProfileAreRefused) {
  auto who = [](api::Request& r) { r.Reply(200, r.Identity.String()); };
  mux->Handle("/who", route("GET", 0, who, false));
  // This second configuration is selected only when the client sends the server name "internal",
  // so both server configurations are checked.
  auto internal = NewServerTLS(ServerTLSConfig{serverCert.Cert, true});
  ASSERT_TRUE(internal.has_value());
  start([&](ServerConfig& cfg) {
    cfg.SelectTLS = [t = *internal](std::string_view name) {
      return name == "internal" ? t : nullptr;
    };
  });
  struct Case {
    std::string kind;
    bool accepted;
  };
  // Eight key kinds, each tried over two versions and two server names, make 32 exchanges.
  const Case cases[] = {{"P-256", true},    {"P-384", true},  {"P-521", true}, {"RSA-2048", true},
                        {"ED25519", false}, {"ED448", false}, {"DSA", false},  {"RSA-1024", false}};
  for (const auto& c : cases) {
    auto key = fips::generate(c.kind);
    ASSERT_TRUE(key) << c.kind;
    auto cert = fips::selfSigned(key.get());
    const std::string id = leafIdentity(cert.get()).String();
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      for (const std::string sni : {"", "internal"}) {
        SCOPED_TRACE(::testing::Message()
                     << c.kind << " TLS 1." << (version == TLS1_2_VERSION ? 2 : 3)
                     << " server name '" << sni << "'");
        auto [status, body] = fips::get(srv->Port(), cert.get(), key.get(), version, sni, "/who");
        if (c.accepted) {
          EXPECT_EQ(status, 200);
          EXPECT_EQ(body, id);
        } else {
          // A refusal may show as a failed handshake (status 0) or as an error status, so only a
          // 200 carrying the key's identity counts as acceptance.
          EXPECT_FALSE(status == 200 && body == id) << "status " << status;
        }
      }
    }
  }
}

// true and false become the suffixes H2 and HTTP1 in the test names.
INSTANTIATE_TEST_SUITE_P(Protocols, TransportTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? std::string("H2") : std::string("HTTP1");
                         });

}  // namespace
}  // namespace kyrix::net
