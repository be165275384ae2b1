// Hostile callers against a real server: the TLS surface, routes without a certificate, an
// enclave user probing for other enclaves, cluster commands and keys outside its policy, and
// secrets that must never reach a log line or an error reply.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <regex>
#include <set>
#include <thread>

#include "base/base64.h"
#include "cmds/encoding.h"
#include "mtls/private_key.h"
#include "request.pb.h"
#include "response.pb.h"
#include "support/cluster.h"
#include "support/node.h"
#include "support/status.h"

namespace kyrix::testing {
namespace {

namespace pb = quexa::kms;

std::vector<uint8_t> frames(
    std::initializer_list<std::pair<cmds::Command, const google::protobuf::MessageLite*>> list) {
  std::vector<uint8_t> out;
  for (const auto& [cmd, msg] : list) EXPECT_OK(cmds::EncodePB(out, cmd, msg));
  return out;
}

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Output of a shell command (stdout and stderr).
std::string runShell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

class Security : public ::testing::Test {
 protected:
  void SetUp() override {
    node = std::make_unique<Node>(secrets, tmp.Path());
    ASSERT_OK(node->Start());
    admin = NewClient(secrets.Admin);
  }

  Result<HTTPResult> post(net::Client& c, const std::string& enclave,
                          const std::vector<uint8_t>& f) {
    return PostKMS(c, node->Addr(), enclave, f);
  }

  void mustPost(const std::string& enclave, const std::vector<uint8_t>& f) {
    auto r = post(*admin, enclave, f);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->Status, 200) << r->Body;
  }

  // Enclaves "a" and "b", each with keys "k" and "secret"; in "a" a User whose policy allows
  // encrypting and decrypting with "k" only. Returns the User's client.
  std::shared_ptr<net::Client> setUpUser() {
    for (const char* e : {"a", "b"}) {
      pb::CreateEnclaveRequest ce;
      ce.set_name(e);
      mustPost("", frames({{cmds::EnclaveCreate, &ce}}));
      for (const char* k : {"k", "secret"}) {
        pb::CreateKeyRequest ck;
        ck.set_name(k);
        mustPost(e, frames({{cmds::KeyCreate, &ck}}));
      }
    }
    pb::CreatePolicyRequest policy;
    policy.set_name("only-k");
    (*(*policy.mutable_allow())["KEY:ENCRYPT"].mutable_rules())["k"];
    (*(*policy.mutable_allow())["KEY:DECRYPT"].mutable_rules())["k"];
    mustPost("a", frames({{cmds::PolicyCreate, &policy}}));

    auto key = mtls::GenerateKeyECDSA(mtls::Curve::P256);
    EXPECT_TRUE(key);
    auto userKey = std::make_shared<mtls::ECDSAPrivateKey>(std::move(*key));
    pb::CreateIdentityRequest ci;
    ci.set_identity(userKey->Identity().String());
    ci.set_privilege("User");
    mustPost("a", frames({{cmds::IdentityCreate, &ci}}));
    pb::AssignPolicyRequest ap;
    ap.set_identity(userKey->Identity().String());
    ap.set_policy("only-k");
    mustPost("a", frames({{cmds::PolicyAssign, &ap}}));
    userIdentity = userKey->Identity().String();
    return NewClient(userKey);
  }

