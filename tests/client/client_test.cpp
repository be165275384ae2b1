// The client against a scripted HTTPS server: configuration, batching and paths, error answers,
// response decoding, host list changes, failover, cancellation and TLS trust.
#include "client/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "api/mux.h"
#include "api/request.h"
#include "mtls/certificate.h"
#include "net/server.h"
#include "net/tls.h"
#include "response.pb.h"
#include "support/status.h"

// Designated initializers name only the fields a case needs; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kyrix::client {
namespace {

using namespace std::chrono_literals;

// One request as the fake saw it; Identity is the caller's identity as the server reports it,
// which tests compare with the key the client was built with.
struct Recorded {
  std::string Path;
  std::string Accept;
  std::string ContentType;
  std::vector<uint8_t> Body;
  mtls::Identity Identity;
};

// What the fake sends back; the defaults give an empty 200 octet-stream body sent with a known
// length unless Chunked is set.
struct Answer {
  int Status = 200;
  std::string ContentType = "application/octet-stream";
  std::vector<uint8_t> Body;
  bool Chunked = false;
};

// An HTTPS server that records every request to the KMS paths and answers with Respond.
class FakeKMS {
 public:
  explicit FakeKMS(const mtls::TLSCertificate& cert) {
    auto mux = std::make_shared<api::Mux>();
    api::Route route;
    route.Method = "POST";
    route.MaxBody = 1000000;
    route.Timeout = 30s;
    route.Handler = api::HandlerFunc([this](api::Request& r) { serve(r); });
    // Registering the path with and without a trailing slash lets both /v1/kms itself and enclave
    // paths such as /v1/kms/demo reach serve, as RequestPaths checks.
    mux->Handle("/v1/kms", route);
    mux->Handle("/v1/kms/", route);
    net::ServerConfig cfg;
    cfg.Address = "127.0.0.1:0";
    cfg.Handler = mux;
    auto tls = net::NewServerTLS(net::ServerTLSConfig{cert, false});
    EXPECT_TRUE(tls) << tls.error();
    cfg.TLS = *tls;
    auto srv = net::Server::Listen(std::move(cfg));
    EXPECT_TRUE(srv) << srv.error();
    srv_ = std::move(*srv);
    EXPECT_OK(srv_->Start());
  }

  std::string Addr() const { return srv_->Addr(); }

  // Returns a copy taken under the lock, so a test can inspect it while handlers still append.
  std::vector<Recorded> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

  // Tests replace this to script answers; serve copies it under the lock before each request.
  std::function<Answer(const Recorded&)> Respond = [](const Recorded&) { return Answer{}; };

 private:
  // Records the request before answering, so Requests shows it even when the scripted answer is an
  // error status.
  void serve(api::Request& r) {
    Recorded rec;
    rec.Path = r.Path;
    rec.Accept = std::string(r.Header.Get("Accept"));
    rec.ContentType = std::string(r.Header.Get("Content-Type"));
    rec.Identity = r.Identity;
    std::array<uint8_t, 4096> buf;
    // Reads the whole body in 4096-byte pieces; a read error or a zero-length read ends the loop,
    // so a failed read leaves a shorter body rather than failing here.
    for (;;) {
      auto n = r.Body->Read(buf);
      if (!n || *n == 0) break;
      rec.Body.insert(rec.Body.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
    }
    // The handler is copied under the lock and called outside it, so a slow answer does not block
    // other handlers from recording.
    std::function<Answer(const Recorded&)> respond;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(rec);
      respond = Respond;
    }
    Answer a = respond(rec);
    r.Response->Headers().Set("Content-Type", a.ContentType);
    if (a.Chunked) {
      // Flushing before the end makes the transport send the body chunked, without length.
      r.Response->WriteHeader(a.Status);
      // For a 10-byte body the first 5 bytes go out before the flush and the other 5 after it.
      size_t half = a.Body.size() / 2;
      // The client under test reads what arrives; a write it cut short is its own finding.
      (void)r.Response->Write(std::span(a.Body).first(half));
      (void)r.Response->Flush();
      (void)r.Response->Write(std::span(a.Body).subspan(half));
      return;
    }
    r.Reply(a.Status, std::span<const uint8_t>(a.Body));
  }

