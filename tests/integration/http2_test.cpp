// HTTP/2 against real server processes: the route table over both protocols with the same
// expectations, standard HTTP/2 tools (curl, nghttp, openssl s_client) on both TLS
// configurations, and a cluster whose nodes talk to each other over HTTP/2.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "cmds/encoding.h"
#include "mtls/certificate.h"
#include "mtls/private_key.h"
#include "net/client.h"
#include "request.pb.h"
#include "response.pb.h"
#include "support/cluster.h"
#include "support/node.h"
#include "support/status.h"

namespace kyrix::testing {
namespace {

namespace pb = quexa::kms;

// Runs a shell command, returns its standard output and sets status.
std::string run(const std::string& cmd, int& status) {
  // Reads stdout to end of file before pclose, so the command must finish on its own. status
  // receives pclose's wait status, which is 0 only for a normal exit with code 0. On a failed
  // popen it is -1 and the output stays empty.
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  status = ::pclose(p);
  return out;
}

// Asks the shell that popen uses whether the name resolves to a command. Output is discarded, so
// only the exit status decides, and any non-zero status counts as missing.
bool haveTool(const std::string& name) {
  int st = 0;
  run("command -v " + name + " >/dev/null 2>&1", st);
  return st == 0;
}

// With a null key the client presents no certificate, which the tests use as the anonymous caller.
// With a key it presents a fresh client-profile certificate for that key. Server verification is
// skipped because the node's certificate is not made trusted here.
std::shared_ptr<net::Client> clientFor(const std::shared_ptr<const mtls::PrivateKey>& key,
                                       bool h2) {
  net::ClientConfig cfg;
  cfg.HTTP2 = h2;
  cfg.TLS.InsecureSkipVerify = true;
  cfg.Timeout = std::chrono::seconds(30);
  cfg.Proxy = net::ProxySettings{};
  if (key) {
    auto cert = mtls::GenerateProfileCertificate(*key, mtls::CertificateProfile::Client);
    EXPECT_TRUE(cert.has_value());
    cfg.TLS.Certificate = *cert;
  }
  auto c = net::Client::New(cfg);
  EXPECT_TRUE(c.has_value());
  return *c;
}

class HTTP2Node : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own node, data directory and secrets, so enclaves made in one test are
    // not seen by another.
    node = std::make_unique<Node>(secrets, tmp.Path());
    ASSERT_OK(node->Start());
    // The administrator's certificate and key as files, for the command-line tools.
    auto cert = mtls::GenerateProfileCertificate(*secrets.Admin, mtls::CertificateProfile::Client);
    ASSERT_TRUE(cert.has_value());
    certFile = tmp.Path() + "/admin.crt";
    keyFile = tmp.Path() + "/admin.key";
    std::ofstream(certFile) << cert->CertificatePEM;
    std::ofstream(keyFile) << std::string_view(cert->KeyPEM.View());
  }
  std::string url(std::string_view path) { return "https://" + node->Addr() + std::string(path); }

  TempDir tmp;
  ClusterSecrets secrets = ClusterSecrets::Generate();
  std::unique_ptr<Node> node;
  std::string certFile, keyFile;
};