  TempDir tmp;
  ClusterSecrets secrets = ClusterSecrets::Generate();
  std::unique_ptr<Node> node;
  std::shared_ptr<net::Client> admin;
  std::string userIdentity;
};

// sslscan's view of the node with the given extra options: only TLS 1.2 and 1.3, only our suites
// and only the NIST curves.
// sslscan sees TLS 1.2 suites only when it can complete a handshake, which a configuration that
// requires a client certificate does not allow it: then only the TLS 1.3 suites are listed.
void expectScan(const std::string& addr, const std::string& options, bool tls12Visible = true) {
  const std::string out =
      runShell("/usr/bin/sslscan --no-colour --no-heartbleed " + options + " " + addr);
  ASSERT_NE(out.find("SSL/TLS Protocols"), std::string::npos) << out;
  for (const char* line : {"SSLv2     disabled", "SSLv3     disabled", "TLSv1.0   disabled",
                           "TLSv1.1   disabled", "TLSv1.2   enabled", "TLSv1.3   enabled"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  // Every accepted suite is one of ours (the node's certificate is ECDSA, so the RSA key
  // exchange suites cannot be negotiated), and every key exchange group a NIST curve.
  const std::set<std::string> configured = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                            "ECDHE-ECDSA-AES128-GCM-SHA256",
                                            "ECDHE-ECDSA-AES256-GCM-SHA384"};
  std::set<std::string> accepted;
  std::regex suite(R"((?:Preferred|Accepted)\s+TLSv1\.[23]\s+\d+ bits\s+(\S+))");
  for (std::sregex_iterator it(out.begin(), out.end(), suite), end; it != end; ++it) {
    accepted.insert((*it)[1]);
  }
  if (tls12Visible) {
    EXPECT_EQ(accepted, configured) << out;
  } else {
    EXPECT_EQ(accepted, (std::set<std::string>{"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384"}))
        << out;
  }
  std::regex group(R"(\n(TLSv1\.[23])\s+\d+ bits\s+(\S+)(?=[ \n]))");
  std::set<std::string> groups;
  for (std::sregex_iterator it(out.begin(), out.end(), group), end; it != end; ++it) {
    groups.insert((*it)[2]);
  }
  EXPECT_EQ(groups, (std::set<std::string>{"secp256r1", "secp384r1", "secp521r1"})) << out;
}

TEST_F(Security, TLSScanShowsOnlyModernProtocolsAndTheConfiguredSuites) {
  if (::access("/usr/bin/sslscan", X_OK) != 0) GTEST_SKIP() << "sslscan is not installed";
  expectScan(node->Addr(), "");
}

// A configuration file that holds the cluster key and that anyone may read is named at start.
TEST_F(Security, WorldReadableClusterKeyIsReported) {
  Node other(secrets, tmp.Path());
  ASSERT_EQ(::chmod(other.ConfigFile().c_str(), 0644), 0);
  ASSERT_OK(other.Start());
  EXPECT_TRUE(Eventually([&] {
    return other.Stderr().find("configuration file '" + other.ConfigFile() +
                               "' holds the cluster private key (tls.key) and is readable by "
                               "other users") != std::string::npos;
  })) << other.Stderr();
  EXPECT_EQ(node->Stderr().find("readable by other users"), std::string::npos) << node->Stderr();
}

// The configuration that nodes present to each other (chosen by the cluster key's identity as
// server name) is no weaker than the client-facing one.
TEST_F(Security, InterNodeTLSOffersTheClientFacingSuites) {
  const std::string sni = secrets.Admin->Identity().String();
  // A TLS 1.2 handshake with a CBC suite fails; the same handshake with an AES-GCM suite works.
  for (const auto& [cipher, ok] :
       {std::pair{"ECDHE-ECDSA-AES128-SHA", false}, std::pair{"ECDHE-ECDSA-AES256-SHA384", false},
        std::pair{"ECDHE-ECDSA-AES128-GCM-SHA256", true}}) {
    SCOPED_TRACE(cipher);
    const std::string out =
        runShell("echo | openssl s_client -connect " + node->Addr() + " -tls1_2 -cipher " + cipher +
                 " -servername " + sni + " -cert " + node->CertFile() + " -key " +
                 node->CertFile().substr(0, node->CertFile().rfind('/')) + "/private.key");
    EXPECT_EQ(out.find("Cipher is " + std::string(cipher)) != std::string::npos, ok) << out;
  }
  if (::access("/usr/bin/sslscan", X_OK) != 0) GTEST_SKIP() << "sslscan is not installed";
  expectScan(node->Addr(), "--sni-name=" + sni, false);
}

TEST_F(Security, NoCertificateNoEntry) {
  auto anonymous = NewClient(nullptr);
  const std::string base = "https://" + node->Addr();
  struct Case {
    const char* method;
    const char* path;
  };
  // Every route that needs a caller, and spellings of them a lax router might map elsewhere.
  const Case cases[] = {
      {"POST", "/v1/kms"},
      {"POST", "/v1/kms/a"},
      {"POST", "/v1/kms/"},
      {"POST", "/v1/kms/%61"},
      {"POST", "/v1/kms//a"},
      {"POST", "/v1/kms/a/../b"},
      {"GET", "/v1/debug/log"},
      {"POST", "/v1/debug/log"},
      {"GET", "/v1/debug/pprof"},
      {"POST", "/v1/debug/pprof"},
      {"GET", "/v1/db"},
      {"PUT", "/v1/db"},
      {"POST", "/v1/rpc/forward"},
      {"POST", "/v1/rpc/vote"},
      {"POST", "/v1/rpc/replicate"},
      {"GET", "/v1/rpc/status"},
      {"GET", "/v1/health/metrics"},
      {"GET", "/v1/%64b"},
      {"GET", "/v1/rpc/status?x=1"},
      {"GET", "/V1/DB"},
  };
  ClusterSecrets other = ClusterSecrets::Generate();
  auto stranger = NewClient(other.Admin);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    for (auto* who : {anonymous.get(), stranger.get()}) {
      auto r = Do(*who, c.method, base + c.path);
      if (!r) continue;  // the connection was refused outright: also no entry
      EXPECT_TRUE(r->Status == 400 || r->Status == 403 || r->Status == 404 || r->Status == 405 ||
                  r->Status == 413)
          << r->Status << " " << r->Body;
    }
  }
}

TEST_F(Security, EnclaveUserStaysInsideItsEnclaveAndPolicy) {
  auto user = setUpUser();
  ASSERT_TRUE(user);
  pb::EncryptRequest encK;
  encK.set_name("k");
  encK.set_plaintext("hello");
  // The one thing the user may do works.
  auto ok = post(*user, "a", frames({{cmds::KeyEncrypt, &encK}}));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->Status, 200) << ok->Body;