  // Guards requests_ and the copy of Respond taken in serve.
  std::mutex mu_;
  std::vector<Recorded> requests_;
  std::unique_ptr<net::Server> srv_;
};

// Concatenates one encoded frame per value, in order; the fake builds answers this way, and tests
// use it to state the exact body they expect the client to send.
template <class T>
std::vector<uint8_t> frames(cmds::Command cmd, const std::vector<T>& values) {
  std::vector<uint8_t> out;
  for (const auto& v : values) EXPECT_OK(cmds::Encode(out, cmd, v));
  return out;
}

// Splits a body back into frames of one command until none is left; Decode returns the unread
// rest, and a bad frame fails the test and stops, returning the values read so far.
template <class T>
std::vector<T> decodeAll(std::span<const uint8_t> body, cmds::Command cmd) {
  std::vector<T> out;
  while (!body.empty()) {
    T v;
    auto rest = cmds::Decode(body, cmd, v);
    if (!rest) {
      ADD_FAILURE() << rest.error();
      break;
    }
    out.push_back(std::move(v));
    body = *rest;
  }
  return out;
}

// Reduces a Result to its Error, which is empty on success, so calls with different result types
// fit in one table of cases.
template <class T>
Error errOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// A minimal status: version 1 of an AES256 key with the given name.
messages::KeyStatusResponse keyStatus(std::string name) {
  messages::KeyStatusResponse r;
  r.Name = std::move(name);
  r.Version = 1;
  r.Type = crypto::SecretKeyType::AES256;
  return r;
}

std::string closedAddr() {
  // A port that was just bound and released refuses connections.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  // Binding to port 0 lets the system choose a free port, which getsockname reads back; after
  // close nothing listens there.
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return fmt::format("127.0.0.1:{}", ntohs(sa.sin_port));
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = mtls::GenerateKeyECDSA(mtls::Curve::P256);
    ASSERT_TRUE(key);
    apiKey = std::make_shared<mtls::ECDSAPrivateKey>(*key);
    auto srvKey = mtls::GenerateKeyECDSA(mtls::Curve::P256);
    ASSERT_TRUE(srvKey);
    auto tmpl = mtls::ProfileTemplate(mtls::CertificateProfile::Node, srvKey->Identity());
    ASSERT_TRUE(tmpl);
    tmpl->IPAddresses = {"127.0.0.1"};
    auto cert = mtls::GenerateCertificate(*srvKey, &*tmpl);
    ASSERT_TRUE(cert) << cert.error();
    serverCert = *cert;
    kms = std::make_unique<FakeKMS>(serverCert);
  }

  // Builds a client that authenticates with apiKey and skips server verification, so it can talk
  // to the fake without trust setup; on a config error the test fails and nullptr is returned.
  std::shared_ptr<Client> newClient(std::vector<std::string> endpoints) {
    Config cfg;
    cfg.Endpoints = std::move(endpoints);
    cfg.APIKey = apiKey;
    cfg.TLS = TLSConfig{.InsecureSkipVerify = true};
    cfg.Proxy = net::ProxySettings{};
    auto c = NewClient(std::move(cfg));
    EXPECT_TRUE(c) << c.error();
    return c ? *c : nullptr;
  }

  std::string quotedHost() const { return "\"" + kms->Addr() + "\": "; }

  std::shared_ptr<mtls::ECDSAPrivateKey> apiKey;
  mtls::TLSCertificate serverCert;
  std::unique_ptr<FakeKMS> kms;
  Context ctx = Context::Background();
};