TEST_F(HTTP2Node, RouteTableBehavesAlikeOverBothProtocols) {
  for (bool h2 : {true, false}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    auto admin = clientFor(secrets.Admin, h2);
    auto anonymous = clientFor(nullptr, h2);
    std::vector<uint8_t> create;
    pb::CreateEnclaveRequest ce;
    // Both passes run against the same node, so each pass creates an enclave under its own name; a
    // repeated name would not get the 200 the create case expects.
    ce.set_name(h2 ? "over-h2" : "over-h1");
    ASSERT_OK(cmds::EncodePB(create, cmds::EnclaveCreate, &ce));
    const std::string createBody(create.begin(), create.end());
    struct Case {
      std::string what;
      net::Client& c;
      std::string method, path, body;
      int status;
    };
    // The request that starts profiling comes before the DELETE that fetches the archive, whose
    // body is checked to be non-empty below. The oversized body of 1,000,001 bytes must draw 413.
    const std::vector<Case> cases = {
        {"version", *anonymous, "GET", "/version", "", 200},
        {"wrong method", *anonymous, "POST", "/version", "", 405},
        {"liveness", *anonymous, "GET", "/v1/health/live", "", 200},
        {"readiness", *anonymous, "GET", "/v1/health/ready", "", 200},
        {"metrics", *admin, "GET", "/v1/health/metrics", "", 200},
        {"metrics without rights", *anonymous, "GET", "/v1/health/metrics", "", 403},
        {"KMS without certificate", *anonymous, "POST", "/v1/kms", createBody, 400},
        {"KMS body past the limit", *admin, "POST", "/v1/kms", std::string(1000001, 'x'), 413},
        {"KMS enclave create", *admin, "POST", "/v1/kms", createBody, 200},
        {"unknown path", *admin, "GET", "/v1/nothing", "", 404},
        {"node status", *admin, "GET", "/v1/rpc/status", "", 200},
        {"start profiling", *admin, "POST", "/v1/debug/pprof?cpu=false", "", 200},
        {"profiling archive", *admin, "DELETE", "/v1/debug/pprof", "", 200},
    };
    for (const auto& tc : cases) {
      auto r = Do(tc.c, tc.method, url(tc.path), tc.body,
                  {{"Content-Type", "application/octet-stream"}});
      ASSERT_TRUE(r) << tc.what << ": " << r.error();
      EXPECT_EQ(r->Status, tc.status) << tc.what << ": " << r->Body;
      if (tc.what == "profiling archive") {
        EXPECT_FALSE(r->Body.empty());
      }
    }

    // A backup streamed out, then restored by streaming it back in.
    auto backup = Do(*admin, "GET", url("/v1/db"), {}, {{"Accept", "application/octet-stream"}});
    ASSERT_TRUE(backup) << backup.error();
    ASSERT_EQ(backup->Status, 200) << backup->Body;
    ASSERT_GT(backup->Body.size(), 4096u);
    // The exact bytes just received go back as the body, so a 200 shows the backup survives the
    // round trip over the current protocol.
    auto restore = Do(*admin, "PUT", url("/v1/db"), backup->Body,
                      {{"Content-Type", "application/octet-stream"}});
    ASSERT_TRUE(restore) << restore.error();
    EXPECT_EQ(restore->Status, 200) << restore->Body;

    // A log stream: the answer starts at once and stays open until the client leaves.
    net::ClientRequest req;
    req.URL = url("/v1/debug/log");
    req.Header.Set("Accept", "application/x-ndjson");
    auto ctx = Context::WithCancel(Context::Background());
    // The status is checked while the body is still open, before the context is cancelled.
    auto stream = admin->Do(ctx, req);
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ(stream->Status, 200);
    ctx.Cancel();
    (void)stream->Close();  // cancelled on purpose: closing reports the cancellation
    // The node is still fine after the restore and the abandoned stream.
    EXPECT_TRUE(Eventually([&] {
      auto r = Do(*anonymous, "GET", url("/v1/health/ready"));
      return r && r->Status == 200;
    }));
  }
}

TEST_F(HTTP2Node, StandardToolsNegotiateH2OnBothConfigurations) {
  if (!haveTool("curl") || !haveTool("openssl")) GTEST_SKIP() << "curl or openssl missing";
  int st = 0;
  // -k skips certificate checks and -w prints only the negotiated HTTP version, so the output is
  // exactly 2 when h2 was agreed.
  EXPECT_EQ(run("curl -sk --http2 -o /dev/null -w '%{http_version}' " + url("/version"), st), "2");
  EXPECT_EQ(st, 0);
  EXPECT_EQ(run("curl -sk --http1.1 -o /dev/null -w '%{http_version}' " + url("/version"), st),
            "1.1");
  std::string out =
      run("openssl s_client -alpn h2 -connect " + node->Addr() + " </dev/null 2>/dev/null", st);
  EXPECT_NE(out.find("ALPN protocol: h2"), std::string::npos) << out;
  // The inter-node configuration (chosen by the cluster key's identity as server name) needs a
  // client certificate and offers h2 as well.
  const std::string id = secrets.Admin->Identity().String();
  out = run("openssl s_client -alpn h2 -connect " + node->Addr() + " -servername " + id +
                " -cert " + certFile + " -key " + keyFile + " </dev/null 2>/dev/null",
            st);
  EXPECT_NE(out.find("ALPN protocol: h2"), std::string::npos) << out;
  EXPECT_NE(out.find("CN = " + id), std::string::npos) << "the cluster certificate answers";
}

