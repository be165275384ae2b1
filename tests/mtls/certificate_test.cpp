#include "mtls/certificate.h"
#include "support/status.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace kyrix::mtls {
namespace {

using std::chrono::system_clock;

ECDSAPrivateKey newKey(Curve c = Curve::P256) {
  auto key = GenerateKeyECDSA(c);
  EXPECT_TRUE(key.has_value());
  return key.value_or(ECDSAPrivateKey());
}

std::string commonName(X509* x) {
  X509_NAME* name = X509_get_subject_name(x);
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

std::vector<int> extKeyUsages(X509* x) {
  std::vector<int> out;
  auto* eku =
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
  if (eku == nullptr) return out;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
    out.push_back(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i)));
  }
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  return out;
}

bool extensionCritical(X509* x, int nid) {
  int idx = X509_get_ext_by_NID(x, nid, -1);
  return idx >= 0 && X509_EXTENSION_get_critical(X509_get_ext(x, idx)) == 1;
}

TEST(GenerateCertificate, Profiles) {
  struct Case {
    std::string name;
    std::optional<CertificateProfile> profile;  // none: GenerateCertificate without template
    int days;
    std::string cnPrefix;
    std::vector<int> eku;
  } cases[] = {
      {"client", std::nullopt, 90, "", {NID_client_auth}},
      {"client profile", CertificateProfile::Client, 90, "", {NID_client_auth}},
      {"node", CertificateProfile::Node, 1825, "", {NID_client_auth, NID_server_auth}},
      {"identity command",
       CertificateProfile::IdentityCommand,
       365,
       "kyrix-identity: ",
       {NID_client_auth}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ECDSAPrivateKey key = newKey();
    auto start = system_clock::now();
    auto cert = c.profile ? GenerateProfileCertificate(key, *c.profile) : GenerateCertificate(key);
    auto end = system_clock::now();
    ASSERT_TRUE(cert.has_value()) << cert.error().Message();
    ASSERT_EQ(cert->Chain.size(), 1u);
    X509* x = cert->Leaf.get();
    ASSERT_EQ(x, cert->Chain.front().get());

    EXPECT_EQ(commonName(x), c.cnPrefix + key.Identity().String());
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
    EXPECT_EQ(X509_get_version(x), X509_VERSION_3);

    int days = 0, secs = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
    EXPECT_EQ(days, c.days);
    EXPECT_EQ(secs, 0);
    time_t notBefore = 0;
    {
      struct tm tm {};
      ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(x), &tm), 1);
      notBefore = timegm(&tm);
    }
    EXPECT_GE(notBefore, system_clock::to_time_t(start) - 1);
    EXPECT_LE(notBefore, system_clock::to_time_t(end) + 1);

    EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
    EXPECT_TRUE(extensionCritical(x, NID_key_usage));
    EXPECT_EQ(extKeyUsages(x), c.eku);
    auto* bc = static_cast<BASIC_CONSTRAINTS*>(
        X509_get_ext_d2i(x, NID_basic_constraints, nullptr, nullptr));
    ASSERT_NE(bc, nullptr);
    EXPECT_EQ(bc->ca, 0);
    BASIC_CONSTRAINTS_free(bc);
    EXPECT_EQ(X509_get_ext_by_NID(x, NID_subject_alt_name, -1), -1);

    // Serial in [0, 2^128).
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
    BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
    EXPECT_FALSE(BN_is_negative(bn));
    EXPECT_LE(BN_num_bits(bn), 128);
    BN_free(bn);

    // Self-signed with the key, and carrying the key's identity.
    auto pub = key.Public();
    ASSERT_TRUE(pub.has_value());
    EXPECT_EQ(X509_verify(x, pub->get()), 1);
    auto id = CertificateIdentity(x);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, key.Identity());

    EXPECT_TRUE(cert->CertificatePEM.starts_with("-----BEGIN CERTIFICATE-----\n"));
    EXPECT_TRUE(cert->KeyPEM.View().starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_EQ(EVP_PKEY_eq(cert->Key.get(), pub->get()), 1);
  }
}