  auto named = [](std::string name) {
    auto m = std::make_shared<pb::EncryptRequest>();
    m->set_name(std::move(name));
    m->set_plaintext("hello");
    return m;
  };
  pb::ClusterStatusRequest cluster;
  pb::CreateKeyRequest create;
  create.set_name("k");
  create.set_addversion(true);
  pb::ListRequest list;
  pb::CreatePolicyRequest grant;
  grant.set_name("only-k");
  (*(*grant.mutable_allow())["KEY:ENCRYPT"].mutable_rules())["*"];
  pb::AssignPolicyRequest assign;
  assign.set_policy("only-k");
  pb::CreateIdentityRequest escalate;
  escalate.set_identity(ClusterSecrets::Generate().Admin->Identity().String());
  escalate.set_privilege("Admin");

  struct Case {
    std::string what;
    std::string enclave;
    std::vector<uint8_t> frames;
  };
  auto secret = named("secret");
  std::vector<Case> cases = {
      {"other enclave", "b", frames({{cmds::KeyEncrypt, &encK}})},
      {"other enclave, upper case", "B", frames({{cmds::KeyEncrypt, &encK}})},
      {"other enclave, escaped", "%62", frames({{cmds::KeyEncrypt, &encK}})},
      {"other enclave, dot segments", "a/../b", frames({{cmds::KeyEncrypt, &encK}})},
      {"other enclave, trailing slash", "b/", frames({{cmds::KeyEncrypt, &encK}})},
      {"enclave with NUL", std::string("a\0b", 3), frames({{cmds::KeyEncrypt, &encK}})},
      {"cluster command, no enclave", "", frames({{cmds::ClusterStatus, &cluster}})},
      {"cluster command in own enclave", "a", frames({{cmds::ClusterStatus, &cluster}})},
      {"key outside the policy", "a", frames({{cmds::KeyEncrypt, secret.get()}})},
      {"key name upper case", "a", frames({{cmds::KeyEncrypt, named("K").get()}})},
      {"key name with NUL", "a", frames({{cmds::KeyEncrypt, named(std::string("k\0x", 3)).get()}})},
      {"key name with suffix", "a", frames({{cmds::KeyEncrypt, named("k2").get()}})},
      {"allowed frame then a denied one", "a",
       frames({{cmds::KeyEncrypt, &encK}, {cmds::KeyEncrypt, secret.get()}})},
      {"duplicate allowed frames then a denied one", "a",
       frames({{cmds::KeyEncrypt, &encK}, {cmds::KeyEncrypt, &encK}, {cmds::KeyCreate, &create}})},
      {"allowed frame then a cluster command", "a",
       frames({{cmds::KeyEncrypt, &encK}, {cmds::ClusterStatus, &cluster}})},
      {"command not in the policy", "a", frames({{cmds::KeyCreate, &create}})},
      {"listing keys", "a", frames({{cmds::KeyList, &list}})},
      {"rewriting its own policy", "a", frames({{cmds::PolicyCreate, &grant}})},
      {"creating an administrator", "a", frames({{cmds::IdentityCreate, &escalate}})},
  };
  const std::regex allowedStatus("^(400|403|404)$");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = post(*user, c.enclave, c.frames);
    if (!r) continue;  // refused at the transport: no entry either
    EXPECT_TRUE(std::regex_match(std::to_string(r->Status), allowedStatus))
        << r->Status << " " << r->Body;
  }

  // Nothing the user tried changed anything: key "k" in "a" still has one version, "only-k"
  // still allows only "k", and no identity was added.
  pb::KeyStatusRequest ks;
  ks.set_name("k");
  auto st = post(*admin, "a", frames({{cmds::KeyStatus, &ks}}));
  ASSERT_TRUE(st);
  ASSERT_EQ(st->Status, 200) << st->Body;
  pb::KeyStatusResponse kst;
  ASSERT_TRUE(cmds::DecodePB(bytes(st->Body), cmds::KeyStatus, &kst));
  EXPECT_EQ(kst.version(), 1u);
  pb::PolicyRequest pr;
  pr.set_name("only-k");
  auto pol = post(*admin, "a", frames({{cmds::PolicyGet, &pr}}));
  ASSERT_TRUE(pol);
  ASSERT_EQ(pol->Status, 200) << pol->Body;
  pb::PolicyResponse stored;
  ASSERT_TRUE(cmds::DecodePB(bytes(pol->Body), cmds::PolicyGet, &stored));
  ASSERT_EQ(stored.allow().size(), 2u);
  for (const auto& [cmd, rules] : stored.allow()) {
    ASSERT_EQ(rules.rules().size(), 1u) << cmd;
    EXPECT_TRUE(rules.rules().contains("k")) << cmd;
  }
  pb::ListRequest all;
  auto ids = post(*admin, "a", frames({{cmds::IdentityList, &all}}));
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->Status, 200) << ids->Body;
  EXPECT_EQ(ids->Body.find(escalate.identity()), std::string::npos);

  // Command names in policies are case-insensitive, and rules written under several spellings
  // of one command add up: no spelling opens a way around a deny rule.
  pb::CreatePolicyRequest mixed;
  mixed.set_name("mixed");
  (*(*mixed.mutable_allow())["KEY:ENCRYPT"].mutable_rules())["*"];
  (*(*mixed.mutable_deny())["key:encrypt"].mutable_rules())["secret"];
  (*(*mixed.mutable_deny())["Key:Encrypt"].mutable_rules())["k2"];
  mustPost("a", frames({{cmds::PolicyCreate, &mixed}}));
  pb::AssignPolicyRequest reassign;
  reassign.set_identity(userIdentity);
  reassign.set_policy("mixed");
  mustPost("a", frames({{cmds::PolicyAssign, &reassign}}));
  const std::pair<const char*, int> expect[] = {{"k", 200}, {"secret", 403}, {"k2", 403}};
  for (const auto& [name, status] : expect) {
    auto r = post(*user, "a", frames({{cmds::KeyEncrypt, named(name).get()}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, status) << name << ": " << r->Body;
  }
}

TEST_F(Security, SecretsNeverReachLogsOrReplies) {
  // Attach a DEBUG-level log stream for the whole run, beside the process's own output.
  net::ClientRequest logReq;
  logReq.Method = "GET";
  logReq.URL = "https://" + node->Addr() + "/v1/debug/log?level=DEBUG";
  logReq.Header.Set("Accept", "application/x-ndjson");
  Context logCtx = Context::WithCancel(Context::Background());
  auto logResp = admin->Do(logCtx, logReq);
  ASSERT_TRUE(logResp) << logResp.error();
  ASSERT_EQ(logResp->Status, 200);
  std::string streamed;
  std::thread reader([&] {
    std::array<uint8_t, 4096> buf;
    while (true) {
      auto n = logResp->Read(buf);
      if (!n || *n == 0) return;
      streamed.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  });

  auto user = setUpUser();
  std::vector<std::string> secretsSeen = {secrets.HSMKey, secrets.ClusterKey};
  std::string replies;
  auto record = [&](const Result<HTTPResult>& r) {
    if (r) replies += r->Body + "\n";
  };

  // Imported key material, a plaintext, data keys and an API key travel through the server.
  const std::string material = "0123456789abcdef0123456789ABCDEF";
  pb::ImportKeyRequest imp;
  imp.set_name("imported");
  imp.set_type("AES256");
  imp.set_key(material);
  record(post(*admin, "a", frames({{cmds::KeyImport, &imp}})));
  record(post(*admin, "a", frames({{cmds::KeyImport, &imp}})));  // exists: an error reply
  pb::ImportKeyRequest shortKey = imp;
  shortKey.set_name("short");
  shortKey.set_key(material.substr(0, 31));
  record(post(*admin, "a", frames({{cmds::KeyImport, &shortKey}})));

  const std::string plaintext = "PLAINTEXT-7f3e9a1c-never-logged";
  pb::EncryptRequest enc;
  enc.set_name("imported");
  enc.set_plaintext(plaintext);
  auto e = post(*admin, "a", frames({{cmds::KeyEncrypt, &enc}}));
  ASSERT_TRUE(e);
  ASSERT_EQ(e->Status, 200) << e->Body;
  pb::EncryptResponse encrypted;
  ASSERT_TRUE(cmds::DecodePB(bytes(e->Body), cmds::KeyEncrypt, &encrypted));
  // Denied and failing requests carrying the plaintext.
  enc.set_name("secret");
  record(post(*user, "a", frames({{cmds::KeyEncrypt, &enc}})));
  enc.set_name("missing");
  record(post(*admin, "a", frames({{cmds::KeyEncrypt, &enc}})));
  pb::DecryptRequest dec;
  dec.set_name("k");  // wrong key: not authentic
  dec.set_ciphertext(encrypted.ciphertext());
  record(post(*user, "a", frames({{cmds::KeyDecrypt, &dec}})));

  pb::GenerateKeyRequest gen;
  gen.set_name("imported");
  auto g = post(*admin, "a", frames({{cmds::KeyGenerate, &gen}}));
  ASSERT_TRUE(g);
  ASSERT_EQ(g->Status, 200) << g->Body;
  pb::GenerateKeyResponse dataKey;
  ASSERT_TRUE(cmds::DecodePB(bytes(g->Body), cmds::KeyGenerate, &dataKey));
  secretsSeen.push_back(dataKey.plaintext());

  // The CLI with an API key given on the command line, against a refusing server.
  auto apiKey = mtls::GenerateKeyECDSA(mtls::Curve::P256);
  ASSERT_TRUE(apiKey);
  const std::string apiKeyText = apiKey->String();
  auto cli =
      RunKyrix({"ls-key", "-k", "-e", "a", "-a", apiKeyText}, {{"QUEXA_KMS_SERVER", node->Addr()}});
  replies += cli.Stdout + cli.Stderr;
  // And a bad HSM secret shape on start-up of a second node.
  Node bad(secrets, tmp.Path());
  const std::string badHSM = secrets.HSMKey.substr(0, secrets.HSMKey.size() - 2) + "!!";
  EXPECT_TRUE(bad.Start({{"QUEXA_KMS_HSM_KEY", badHSM}}));
  replies += bad.Stdout() + bad.Stderr();
  secretsSeen.push_back(badHSM);

  secretsSeen.push_back(material);
  secretsSeen.push_back(plaintext);
  secretsSeen.push_back(apiKeyText);

  logCtx.Cancel();
  node->Stop();
  reader.join();
  const std::string everything =
      node->Stdout() + "\n" + node->Stderr() + "\n" + streamed + "\n" + replies;
  ASSERT_NE(streamed.find("\"level\""), std::string::npos) << "the log stream stayed empty";
  for (const std::string& s : secretsSeen) {
    ASSERT_FALSE(s.empty());
    // The secret itself, its hex and base64 forms, and its text after any "k2:"-style prefix.
    std::vector<std::string> forms = {s, hex(s), base64::Encode(bytes(s)),
                                      base64::Encode(bytes(s), base64::Alphabet::URL, false)};
    if (auto colon = s.rfind(':'); colon != std::string::npos && s.size() - colon > 16) {
      forms.push_back(s.substr(colon + 1));
    }
    for (const std::string& f : forms) {
      EXPECT_EQ(everything.find(f), std::string::npos)
          << "secret form '" << f << "' found in:\n"
          << everything.substr(everything.find(f) > 200 ? everything.find(f) - 200 : 0, 400);
    }
  }
}

// A follower that cannot reach its leader says so in fixed words; the leader's address and the
// transport's error go to the follower's log only.
TEST(InternalErrors, ForwardFailuresNameNoAddress) {
  TestCluster cluster;
  ASSERT_OK(cluster.Start(2));
  ASSERT_TRUE(cluster.Settle());
  size_t leader = 0;
  auto st = cluster.Status(cluster[0].Addr());
  ASSERT_TRUE(st) << st.error();
  if (st->role() != "Leader") leader = 1;
  Node& follower = cluster[1 - leader];
  const std::string leaderAddr = cluster[leader].Addr();
  cluster[leader].Kill();

  // Until its election period passes, the follower still forwards to the dead leader.
  pb::CreateEnclaveRequest ce;
  ce.set_name("while-gone");
  auto r = cluster.Send(follower.Addr(), "", cmds::EnclaveCreate, &ce);
  ASSERT_TRUE(r) << r.error();
  if (r->Status == 503) GTEST_SKIP() << "the follower gave up on its leader before the request";
  EXPECT_EQ(r->Status, 500);
  pb::ErrResponse msg;
  ASSERT_TRUE(msg.ParseFromString(r->Body)) << r->Body;
  EXPECT_EQ(msg.message(), "kms: failed to forward the change to the cluster leader");
  EXPECT_EQ(r->Body.find("127.0.0.1"), std::string::npos) << r->Body;
  EXPECT_TRUE(Eventually([&] { return follower.Stderr().find(leaderAddr) != std::string::npos; }))
      << follower.Stderr();
}

}  // namespace
}  // namespace kyrix::testing