TEST_F(HTTP2Node, NghttpWithClientCertificateRunsKeyEncrypt) {
  if (!haveTool("nghttp")) GTEST_SKIP() << "nghttp missing";
  // The enclave and key are set up through the library client; only the encrypt request itself
  // goes through nghttp.
  auto admin = clientFor(secrets.Admin, true);
  std::vector<uint8_t> f;
  pb::CreateEnclaveRequest ce;
  ce.set_name("tools");
  ASSERT_OK(cmds::EncodePB(f, cmds::EnclaveCreate, &ce));
  auto r = PostKMS(*admin, node->Addr(), "", f);
  ASSERT_TRUE(r && r->Status == 200);
  f.clear();
  pb::CreateKeyRequest ck;
  ck.set_name("k");
  ASSERT_OK(cmds::EncodePB(f, cmds::KeyCreate, &ck));
  r = PostKMS(*admin, node->Addr(), "tools", f);
  ASSERT_TRUE(r && r->Status == 200);

  f.clear();
  pb::EncryptRequest enc;
  enc.set_name("k");
  enc.set_plaintext("over h2");
  ASSERT_OK(cmds::EncodePB(f, cmds::KeyEncrypt, &enc));
  const std::string bodyFile = tmp.Path() + "/encrypt.bin";
  // Binary mode keeps the frame's bytes unchanged; nghttp sends this file as the request body.
  std::ofstream(bodyFile, std::ios::binary)
      .write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
  int st = 0;
  std::string out = run("nghttp --cert=" + certFile + " --key=" + keyFile + " -d " + bodyFile +
                            " -H 'content-type: application/octet-stream'"
                            " -H 'accept: application/octet-stream' " +
                            url("/v1/kms/tools"),
                        st);
  // nghttp prints the response body on stdout, so on exit status 0 out is the raw answer frame.
  ASSERT_EQ(st, 0) << out;
  pb::EncryptResponse got;
  std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(out.data()), out.size());
  auto rest = cmds::DecodePB(body, cmds::KeyEncrypt, &got);
  ASSERT_TRUE(rest) << rest.error() << ": " << out;
  // An empty remainder shows the answer held exactly one frame.
  EXPECT_TRUE(rest->empty());
  EXPECT_EQ(got.ciphertext().size(), std::string("over h2").size() + 44);
}

TEST(HTTP2Cluster, ThreeNodesReplicateOverH2) {
  TestCluster cluster;
  ASSERT_OK(cluster.Start(3));
  // A cluster that never settles fails here, before any write is sent.
  auto commit = cluster.Settle();
  ASSERT_TRUE(commit) << commit.error();
  // A write sent to each node in turn: followers forward it to the leader, which replicates it
  // to everyone, all over the nodes' HTTP/2 connections.
  for (size_t i = 0; i < 3; ++i) {
    pb::CreateEnclaveRequest ce;
    ce.set_name("e" + std::to_string(i));
    auto r = cluster.Send(cluster[i].Addr(), "", cmds::EnclaveCreate, &ce);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->Status, 200) << r->Body;
  }
  // Checked once per node without waiting, so each enclave must already be visible on all three
  // nodes once the three writes have returned 200.
  for (size_t i = 0; i < 3; ++i) {
    auto e = cluster.Enclaves(cluster[i].Addr());
    ASSERT_TRUE(e) << e.error();
    EXPECT_TRUE(e->contains("e0") && e->contains("e1") && e->contains("e2"));
  }
}

}  // namespace
}  // namespace kyrix::testing
