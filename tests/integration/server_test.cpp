// A real `kyrix server` process: start-up, TLS and routes, signals, configuration errors.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <openssl/objects.h>
#include <openssl/x509.h>

#include "kms/hsm.h"
#include "response.pb.h"
#include "support/node.h"
#include "support/status.h"

namespace kyrix::testing {
namespace {

// Fixture that gives each test its own temporary directory and newly generated cluster secrets,
// since gtest builds a new fixture object for every test.
class ServerProcess : public ::testing::Test {
 protected:
  TempDir tmp;
  ClusterSecrets secrets = ClusterSecrets::Generate();
};

// Starts one node and checks the public routes, the client-certificate rules, the binary status
// route, and then the exit status and banners after Stop.
TEST_F(ServerProcess, ServesHealthVersionAndStopsOnSignal) {
  Node node(secrets, tmp.Path());
  ASSERT_OK(node.Start());
  // A client created with no key sends no client certificate.
  auto anon = NewClient(nullptr);

  auto live = Do(*anon, "GET", "https://" + node.Addr() + "/v1/health/live");
  ASSERT_TRUE(live) << live.error();
  EXPECT_EQ(live->Status, 200);
  // The liveness answer must carry Cache-Control: no-cache.
  EXPECT_EQ(live->Header.Get("Cache-Control"), "no-cache");

  // A one-node cluster is its own leader and ready for writes at once.
  auto ready = Do(*anon, "GET", "https://" + node.Addr() + "/v1/health/ready?write");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->Status, 200);

  // With Accept set to JSON, the version body must contain a Host field equal to the node's
  // address.
  auto version =
      Do(*anon, "GET", "https://" + node.Addr() + "/version", {}, {{"Accept", "application/json"}});
  ASSERT_TRUE(version);
  EXPECT_EQ(version->Status, 200);
  EXPECT_NE(version->Body.find("\"Host\":\"" + node.Addr() + "\""), std::string::npos)
      << version->Body;

  // Routes that need a client certificate refuse anonymous callers before anything else.
  auto kms = Do(*anon, "POST", "https://" + node.Addr() + "/v1/kms", "x");
  ASSERT_TRUE(kms);
  // A missing certificate gives 400, which the stranger case below keeps apart from an unknown
  // key's 403.
  EXPECT_EQ(kms->Status, 400);
  EXPECT_NE(kms->Body.find("client certificate required"), std::string::npos) << kms->Body;

  auto missing = Do(*anon, "GET", "https://" + node.Addr() + "/no/such/path");
  ASSERT_TRUE(missing);
  // An unknown path gives 404 even to an anonymous caller.
  EXPECT_EQ(missing->Status, 404);

  // Only the cluster key may ask for the node status.
  auto admin = NewClient(secrets.Admin);
  // Accept application/octet-stream asks for the binary protobuf form, which is parsed into
  // ServerStatusResponse.
  auto status = Do(*admin, "GET", "https://" + node.Addr() + "/v1/rpc/status", {},
                   {{"Accept", "application/octet-stream"}});
  ASSERT_TRUE(status);
  ASSERT_EQ(status->Status, 200) << status->Body;
  quexa::kms::ServerStatusResponse st;
  ASSERT_TRUE(st.ParseFromString(status->Body));
  // A single node reports itself as Leader with leader ID 0 and its own address as host.
  EXPECT_EQ(st.role(), "Leader");
  EXPECT_EQ(st.host(), node.Addr());
  EXPECT_EQ(st.leaderid(), 0);

  // A newly generated P-256 key that the node has never seen: it presents a certificate but is not
  // authorised.
  auto stranger = NewClient(
      std::make_shared<mtls::ECDSAPrivateKey>(*mtls::GenerateKeyECDSA(mtls::Curve::P256)));
  auto refused = Do(*stranger, "GET", "https://" + node.Addr() + "/v1/rpc/status");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Status, 403);

  // Stop is expected to return the process exit status 0, and the captured stdout then holds the
  // start and stop banners.
  EXPECT_EQ(node.Stop(), 0);
  EXPECT_NE(node.Stdout().find("=> Server is up and running..."), std::string::npos)
      << node.Stdout();
  EXPECT_NE(node.Stdout().find("=> Stopping server... Goodbye."), std::string::npos);
  // The banner never shows a private key.
  EXPECT_EQ(node.Stdout().find(secrets.ClusterKey), std::string::npos);
}

