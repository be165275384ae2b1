// The KMS endpoint of a real server over mutual TLS, driven with raw command frames.
#include <gtest/gtest.h>

#include "cmds/encoding.h"
#include "request.pb.h"
#include "response.pb.h"
#include "support/node.h"
#include "support/status.h"

namespace kyrix::testing {
namespace {

namespace pb = quexa::kms;

// Appends one encoded frame to out, so successive calls build a batch. This is why each test
// clears f before starting its next request.
template <class M>
void frame(std::vector<uint8_t>& out, cmds::Command cmd, const M& msg) {
  ASSERT_OK(cmds::EncodePB(out, cmd, &msg));
}

class KMSEndpoint : public ::testing::Test {
 protected:
  // A fresh node and data directory per test. admin uses the secrets' Admin key, the caller these
  // tests expect to be allowed.
  void SetUp() override {
    node = std::make_unique<Node>(secrets, tmp.Path());
    ASSERT_OK(node->Start());
    admin = NewClient(secrets.Admin);
  }

  // An empty enclave sends the frames with no enclave, as cluster-level commands such as
  // EnclaveCreate and ClusterStatus require.
  Result<HTTPResult> post(const std::string& enclave, const std::vector<uint8_t>& frames) {
    return PostKMS(*admin, node->Addr(), enclave, frames);
  }

  TempDir tmp;
  ClusterSecrets secrets = ClusterSecrets::Generate();
  std::unique_ptr<Node> node;
  std::shared_ptr<net::Client> admin;
};

TEST_F(KMSEndpoint, EnclaveKeyEncryptDecryptRoundTrip) {
  std::vector<uint8_t> f;
  pb::CreateEnclaveRequest ce;
  ce.set_name("tenant-1");
  frame(f, cmds::EnclaveCreate, ce);
  // Posted with the empty enclave because enclave creation is a cluster-level command; the key
  // below is then created inside tenant-1.
  auto r = post("", f);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->Status, 200) << r->Body;
  EXPECT_TRUE(r->Body.empty());  // writes send no frame

  f.clear();
  pb::CreateKeyRequest ck;
  ck.set_name("app-key");
  frame(f, cmds::KeyCreate, ck);
  r = post("tenant-1", f);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Status, 200) << r->Body;

  // A batch of reads: status, then an encryption; one frame each, in order.
  f.clear();
  pb::KeyStatusRequest ks;
  ks.set_name("app-key");
  frame(f, cmds::KeyStatus, ks);
  pb::EncryptRequest enc;
  enc.set_name("app-key");
  enc.set_plaintext("attack at dawn");
  enc.set_associateddata("ctx");
  frame(f, cmds::KeyEncrypt, enc);
  r = post("tenant-1", f);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(r->Body.data()), r->Body.size());
  pb::KeyStatusResponse status;
  // DecodePB consumes one frame and returns the bytes after it, so the second decode starts where
  // the first ended.
  auto rest = cmds::DecodePB(body, cmds::KeyStatus, &status);
  ASSERT_TRUE(rest) << rest.error();
  EXPECT_EQ(status.name(), "app-key");
  EXPECT_EQ(status.version(), 1u);
  EXPECT_EQ(status.type(), "AES256");
  pb::EncryptResponse encrypted;
  rest = cmds::DecodePB(*rest, cmds::KeyEncrypt, &encrypted);
  ASSERT_TRUE(rest) << rest.error();
  // Nothing is left after the second frame: the batch of two requests was answered with exactly
  // two frames.
  EXPECT_TRUE(rest->empty());
  // 14 bytes of plaintext give a 58-byte ciphertext; data keys below are expected to carry the
  // same 44-byte overhead.
  EXPECT_EQ(encrypted.ciphertext().size(), std::string("attack at dawn").size() + 44);

  f.clear();
  pb::DecryptRequest dec;
  dec.set_name("app-key");
  dec.set_ciphertext(encrypted.ciphertext());
  dec.set_associateddata("ctx");
  frame(f, cmds::KeyDecrypt, dec);
  r = post("tenant-1", f);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  body = {reinterpret_cast<const uint8_t*>(r->Body.data()), r->Body.size()};
  pb::DecryptResponse plain;
  ASSERT_TRUE(cmds::DecodePB(body, cmds::KeyDecrypt, &plain));
  EXPECT_EQ(plain.plaintext(), "attack at dawn");

  // Other associated data: the uniform 400.
  f.clear();
  // Only the associated data differs from the successful decrypt above, so the 400 comes from the
  // authentication check alone.
  dec.set_associateddata("other");
  frame(f, cmds::KeyDecrypt, dec);
  r = post("tenant-1", f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 400);
  EXPECT_NE(r->Body.find("ciphertext is not authentic"), std::string::npos) << r->Body;
}