TEST(GenerateCertificate, SignatureHashFollowsCurve) {
  struct Case {
    Curve curve;
    int sigNid;
  } cases[] = {{Curve::P256, NID_ecdsa_with_SHA256},
               {Curve::P384, NID_ecdsa_with_SHA384},
               {Curve::P521, NID_ecdsa_with_SHA512}};
  for (const auto& c : cases) {
    ECDSAPrivateKey key = newKey(c.curve);
    auto cert = GenerateCertificate(key);
    ASSERT_TRUE(cert.has_value()) << cert.error().Message();
    EXPECT_EQ(X509_get_signature_nid(cert->Leaf.get()), c.sigNid);
    EXPECT_EQ(*CertificateIdentity(cert->Leaf.get()), key.Identity());
  }
}

TEST(GenerateCertificate, TemplateUsedAsGiven) {
  ECDSAPrivateKey key = newKey();
  CertificateTemplate t;
  t.SerialNumber = {0x01, 0x02, 0x03};
  t.CommonName = "localhost";
  t.NotBefore = system_clock::now();
  t.NotAfter = t.NotBefore + std::chrono::days(90);
  t.KeyUsage = KeyUsageDigitalSignature;
  t.ExtKeyUsages = {ExtKeyUsage::ServerAuth};
  // A name that would add an address if it were pasted into a configuration string.
  t.DNSNames = {"localhost", "evil,IP:10.0.0.1"};
  t.IPAddresses = {"127.0.0.1", "::1"};
  auto cert = GenerateCertificate(key, &t);
  ASSERT_TRUE(cert.has_value()) << cert.error().Message();
  X509* x = cert->Leaf.get();

  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  EXPECT_EQ(BN_get_word(bn), 0x010203u);
  BN_free(bn);
  EXPECT_EQ(commonName(x), "localhost");
  EXPECT_EQ(extKeyUsages(x), std::vector<int>{NID_server_auth});
  EXPECT_EQ(X509_check_host(x, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(x, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(x, "::1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(x, "10.0.0.1", 0), 0);
  EXPECT_FALSE(extensionCritical(x, NID_subject_alt_name));
}

TEST(GenerateCertificate, TemplateErrors) {
  ECDSAPrivateKey key = newKey();
  auto base = ProfileTemplate(CertificateProfile::Client, key.Identity());
  ASSERT_TRUE(base.has_value());
  struct Case {
    std::string name;
    std::function<void(CertificateTemplate&)> edit;
    std::string err;
  } cases[] = {
      {"no serial", [](CertificateTemplate& t) { t.SerialNumber.clear(); },
       "mtls: certificate template has no serial number"},
      {"bad IP", [](CertificateTemplate& t) { t.IPAddresses = {"300.1.1.1"}; },
       "mtls: invalid IP address '300.1.1.1'"},
      {"bad DNS name", [](CertificateTemplate& t) { t.DNSNames = {"a b"}; },
       "mtls: invalid DNS name 'a b'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CertificateTemplate t = *base;
    c.edit(t);
    auto cert = GenerateCertificate(key, &t);
    ASSERT_FALSE(cert.has_value());
    EXPECT_EQ(cert.error().Message(), c.err);
  }
}

// Nodes' self-signed certificates commonly share one subject ("localhost"). A trust pool that
// holds several of them must verify each one, not only the first with that subject.
TEST(GenerateCertificate, SelfSignedWithSameSubjectAllVerifyFromOnePool) {
  std::vector<TLSCertificate> certs;
  CertPool pool;
  for (int i = 0; i < 3; ++i) {
    ECDSAPrivateKey key = newKey();
    CertificateTemplate t;
    t.SerialNumber = {static_cast<uint8_t>(i + 1)};
    t.CommonName = "localhost";
    t.NotBefore = system_clock::now() - std::chrono::minutes(1);
    t.NotAfter = t.NotBefore + std::chrono::days(90);
    t.KeyUsage = KeyUsageDigitalSignature;
    t.ExtKeyUsages = {ExtKeyUsage::ServerAuth};
    auto cert = GenerateCertificate(key, &t);
    ASSERT_TRUE(cert.has_value()) << cert.error().Message();
    ASSERT_FALSE(pool.Add(cert->Leaf.get()));
    certs.push_back(std::move(*cert));
  }
  for (size_t i = 0; i < certs.size(); ++i) {
    SCOPED_TRACE(i);
    X509* x = certs[i].Leaf.get();
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                        X509_STORE_CTX_free);
    ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), pool.Store(), x, nullptr), 1);
    EXPECT_EQ(X509_verify_cert(ctx.get()), 1)
        << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
    // Self-signed: the authority key identifier names the certificate's own key.
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x);
    const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(x);
    EXPECT_TRUE(ski != nullptr && aki != nullptr && ASN1_OCTET_STRING_cmp(ski, aki) == 0);
  }
}