TEST_F(ServerProcess, PlainHTTPOnTheTLSPortIsRefused) {
  Node node(secrets, tmp.Path());
  ASSERT_OK(node.Start());
  // Plain HTTP through a raw socket.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(node.Port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  std::string req = "GET /version HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) reply.append(buf, n);
  ::close(fd);
  // The server answers the plaintext request with a plaintext HTTP 400 and a text that names the
  // mistake.
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
  EXPECT_NE(reply.find("client sent HTTP request to HTTPS server"), std::string::npos) << reply;
}

TEST_F(ServerProcess, RouteRulesAndTLSConfigurationByServerName) {
  Node node(secrets, tmp.Path());
  ASSERT_OK(node.Start());
  auto admin = NewClient(secrets.Admin);

  // /version accepts only GET, so a POST gets 405 with an Allow header listing GET.
  auto wrongMethod = Do(*admin, "POST", "https://" + node.Addr() + "/version", "");
  ASSERT_TRUE(wrongMethod);
  EXPECT_EQ(wrongMethod->Status, 405);
  EXPECT_EQ(wrongMethod->Header.Get("Allow"), "GET");

  // The KMS routes take at most 1000000 bytes; one more is refused before it is read.
  std::string atLimit(1000000, '\0'), overLimit(1000001, '\0');
  // Accept JSON makes the 413 reply carry its error text in the body.
  auto tooLarge = Do(*admin, "POST", "https://" + node.Addr() + "/v1/kms", overLimit,
                     {{"Accept", "application/json"}});
  ASSERT_TRUE(tooLarge);
  EXPECT_EQ(tooLarge->Status, 413);
  EXPECT_NE(tooLarge->Body.find("request body exceeds request body limit"), std::string::npos);
  auto limit = Do(*admin, "POST", "https://" + node.Addr() + "/v1/kms", atLimit);
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->Status, 400);  // read, then refused as a malformed batch

  // Naming the cluster key's identity as server name selects the inter-node certificate, whose
  // subject is that identity; any other name gets the configured server certificate.
  std::string clusterName = secrets.Admin->Identity().String();
  // Connects with the given TLS server name and returns the common name of the server's leaf
  // certificate. The VerifyPeer callback records the name and returns an empty Error, so any chain
  // is accepted.
  auto subjectFor = [&](const std::string& serverName) {
    std::string cn;
    net::ClientConfig cfg;
    cfg.Proxy = net::ProxySettings{};
    cfg.TLS.Certificate =
        *mtls::GenerateProfileCertificate(*secrets.Admin, mtls::CertificateProfile::Client);
    cfg.TLS.ServerName = serverName;
    cfg.TLS.VerifyPeer = [&cn](X509* leaf, stack_st_X509*, std::string_view) {
      // The buffer starts zeroed, so a certificate without a common name leaves cn empty, and a
      // longer name is cut to fit.
      char buf[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_commonName, buf, sizeof(buf));
      cn = buf;
      return Error{};
    };
    auto c = net::Client::New(cfg);
    // The request only drives the handshake, but it must still succeed.
    auto r = Do(**c, "GET", "https://" + node.Addr() + "/v1/health/live");
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return cn;
  };
  EXPECT_EQ(subjectFor(clusterName), clusterName);
  EXPECT_EQ(subjectFor("localhost"), "localhost");
}

// Starts a second process on the first node's data directory, with its own config and a free port.
TEST_F(ServerProcess, SecondServerOnTheSameDirectoryTimesOutOnTheLock) {
  Node node(secrets, tmp.Path());
  ASSERT_OK(node.Start());
  Node second(secrets, tmp.Path());
  auto r =
      RunKyrix({"server", "--config", second.ConfigFile(), "--address",
                "127.0.0.1:" + std::to_string(FreePort()), "--host", node.Addr(), node.DataDir()},
               {{"QUEXA_KMS_HSM_KEY", secrets.HSMKey}});
  // Stderr must contain "db: timeout", and the process must still print the stop banner.
  EXPECT_NE(r.Stderr.find("db: timeout"), std::string::npos) << r.Stderr;
  EXPECT_NE(r.Stdout.find("=> Stopping server... Goodbye."), std::string::npos);
}