TEST_F(KMSEndpoint, DataKeysAndJSONErrors) {
  std::vector<uint8_t> f;
  pb::CreateEnclaveRequest ce;
  ce.set_name("e");
  frame(f, cmds::EnclaveCreate, ce);
  // Status is read through the result directly, so these setup steps assume a response arrived.
  ASSERT_EQ(post("", f)->Status, 200);
  f.clear();
  pb::CreateKeyRequest ck;
  ck.set_name("dk");
  frame(f, cmds::KeyCreate, ck);
  ASSERT_EQ(post("e", f)->Status, 200);

  f.clear();
  pb::GenerateKeyRequest gen;
  gen.set_name("dk");
  gen.set_associateddata("bucket/object");
  frame(f, cmds::KeyGenerate, gen);
  auto r = post("e", f);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(r->Body.data()), r->Body.size());
  pb::GenerateKeyResponse dk;
  ASSERT_TRUE(cmds::DecodePB(body, cmds::KeyGenerate, &dk));
  EXPECT_EQ(dk.ciphertext().size(), dk.plaintext().size() + 44);

  // The data key's ciphertext opens only with the associated data it was generated with. Any other
  // value gets the same 400 and message as the plain decrypt with wrong associated data.
  for (std::string ad : {"bucket/object", "bucket/other"}) {
    f.clear();
    pb::DecryptRequest dec;
    dec.set_name("dk");
    dec.set_ciphertext(dk.ciphertext());
    dec.set_associateddata(ad);
    frame(f, cmds::KeyDecrypt, dec);
    r = post("e", f);
    ASSERT_TRUE(r);
    if (ad == "bucket/object") {
      ASSERT_EQ(r->Status, 200) << r->Body;
      body = {reinterpret_cast<const uint8_t*>(r->Body.data()), r->Body.size()};
      pb::DecryptResponse plain;
      ASSERT_TRUE(cmds::DecodePB(body, cmds::KeyDecrypt, &plain));
      EXPECT_EQ(plain.plaintext(), dk.plaintext());
    } else {
      EXPECT_EQ(r->Status, 400);
      EXPECT_NE(r->Body.find("ciphertext is not authentic"), std::string::npos) << r->Body;
    }
  }

  // A client that asks for JSON gets its error as a JSON ErrResponse.
  f.clear();
  pb::KeyStatusRequest ks;
  ks.set_name("missing");
  frame(f, cmds::KeyStatus, ks);
  // Sent through Do rather than post so Accept can ask for JSON. The missing key must come back as
  // a 404 with this exact JSON body.
  auto j = Do(*admin, "POST", "https://" + node->Addr() + "/v1/kms/e",
              {reinterpret_cast<const char*>(f.data()), f.size()},
              {{"Content-Type", "application/json"}, {"Accept", "application/json"}});
  ASSERT_TRUE(j);
  EXPECT_EQ(j->Status, 404);
  EXPECT_EQ(j->Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(j->Body, R"({"Message":"key does not exist"})");
}

TEST_F(KMSEndpoint, BatchRulesAndAccess) {
  struct Case {
    std::string name;
    std::string enclave;
    std::vector<uint8_t> frames;
    int status;
    std::string message;
  };
  // Enclave e is never created in this test, so each expected 400 and its message must arise
  // whether or not the named enclave exists.
  std::vector<Case> cases;
  {
    std::vector<uint8_t> f;
    frame(f, cmds::ClusterStatus, pb::ClusterStatusRequest());
    cases.push_back(
        {"cluster command with enclave", "e", f, 400, "enclave specified for cluster command"});
  }
  {
    std::vector<uint8_t> f;
    pb::KeyStatusRequest ks;
    ks.set_name("a");
    frame(f, cmds::KeyStatus, ks);
    cases.push_back({"enclave command without enclave", "", f, 400, "no enclave provided"});
  }
  {
    // A single zero byte, too short to be a frame.
    std::vector<uint8_t> f = {0};
    cases.push_back({"one byte", "e", f, 400, "invalid response body: command is malformed"});
  }
  {
    std::vector<uint8_t> f;
    // KeyListVersions encodes fine but the endpoint does not serve it; the message quotes its
    // numeric code.
    frame(f, cmds::KeyListVersions, pb::ListRequest());
    cases.push_back({"unserved code", "e", f, 400, "command '209' not supported"});
  }
  for (const auto& c : cases) {
    auto r = post(c.enclave, c.frames);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->Status, c.status) << c.name << ": " << r->Body;
    EXPECT_NE(r->Body.find(c.message), std::string::npos) << c.name << ": " << r->Body;
  }

  // A stranger is refused everything with the same 403, also for enclaves that do not exist.
  auto stranger = NewClient(
      std::make_shared<mtls::ECDSAPrivateKey>(*mtls::GenerateKeyECDSA(mtls::Curve::P256)));
  std::vector<uint8_t> f;
  pb::KeyStatusRequest ks;
  ks.set_name("a");
  frame(f, cmds::KeyStatus, ks);
  // The stranger's key is freshly generated and known to no enclave. The enclave nowhere does not
  // exist either, yet the answer is 403, not 404, so a refusal does not show which enclaves exist.
  auto r = PostKMS(*stranger, node->Addr(), "nowhere", f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 403);
  EXPECT_NE(r->Body.find("access denied: insufficient permissions"), std::string::npos);

  f.clear();
  frame(f, cmds::ClusterStatus, pb::ClusterStatusRequest());
  // The same refusal holds for a cluster-level command sent with no enclave.
  r = PostKMS(*stranger, node->Addr(), "", f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 403);

  // The administrator gets the cluster status of its one node.
  r = post("", f);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(r->Body.data()), r->Body.size());
  pb::ClusterStatusResponse cs;
  ASSERT_TRUE(cmds::DecodePB(body, cmds::ClusterStatus, &cs));
  // The single-node cluster reports one node up, and that node is the leader.
  ASSERT_EQ(cs.nodesup_size(), 1);
  EXPECT_EQ(cs.nodesup().at(0).role(), "Leader");
}

}  // namespace
}  // namespace kyrix::testing