// The rules shown: a client needs exactly one of an API key and a TLS certificate, and may use at
// most one of RootCAs and RootCAsFile; TLS settings alone are not credentials.
TEST_F(ClientTest, ConfigurationChecks) {
  auto clientCert = mtls::GenerateCertificate(*apiKey);
  ASSERT_TRUE(clientCert);
  struct Case {
    std::string name;
    Config cfg;
    std::string wantErr;  // empty: accepted
  };
  std::vector<Case> cases;
  cases.push_back(
      {"nothing", Config{}, "kms: invalid config: no API key or TLS client certificate provided"});
  cases.push_back({"TLS without certificate", Config{.TLS = TLSConfig{.InsecureSkipVerify = true}},
                   "kms: invalid config: no API key or TLS client certificate provided"});
  cases.push_back({"API key and certificate",
                   Config{.APIKey = apiKey, .TLS = TLSConfig{.Certificate = *clientCert}},
                   "kms: invalid config: 'APIKey' and 'TLS.Certificates' are present"});
  cases.push_back(
      {"two trust sources",
       Config{.APIKey = apiKey, .TLS = TLSConfig{.RootCAs = mtls::CertPool(), .RootCAsFile = "/x"}},
       "kms: invalid config: 'TLS.RootCAs' and 'TLS.RootCAsFile' are present"});
  cases.push_back({"only a certificate", Config{.TLS = TLSConfig{.Certificate = *clientCert}}, ""});
  cases.push_back({"only an API key", Config{.APIKey = apiKey}, ""});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NewClient(std::move(c.cfg));
    if (c.wantErr.empty()) {
      EXPECT_TRUE(got) << got.error();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.wantErr);
    }
  }
  // A root CA file that cannot be read is rejected when the client is built, not at the first
  // request.
  auto missing =
      NewClient(Config{.APIKey = apiKey, .TLS = TLSConfig{.RootCAsFile = "/no/such/ca.pem"}});
  EXPECT_FALSE(missing);
}

TEST_F(ClientTest, EndpointsAreNormalized) {
  auto c = newClient({" https://a:1 ", "http://b:2", "c:3", "", "http://https://d:4"});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Hosts(), (std::vector<std::string>{"a:1", "b:2", "c:3", "", "d:4"}));
  auto def = newClient({});
  ASSERT_TRUE(def);
  EXPECT_EQ(def->Hosts(), std::vector<std::string>{"127.0.0.1:7373"});
}

// Three key requests must travel as three concatenated KeyStatus frames in one POST to
// /v1/kms/<enclave>, with the results returned in request order.
TEST_F(ClientTest, BatchesFramesIntoOneRequestOnTheEnclavePath) {
  auto c = newClient({kms->Addr()});
  // Echo one status per requested key, in request order; one name long enough to make the body
  // exceed 1 KiB.
  kms->Respond = [](const Recorded& r) {
    std::vector<messages::KeyStatusResponse> out;
    for (auto& q : decodeAll<messages::KeyStatusRequest>(r.Body, cmds::KeyStatus)) {
      out.push_back(keyStatus(q.Name));
    }
    return Answer{.Body = frames(cmds::KeyStatus, out)};
  };
  const std::string longName(990, 'k');
  std::vector<messages::KeyStatusRequest> reqs = {
      {.Name = "k1"}, {.Name = longName}, {.Name = "k3"}};
  auto got = c->KeyStatus(ctx, "demo", reqs);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Name, "k1");
  EXPECT_EQ((*got)[1].Name, longName);
  EXPECT_EQ((*got)[2].Name, "k3");

  auto recs = kms->Requests();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Path, "/v1/kms/demo");
  EXPECT_EQ(recs[0].Accept, "application/*");
  EXPECT_EQ(recs[0].ContentType, "application/octet-stream");
  // The request is authenticated as the API key's identity.
  EXPECT_EQ(recs[0].Identity, apiKey->Identity());
  // The body must be exactly the three request frames in order.
  EXPECT_EQ(recs[0].Body, frames(cmds::KeyStatus, reqs));

  // Nothing is sent for no keys.
  auto none = c->KeyStatus(ctx, "demo", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(kms->Requests().size(), 1u);
}