TEST(X509KeyPair, KeyMustMatchLeaf) {
  ECDSAPrivateKey a = newKey();
  ECDSAPrivateKey b = newKey();
  auto certA = GenerateCertificate(a);
  auto certB = GenerateCertificate(b);
  ASSERT_TRUE(certA && certB);
  auto pair = X509KeyPair(certA->CertificatePEM, certB->KeyPEM);
  ASSERT_FALSE(pair.has_value());
  EXPECT_EQ(pair.error().Message(), "mtls: private key does not match public key");

  auto ok = X509KeyPair(certA->CertificatePEM, certA->KeyPEM);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(*CertificateIdentity(ok->Leaf.get()), a.Identity());

  EXPECT_FALSE(X509KeyPair("", certA->KeyPEM).has_value());
  EXPECT_FALSE(X509KeyPair(certA->CertificatePEM, SecretText(certA->CertificatePEM)).has_value());
}

// Two ends of a TLS connection over a socket pair, handshake done.
struct Connection {
  std::unique_ptr<SSL, decltype(&SSL_free)> server{nullptr, SSL_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> client{nullptr, SSL_free};
  int fds[2] = {-1, -1};
  ~Connection() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
};

using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

CtxPtr serverContext(const TLSCertificate& cert, int version) {
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx.get(), version);
  SSL_CTX_set_max_proto_version(ctx.get(), version);
  EXPECT_OK(UseCertificate(ctx.get(), cert));
  // Ask for a client certificate but accept any: the identity is all that matters.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  return ctx;
}

CtxPtr clientContext(int version) {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx.get(), version);
  SSL_CTX_set_max_proto_version(ctx.get(), version);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  return ctx;
}

// Runs both handshakes concurrently; false when either side fails.
bool handshake(SSL_CTX* serverCtx, SSL_CTX* clientCtx, const TLSCertificate* clientCert,
               Connection* conn) {
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, conn->fds) != 0) return false;
  conn->server.reset(SSL_new(serverCtx));
  conn->client.reset(SSL_new(clientCtx));
  SSL_set_fd(conn->server.get(), conn->fds[0]);
  SSL_set_fd(conn->client.get(), conn->fds[1]);
  if (clientCert && UseCertificate(conn->client.get(), *clientCert)) return false;
  int serverResult = 0;
  std::thread server([&] { serverResult = SSL_accept(conn->server.get()); });
  int clientResult = SSL_connect(conn->client.get());
  if (clientResult != 1) shutdown(conn->fds[1], SHUT_RDWR);  // unblock the server
  server.join();
  ERR_clear_error();
  return serverResult == 1 && clientResult == 1;
}

// SHA-256 of OpenSSL's own encoding of the certificate's key info.
Identity reencodedIdentity(X509* x) {
  unsigned char* der = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &der);
  EXPECT_GT(n, 0);
  Identity id = Identity::FromSPKI(std::span<const uint8_t>(der, static_cast<size_t>(n)));
  OPENSSL_free(der);
  return id;
}

