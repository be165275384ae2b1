// The node's routes served over real HTTPS while the node state's write lock is held: routes
// that do not need the lock keep answering, and a request that needs it waits and then completes.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "kms_testing.h"
#include "net/client.h"
#include "net/server.h"
#include "net/tls.h"
#include "server/routes.h"
#include "support/status.h"

namespace kyrix::server {
namespace {

using namespace std::chrono_literals;

class LockedNode : public testing::KMSTest {
 protected:
  void SetUp() override {
    testing::KMSTest::SetUp();
    auto cert = mtls::GenerateProfileCertificate(*s_->apiKey, mtls::CertificateProfile::Node);
    ASSERT_TRUE(cert);
    s_->apiKeyCert = *cert;
    net::ServerTLSConfig tls;
    tls.Certificate = *cert;
    auto ctx = net::NewServerTLS(tls);
    ASSERT_TRUE(ctx);
    net::ServerConfig cfg;
    cfg.Address = "127.0.0.1:0";
    cfg.Handler = NewRouter(*s_);
    cfg.TLS = *ctx;
    auto srv = net::Server::Listen(std::move(cfg));
    ASSERT_TRUE(srv) << srv.error();
    srv_ = std::move(*srv);
    ASSERT_OK(srv_->Start());

    net::ClientConfig ccfg;
    ccfg.Proxy = net::ProxySettings{};
    ccfg.TLS.InsecureSkipVerify = true;
    ccfg.TLS.Certificate = *cert;  // the cluster key: admitted to every route
    ccfg.Timeout = 60s;
    client_ = *net::Client::New(ccfg);
  }

  void TearDown() override {
    EXPECT_OK(srv_->Close());
    srv_.reset();
    testing::KMSTest::TearDown();
  }

  int get(const std::string& path) {
    net::ClientRequest req;
    req.URL = "https://" + srv_->Addr() + path;
    auto resp = client_->Do(Context::Background(), req);
    if (!resp) return -1;
    int status = resp->Status;
    // Only the status is asked for; the body is read so the connection can be reused.
    (void)resp->ReadAll(1 << 20);
    (void)resp->Close();
    return status;
  }

  std::unique_ptr<net::Server> srv_;
  std::shared_ptr<net::Client> client_;
};

TEST_F(LockedNode, RoutesWithoutTheLockKeepServing) {
  std::unique_lock lock(node_->State);
  // The status route needs the read lock: it must wait, not fail.
  auto status = std::async(std::launch::async, [&] { return get("/v1/rpc/status"); });
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(get("/version"), 200);
    EXPECT_EQ(get("/v1/health/live"), 200);
  }
  EXPECT_EQ(status.wait_for(0s), std::future_status::timeout);
  lock.unlock();
  EXPECT_EQ(status.get(), 200);
}

}  // namespace
}  // namespace kyrix::server