TEST_F(ClientTest, RequestPaths) {
  auto c = newClient({kms->Addr()});
  // The command is read from the first two body bytes, high byte first, so the empty answer uses
  // the same command the request did.
  kms->Respond = [](const Recorded& r) {
    // An empty page of whatever was asked for.
    cmds::Command cmd(static_cast<uint16_t>(r.Body[0] << 8 | r.Body[1]));
    std::vector<uint8_t> body;
    EXPECT_OK(cmds::EncodePB(body, cmd, nullptr));
    return Answer{.Body = body};
  };
  struct Case {
    std::string name;
    std::function<Error()> call;
    std::string path;
  };
  // Calls without an enclave go to /v1/kms and the rest to /v1/kms/<enclave>; the enclave text is
  // appended as given, so the dot segments in the last two cases arrive unchanged on the KMS
  // route.
  const std::vector<Case> cases = {
      {"ListEnclaves ignores the enclave",
       [&] { return errOf(c->ListEnclaves(ctx, {.Enclave = "demo"})); }, "/v1/kms"},
      {"ListKeys", [&] { return errOf(c->ListKeys(ctx, {.Enclave = "demo"})); }, "/v1/kms/demo"},
      {"ListPolicies", [&] { return errOf(c->ListPolicies(ctx, {.Enclave = "p"})); }, "/v1/kms/p"},
      {"ListIdentities", [&] { return errOf(c->ListIdentities(ctx, {.Enclave = "i"})); },
       "/v1/kms/i"},
      {"CreateEnclave", [&] { return c->CreateEnclave(ctx, {.Name = "demo"}); }, "/v1/kms"},
      {"CreateKey", [&] { return c->CreateKey(ctx, "demo", {.Name = "k"}); }, "/v1/kms/demo"},
      {"enclave text cannot climb out of the path",
       [&] { return c->CreateKey(ctx, "../rpc/forward", {.Name = "k"}); },
       "/v1/kms/../rpc/forward"},
      {"enclave dots", [&] { return c->CreateKey(ctx, "..", {.Name = "k"}); }, "/v1/kms/.."},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Counting before and after shows each call made exactly one request, and back() is the one it
    // made.
    size_t before = kms->Requests().size();
    EXPECT_FALSE(cs.call());
    auto recs = kms->Requests();
    ASSERT_EQ(recs.size(), before + 1);
    EXPECT_EQ(recs.back().Path, cs.path);
  }
}

TEST_F(ClientTest, ErrorAnswersKeepTheirStatusAndNameTheHost) {
  auto c = newClient({kms->Addr()});
  auto bytes = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  quexa::kms::ErrResponse bin;
  bin.set_message("key already exists");
  std::string binBody = bin.SerializeAsString();
  struct Case {
    std::string name;
    Answer answer;
    int wantStatus;
    std::string wantMessage;  // "*" : any text other than the body
  };
  const std::string json = R"({"message":"key does not exist"})";
  // Only a bare application/json type is parsed as JSON; with a charset parameter, as with
  // text/plain, the body is the message as it is. An octet-stream body is read as an ErrResponse
  // protobuf, and text is cut to 5000 bytes, so 10000 x's give 5000.
  const std::vector<Case> cases = {
      {"JSON", {404, "application/json", bytes(json)}, 404, "key does not exist"},
      {"plain text", {404, "text/plain", bytes(json)}, 404, json},
      {"text with charset", {404, "text/plain; charset=utf-8", bytes(json)}, 404, json},
      {"JSON with charset", {404, "application/json; charset=utf-8", bytes(json)}, 404, json},
      {"binary", {409, "application/octet-stream", bytes(binBody)}, 409, "key already exists"},
      {"cut at 5000 bytes",
       {500, "text/plain", bytes(std::string(10000, 'x'))},
       500,
       std::string(5000, 'x')},
      {"undecodable JSON", {502, "application/json", bytes("not json")}, 502, "*"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    kms->Respond = [&](const Recorded&) { return cs.answer; };
    Error err = c->CreateKey(ctx, "demo", {.Name = "k"});
    ASSERT_TRUE(err);
    EXPECT_EQ(StatusOf(err), cs.wantStatus);
    const HostError* h = HostErrorOf(err);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->Host, "https://" + kms->Addr());
    EXPECT_EQ(h->Err.Code(), cs.wantStatus);
    // When the JSON cannot be decoded, some other text is reported, never the raw body.
    if (cs.wantMessage == "*") {
      EXPECT_FALSE(h->Err.Message().empty());
      EXPECT_NE(h->Err.Message(), "not json");
    } else {
      EXPECT_EQ(h->Err.Message(), cs.wantMessage);
      EXPECT_EQ(err.Message(), quotedHost() + cs.wantMessage);
    }
  }
  // The client never retries an answered request.
  EXPECT_EQ(kms->Requests().size(), cases.size());
}