TEST_F(ServerProcess, RestartKeepsStateAndAnotherHSMIsRefused) {
  {
    // A first start and clean stop leave state in the directory for the later starts to reuse.
    Node node(secrets, tmp.Path(), 0);
    ASSERT_OK(node.Start());
    EXPECT_EQ(node.Stop(), 0);
  }
  // Same directory and port, same HSM: starts again.
  uint16_t port = FreePort();
  Node first(secrets, tmp.Path(), port);
  ASSERT_OK(first.Start());
  EXPECT_EQ(first.Stop(), 0);
  Node again(secrets, tmp.Path(), port);
  ASSERT_OK(again.Start());
  EXPECT_EQ(again.Stop(), 0);

  // Another HSM secret cannot unseal the root key.
  ClusterSecrets other = secrets;
  other.HSMKey = kms::GenerateSoftHSM()->String();
  Node wrong(other, tmp.Path(), port);
  Error err = wrong.Start();
  ASSERT_TRUE(err);
  // Start returns an error whose message contains "invalid ciphertext".
  EXPECT_NE(err.Message().find("invalid ciphertext"), std::string::npos) << err;
}

TEST(ServerCommand, UsageAndConfigurationErrors) {
  TempDir tmp;
  auto noDir = RunKyrix({"server"});
  // A missing DIR exits with status 2 and prints usage, while an extra argument exits with status
  // 1 and an exact message.
  EXPECT_EQ(noDir.Status, 2);
  EXPECT_NE(noDir.Stderr.find("kyrix server [options] DIR"), std::string::npos);

  auto twoDirs = RunKyrix({"server", "a", "b"});
  EXPECT_EQ(twoDirs.Status, 1);
  EXPECT_EQ(twoDirs.Stderr, "Error: too many arguments\n");

  struct Case {
    std::string config;
    std::string message;
  };
  // Each case pairs a config file's text with the part of the error it must cause: no version, an
  // unknown version, no TLS certificate, and an admin identity that is not valid.
  std::vector<Case> cases = {
      {"admin:\n  identity: \"\"\n", "config file contains no version"},
      {"version: v2\n", "invalid server config version 'v2'"},
      {"version: v1\n", "no TLS certificate provided"},
      {"version: v1\nadmin:\n  identity: h1:abc\n", "invalid admin identity"},
  };
  for (const auto& c : cases) {
    std::string file = tmp.Path() + "/config.yml";
    // The same file is rewritten for each case, because std::ofstream truncates by default.
    std::ofstream(file) << c.config;
    // Each case gets a freshly generated software HSM key in the environment, so any failure comes
    // from the config file.
    auto r = RunKyrix({"server", "--config", file, tmp.Path() + "/data"},
                      {{"QUEXA_KMS_HSM_KEY", kms::GenerateSoftHSM()->String()}});
    EXPECT_EQ(r.Status, 1) << c.config;
    EXPECT_NE(r.Stderr.find(c.message), std::string::npos) << c.config << ": " << r.Stderr;
  }
}

TEST(ServerCommand, NeedsTheHSMSecretAndAClusterKey) {
  TempDir tmp;
  ClusterSecrets secrets = ClusterSecrets::Generate();
  Node node(secrets, tmp.Path());
  // An empty HSM key in the environment is refused with exit status 1 before anything else.
  auto r = RunKyrix({"server", "--config", node.ConfigFile(), node.DataDir()},
                    {{"QUEXA_KMS_HSM_KEY", ""}});
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Stderr.find("invalid software HSM 'QUEXA_KMS_HSM_KEY'"), std::string::npos)
      << r.Stderr;

  // Without a configuration file the node has no cluster key; the software HSM cannot derive
  // one, so the server reports that and stops with a failure status.
  std::string home = tmp.Path() + "/home";
  std::filesystem::create_directories(home);
  auto noKey = RunKyrix(
      {"server", "--address", "127.0.0.1:" + std::to_string(FreePort()), tmp.Path() + "/data2"},
      {{"HOME", home}, {"QUEXA_KMS_HSM_KEY", secrets.HSMKey}});
  EXPECT_EQ(noKey.Status, 1) << noKey.Stderr;
  EXPECT_NE(noKey.Stderr.find("kms: Ed25519 API keys not supported by FIPS module"),
            std::string::npos)
      << noKey.Stderr;
  EXPECT_NE(noKey.Stdout.find("=> Stopping server... Goodbye."), std::string::npos);
  // The configuration directory got a generated certificate.
  EXPECT_TRUE(std::filesystem::exists(home + "/.kyrix/public.crt"));
}

}  // namespace
}  // namespace kyrix::testing