TEST(PeerIdentity, MatchesAPIKeyThroughHandshake) {
  ECDSAPrivateKey nodeKey = newKey();
  auto nodeCert = GenerateProfileCertificate(nodeKey, CertificateProfile::Node);
  ASSERT_TRUE(nodeCert.has_value());

  struct Case {
    std::string name;
    int version;
    Curve curve;
  } cases[] = {
      {"TLS 1.3 P-256", TLS1_3_VERSION, Curve::P256},
      {"TLS 1.2 P-256", TLS1_2_VERSION, Curve::P256},
      {"TLS 1.3 P-384", TLS1_3_VERSION, Curve::P384},
      {"TLS 1.2 P-521", TLS1_2_VERSION, Curve::P521},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The client side knows only its API key text; the certificate is made from it on the fly.
    auto generated = GenerateKeyECDSA(c.curve);
    ASSERT_TRUE(generated.has_value());
    auto apiKey = ParsePrivateKey(generated->MarshalText());
    ASSERT_TRUE(apiKey.has_value());
    auto clientCert = GenerateCertificate(**apiKey);
    ASSERT_TRUE(clientCert.has_value());

    auto serverCtx = serverContext(*nodeCert, c.version);
    auto clientCtx = clientContext(c.version);
    Connection conn;
    ASSERT_TRUE(handshake(serverCtx.get(), clientCtx.get(), &*clientCert, &conn));
    EXPECT_EQ(SSL_version(conn.server.get()), c.version);

    auto seenByServer = PeerIdentity(conn.server.get());
    ASSERT_TRUE(seenByServer.has_value()) << seenByServer.error().Message();
    EXPECT_EQ(*seenByServer, (*apiKey)->Identity());
    EXPECT_EQ(*seenByServer, generated->Identity());
    // The bytes as received equal OpenSSL's re-encoding for a well-formed certificate.
    EXPECT_EQ(*seenByServer, reencodedIdentity(SSL_get0_peer_certificate(conn.server.get())));

    auto seenByClient = PeerIdentity(conn.client.get());
    ASSERT_TRUE(seenByClient.has_value());
    EXPECT_EQ(*seenByClient, nodeKey.Identity());
  }
}

// The streams of one HTTP/2 connection ask for its peer's identity from several threads at
// once, the first time included: every answer is the same, and the cached value is freed with
// the connection (LeakSanitizer and ThreadSanitizer builds check both).
TEST(PeerIdentity, ManyThreadsAskAtOnce) {
  ECDSAPrivateKey nodeKey = newKey();
  auto nodeCert = GenerateProfileCertificate(nodeKey, CertificateProfile::Node);
  ASSERT_TRUE(nodeCert.has_value());
  auto clientKey = GenerateKeyECDSA(Curve::P256);
  ASSERT_TRUE(clientKey.has_value());
  auto clientCert = GenerateCertificate(*clientKey);
  ASSERT_TRUE(clientCert.has_value());
  for (int round = 0; round < 20; ++round) {
    auto serverCtx = serverContext(*nodeCert, TLS1_3_VERSION);
    auto clientCtx = clientContext(TLS1_3_VERSION);
    Connection conn;
    ASSERT_TRUE(handshake(serverCtx.get(), clientCtx.get(), &*clientCert, &conn));
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        auto id = PeerIdentity(conn.server.get());
        if (!id || *id != clientKey->Identity()) ++mismatches;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
  }
}

TEST(PeerIdentity, NoClientCertificate) {
  ECDSAPrivateKey nodeKey = newKey();
  auto nodeCert = GenerateProfileCertificate(nodeKey, CertificateProfile::Node);
  ASSERT_TRUE(nodeCert.has_value());
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    auto serverCtx = serverContext(*nodeCert, version);
    auto clientCtx = clientContext(version);
    Connection conn;
    ASSERT_TRUE(handshake(serverCtx.get(), clientCtx.get(), nullptr, &conn));
    auto id = PeerIdentity(conn.server.get());
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().Message(), "mtls: no certificate provided by peer");
    const IdentityError* detail = id.error().Detail<IdentityError>();
    ASSERT_NE(detail, nullptr);
    EXPECT_TRUE(detail->PeerIdentity.IsZero());
    EXPECT_TRUE(detail->Expected.IsZero());
  }
}

}  // namespace
}  // namespace kyrix::mtls