TEST_F(ClientTest, ResponseDecodingFailures) {
  auto c = newClient({kms->Addr()});
  messages::ListKeysResponse page;
  page.Items = {keyStatus("a")};
  // Two list pages where one is expected: the first decodes and the leftover frame is the error.
  std::vector<uint8_t> two = frames(cmds::KeyList, std::vector{page, page});
  struct Case {
    std::string name;
    Answer answer;
    std::function<Error()> call;
    std::string want;  // a part of the error text after the host
    int wantStatus;
  };
  // Each case breaks one thing the reader expects: a single result, the request's own command, a
  // body of known length, and a non-empty result; all report status 500 except the unknown length,
  // which reports 411.
  const std::vector<Case> cases = {
      {"two list messages",
       {.Body = two},
       [&] { return errOf(c->ListKeys(ctx, {.Enclave = "demo"})); },
       "kms: response body contains additional data",
       500},
      {"wrong result command",
       {.Body = frames(cmds::KeyList, std::vector{page})},
       [&] {
         std::vector<messages::KeyStatusRequest> q = {{.Name = "a"}};
         return errOf(c->KeyStatus(ctx, "demo", q));
       },
       "cmds: failed to decode command KEY:STATUS",
       500},
      {"body of unknown length",
       {.Body = frames(cmds::KeyStatus, std::vector{keyStatus("a")}), .Chunked = true},
       [&] {
         std::vector<messages::KeyStatusRequest> q = {{.Name = "a"}};
         return errOf(c->KeyStatus(ctx, "demo", q));
       },
       "request content length is negative",
       411},
      {"cluster status without result",
       {.Body = {}},
       [&] { return errOf(c->ClusterStatus(ctx)); },
       "kms: cluster status response contains no result",
       500},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    kms->Respond = [&](const Recorded&) { return cs.answer; };
    Error err = cs.call();
    ASSERT_TRUE(err);
    // The text starts with the quoted host and then the reader's message, which may carry more
    // detail after it.
    EXPECT_TRUE(err.Message().starts_with(quotedHost() + cs.want)) << err;
    EXPECT_EQ(StatusOf(err), cs.wantStatus);
  }
}

TEST_F(ClientTest, ResultsOfEveryReadShape) {
  auto c = newClient({kms->Addr()});
  messages::ClusterStatusResponse st;
  // One down node makes the status non-empty, so the equality check covers the map's round trip.
  st.NodesDown[2] = "10.0.0.2:7373";
  kms->Respond = [&](const Recorded&) {
    return Answer{.Body = frames(cmds::ClusterStatus, std::vector{st})};
  };
  auto got = c->ClusterStatus(ctx);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, st);
  EXPECT_EQ(kms->Requests().back().Path, "/v1/kms");
  // ClusterStatus takes no arguments but still sends one empty request frame.
  EXPECT_EQ(kms->Requests().back().Body,
            frames(cmds::ClusterStatus, std::vector{messages::ClusterStatusRequest{}}));

  messages::ListKeysResponse page;
  page.Items = {keyStatus("a"), keyStatus("b")};
  page.ContinueAt = "b";
  kms->Respond = [&](const Recorded&) {
    return Answer{.Body = frames(cmds::KeyList, std::vector{page})};
  };
  // The enclave goes into the path, while prefix, continue marker and limit travel in a single
  // ListRequest frame, checked field by field below.
  auto keys = c->ListKeys(ctx, {.Enclave = "demo", .Prefix = "x", .ContinueAt = "a", .Limit = 2});
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(keys->Items, page.Items);
  EXPECT_EQ(keys->ContinueAt, "b");
  auto sent = decodeAll<messages::ListRequest>(kms->Requests().back().Body, cmds::KeyList);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Prefix, "x");
  EXPECT_EQ(sent[0].ContinueAt, "a");
  EXPECT_EQ(sent[0].Limit, 2);
}

TEST_F(ClientTest, EncodingErrorsAreReturnedBeforeSending) {
  auto c = newClient({kms->Addr()});
  // Asking for all versions and one specific version together is rejected before any connection is
  // made, so no host is attached to the error.
  Error err = c->DeleteKey(ctx, "demo", {.Name = "k", .Version = 2, .AllVersions = true});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "kms: invalid DeleteKeyRequest: all versions and non-zero version are incompatible");
  EXPECT_EQ(HostErrorOf(err), nullptr);
  Error assign = c->AssignPolicy(ctx, "demo", {.Policy = "p"});
  EXPECT_EQ(assign.Message(), "kms: identity is empty");
  // Neither invalid request reached the server.
  EXPECT_TRUE(kms->Requests().empty());
}

TEST_F(ClientTest, HostListFollowsMembershipChanges) {
  // Unreachable entries refuse at once, so requests that pick them fail over to the fake.
  const std::string dead = closedAddr();
  const std::string added = closedAddr();
  auto c = newClient({kms->Addr(), dead, dead});
  kms->Respond = [](const Recorded&) { return Answer{}; };

  ASSERT_OK(c->AddNode(ctx, {.Host = "https://" + added}));
  EXPECT_EQ(c->Hosts(), (std::vector<std::string>{kms->Addr(), dead, dead, added}));
  auto sent =
      decodeAll<messages::AddClusterNodeRequest>(kms->Requests().back().Body, cmds::ClusterAddNode);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Host, "https://" + added);

  // Removing dead drops both of its entries: fake, dead, dead, added becomes fake, added.
  ASSERT_OK(c->RemoveNode(ctx, {.Host = dead}));
  EXPECT_EQ(c->Hosts(), (std::vector<std::string>{kms->Addr(), added}));

  kms->Respond = [](const Recorded&) {
    return Answer{.Status = 409, .ContentType = "application/json", .Body = [] {
                    std::string s = R"({"message":"node already part of the cluster"})";
                    return std::vector<uint8_t>(s.begin(), s.end());
                  }()};
  };
  // With the added entry removed directly, only the fake is left, so every request below reaches
  // it and gets the 409.
  c->Balancer().RemoveHost(added);
  Error err = c->AddNode(ctx, {.Host = "10.0.0.8:7373"});
  ASSERT_TRUE(err);
  EXPECT_EQ(StatusOf(err), 409);
  // A refused AddNode leaves the host list as it was, and so does the refused RemoveNode below.
  EXPECT_EQ(c->Hosts(), std::vector<std::string>{kms->Addr()});
  err = c->RemoveNode(ctx, {.Host = kms->Addr()});
  ASSERT_TRUE(err);
  EXPECT_EQ(c->Hosts(), std::vector<std::string>{kms->Addr()});
}

TEST_F(ClientTest, FailsOverFromUnreachableNodes) {
  const std::string dead = closedAddr();
  // With the dead node listed first, each of ten requests still succeeds and reaches the fake
  // exactly once, so failover neither gives up nor resends.
  auto c = newClient({dead, kms->Addr()});
  for (int i = 0; i < 10; ++i) {
    ASSERT_OK(c->CreateEnclave(ctx, {.Name = "e"})) << "request " << i;
  }
  EXPECT_EQ(kms->Requests().size(), 10u);

  // With no node reachable the last transport error comes back, naming the first node tried.
  auto gone = newClient({closedAddr(), closedAddr()});
  Error err = gone->CreateEnclave(ctx, {.Name = "e"});
  ASSERT_TRUE(err);
  const HostError* h = HostErrorOf(err);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->Host.starts_with("https://127.0.0.1:"));
  // StatusOf returns the default 0 passed in, because a refused connection carries no HTTP status.
  EXPECT_EQ(StatusOf(err, 0), 0);
  EXPECT_NE(err.Message().find("refused"), std::string::npos) << err;
}

TEST_F(ClientTest, DirectRequestsGoToTheNamedNodeOnly) {
  auto c = newClient({closedAddr()});
  ASSERT_OK(c->EditCluster(ctx, {.Host = kms->Addr(), .Remove = {3}}));
  ASSERT_OK(c->EditCluster(ctx, {.Host = "http://" + kms->Addr()}));
  auto recs = kms->Requests();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Path, "/v1/kms");

  // The named node is not failed over from.
  auto other = newClient({kms->Addr()});
  const std::string dead = closedAddr();
  Error err = other->EditCluster(ctx, {.Host = dead});
  ASSERT_TRUE(err);
  // The error names the requested host, and the count staying at 2 shows the configured fake was
  // not tried.
  EXPECT_TRUE(err.Message().starts_with("\"" + dead + "\": ")) << err;
  EXPECT_EQ(kms->Requests().size(), 2u);
}

TEST_F(ClientTest, CancelledContext) {
  auto c = newClient({kms->Addr()});
  // The context is cancelled before the call, yet the error is still wrapped with the host.
  auto cancelled = Context::WithCancel(Context::Background());
  cancelled.Cancel();
  Error err = c->CreateEnclave(cancelled, {.Name = "e"});
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, Context::Canceled())) << err;
  ASSERT_NE(HostErrorOf(err), nullptr);
  // The node is not held against: the next request goes through.
  EXPECT_OK(c->CreateEnclave(ctx, {.Name = "e"}));
}

TEST_F(ClientTest, TrustAndClientCertificates) {
  auto pool = mtls::CertPool();
  // Trusting the server's own leaf certificate is enough for verification to pass.
  ASSERT_OK(pool.Add(serverCert.Leaf.get()));
  auto trusted = NewClient(Config{.Endpoints = {kms->Addr()},
                                  .APIKey = apiKey,
                                  .TLS = TLSConfig{.RootCAs = pool},
                                  .Proxy = net::ProxySettings{}});
  ASSERT_TRUE(trusted);
  EXPECT_OK((*trusted)->CreateEnclave(ctx, {.Name = "e"}));

  auto dir = std::filesystem::temp_directory_path() / fmt::format("kyrix-client-{}", ::getpid());
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "ca.pem") << serverCert.CertificatePEM;
  auto fromFile = NewClient(Config{.Endpoints = {kms->Addr()},
                                   .APIKey = apiKey,
                                   .TLS = TLSConfig{.RootCAsFile = (dir / "ca.pem").string()},
                                   .Proxy = net::ProxySettings{}});
  // The file is deleted right after NewClient, so the request below succeeds only if the CA was
  // read when the client was built.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(fromFile) << fromFile.error();
  EXPECT_OK((*fromFile)->CreateEnclave(ctx, {.Name = "e"}));

  // An empty pool trusts nothing, so verification of the fake's certificate fails.
  auto strangers = NewClient(Config{.Endpoints = {kms->Addr()},
                                    .APIKey = apiKey,
                                    .TLS = TLSConfig{.RootCAs = mtls::CertPool()},
                                    .Proxy = net::ProxySettings{}});
  ASSERT_TRUE(strangers);
  Error err = (*strangers)->CreateEnclave(ctx, {.Name = "e"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("tls: failed to verify certificate"), std::string::npos) << err;

  // A caller's own certificate is presented as it is.
  auto otherKey = mtls::GenerateKeyECDSA(mtls::Curve::P384);
  ASSERT_TRUE(otherKey);
  auto own = mtls::GenerateCertificate(*otherKey);
  ASSERT_TRUE(own);
  // No API key is set, so the certificate alone authenticates, and the fake sees the identity of
  // its P384 key.
  auto withCert =
      NewClient(Config{.Endpoints = {kms->Addr()},
                       .TLS = TLSConfig{.Certificate = *own, .InsecureSkipVerify = true},
                       .Proxy = net::ProxySettings{}});
  ASSERT_TRUE(withCert);
  EXPECT_OK((*withCert)->CreateEnclave(ctx, {.Name = "e"}));
  EXPECT_EQ(kms->Requests().back().Identity, otherKey->Identity());
}

TEST_F(ClientTest, ManyThreadsShareOneClient) {
  auto c = newClient({kms->Addr()});
  kms->Respond = [](const Recorded& r) {
    std::vector<messages::KeyStatusResponse> out;
    for (auto& q : decodeAll<messages::KeyStatusRequest>(r.Body, cmds::KeyStatus)) {
      out.push_back(keyStatus(q.Name));
    }
    return Answer{.Body = frames(cmds::KeyStatus, out)};
  };
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // Four threads make 25 single-key calls each; every name is unique, so an answer delivered to
  // the wrong caller fails the name check and leaves the count below 100.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::vector<messages::KeyStatusRequest> q = {{.Name = fmt::format("k{}-{}", t, i)}};
        auto got = c->KeyStatus(ctx, "demo", q);
        if (got && got->size() == 1 && (*got)[0].Name == q[0].Name) ok++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 100);
}

}  // namespace
}  // namespace kyrix::client
