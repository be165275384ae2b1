#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/path_error.h"
#include "mtls/certificate.h"
#include "mtls/test_util.h"
#include "support/status.h"

namespace kyrix::mtls {
namespace {

using testing::TempDir;
using testing::WriteText;

struct KeyAndCert {
  ECDSAPrivateKey key;
  TLSCertificate cert;
};

KeyAndCert newPair() {
  auto key = GenerateKeyECDSA(Curve::P256);
  EXPECT_TRUE(key.has_value());
  auto cert = GenerateCertificate(*key);
  EXPECT_TRUE(cert.has_value());
  return {*key, *cert};
}

// The key as a legacy "EC PRIVATE KEY" block, encrypted with password when it is not empty.
std::string traditionalPEM(const ECDSAPrivateKey& key, const std::string& password) {
  auto priv = key.Private();
  EXPECT_TRUE(priv.has_value());
  BIO* bio = BIO_new(BIO_s_mem());
  const EVP_CIPHER* cipher = password.empty() ? nullptr : EVP_aes_256_cbc();
  auto* pass = reinterpret_cast<unsigned char*>(const_cast<char*>(password.data()));
  EXPECT_EQ(
      PEM_write_bio_PrivateKey_traditional(bio, priv->get(), cipher, pass,
                                           static_cast<int>(password.size()), nullptr, nullptr),
      1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

bool poolContains(const CertPool& pool, X509* cert) {
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(pool.Store());
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i));
    if (x && X509_cmp(x, cert) == 0) return true;
  }
  return false;
}

TEST(ReadCertificate, Files) {
  KeyAndCert a = newPair();
  KeyAndCert b = newPair();
  std::string cert = a.cert.CertificatePEM;
  std::string key(a.cert.KeyPEM.View());
  std::string encrypted = traditionalPEM(a.key, "s3cret");
  ASSERT_NE(encrypted.find("DEK-Info:"), std::string::npos);

  struct Case {
    std::string name;
    std::string certText;
    std::string keyText;
    std::string password;
    std::string err;  // empty: loads
    size_t chain = 1;
  } cases[] = {
      {"plain pair", cert, key, "", ""},
      {"surrounding white space", "\n\n  " + cert + "\n\n", "\t" + key + "\n \n", "", ""},
      {"two certificates", cert + b.cert.CertificatePEM, key, "", "", 2},
      {"trailing text", cert + "this is not PEM\n", key, "",
       "mtls: certificate: no PEM-encoded certificate found"},
      {"empty certificate file", " \n", key, "",
       "mtls: certificate: no PEM-encoded certificate found"},
      {"key in certificate file", cert + key, key, "",
       "mtls: certificate: certificate contains PEM block 'PRIVATE KEY'"},
      // The certificate file is checked before the key file is read.
      {"both files bad", "junk", "junk", "", "mtls: certificate: no PEM-encoded certificate found"},
      {"certificate then key", cert, cert + key, "", ""},
      {"only a certificate in key file", cert, cert, "",
       "mtls: invalid private key: no PEM-encoded private key found"},
      {"empty key file", cert, "", "",
       "mtls: invalid private key: no PEM-encoded private key found"},
      {"public key in key file", cert,
       "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", "",
       "mtls: invalid private key: private key contains PEM block 'PUBLIC KEY'"},
      {"legacy EC key", cert, traditionalPEM(a.key, ""), "", ""},
      {"encrypted without password", cert, encrypted, "",
       "mtls: private key is encrypted: password required"},
      {"encrypted with password", cert, encrypted, "s3cret", ""},
      {"key of another certificate", cert, std::string(b.cert.KeyPEM.View()), "",
       "mtls: private key does not match public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteText(dir.Path("public.crt"), c.certText);
    WriteText(dir.Path("private.key"), c.keyText);
    auto loaded = ReadCertificate(dir.Path("public.crt"), dir.Path("private.key"), c.password);
    if (!c.err.empty()) {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    EXPECT_EQ(loaded->Chain.size(), c.chain);
    EXPECT_EQ(loaded->Leaf, loaded->Chain.front());
    EXPECT_EQ(*CertificateIdentity(loaded->Leaf.get()), a.key.Identity());
    // A decrypted key is kept without its encryption headers.
    EXPECT_EQ(loaded->KeyPEM.View().find("DEK-Info"), std::string_view::npos);
  }
}

TEST(ReadCertificate, WrongPasswordAndMissingFiles) {
  KeyAndCert a = newPair();
  TempDir dir;
  WriteText(dir.Path("public.crt"), a.cert.CertificatePEM);
  WriteText(dir.Path("private.key"), traditionalPEM(a.key, "right"));

  auto wrong = ReadCertificate(dir.Path("public.crt"), dir.Path("private.key"), "wrong");
  ASSERT_FALSE(wrong.has_value());
  // A wrong password fails the block's padding check, except about once in 256 tries when the
  // garbage happens to end in valid padding; then the key itself does not parse.
  EXPECT_TRUE(wrong.error().Message().starts_with("mtls: failed to decrypt private key") ||
              wrong.error().Message().starts_with("mtls: failed to parse private key"))
      << wrong.error().Message();

  auto noCert = ReadCertificate(dir.Path("missing.crt"), dir.Path("private.key"), "right");
  ASSERT_FALSE(noCert.has_value());
  EXPECT_TRUE(IsNotExist(noCert.error())) << noCert.error().Message();

  auto noKey = ReadCertificate(dir.Path("public.crt"), dir.Path("missing.key"), "right");
  ASSERT_FALSE(noKey.has_value());
  EXPECT_TRUE(IsNotExist(noKey.error()));
  EXPECT_EQ(noKey.error().Message(),
            "open " + dir.Path("missing.key") + ": No such file or directory");
}

TEST(Stat, Paths) {
  TempDir dir;
  WriteText(dir.Path("file.crt"), "x");
  WriteText(dir.Path("file.key"), "x");
  std::filesystem::create_directory(dir.Path("dir.crt"));
  std::filesystem::create_directory(dir.Path("dir.key"));
  struct Case {
    std::string cert, key;
    std::string err;
    bool notExist = false;
  } cases[] = {
      {"file.crt", "file.key", ""},
      {"dir.crt", "dir.key", "stat " + dir.Path("dir.crt") + ": certificate file is a directory"},
      {"file.crt", "dir.key", "stat " + dir.Path("dir.key") + ": private key file is a directory"},
      {"missing.crt", "file.key", "stat " + dir.Path("missing.crt") + ": No such file or directory",
       true},
      // Both paths are queried before either is checked for being a directory.
      {"dir.crt", "missing.key", "stat " + dir.Path("missing.key") + ": No such file or directory",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert + " " + c.key);
    Error err = Stat(dir.Path(c.cert), dir.Path(c.key));
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(IsNotExist(err), c.notExist);
    if (err) {
      ASSERT_NE(AsPathError(err), nullptr);
      EXPECT_EQ(AsPathError(err)->Op, "stat");
    }
  }
}

CertificateTemplate serverTemplate() {
  CertificateTemplate t;
  t.CommonName = "localhost";
  t.NotBefore = std::chrono::system_clock::now();
  t.NotAfter = t.NotBefore + std::chrono::days(90);
  t.KeyUsage = KeyUsageDigitalSignature;
  t.ExtKeyUsages = {ExtKeyUsage::ServerAuth};
  t.IPAddresses = {"127.0.0.1"};
  t.DNSNames = {"localhost"};
  return t;
}

TEST(WriteCertificate, WritesLoadablePair) {
  TempDir dir;
  std::string certPath = dir.Path("public.crt");
  std::string keyPath = dir.Path("private.key");
  // A key file left readable by everyone is narrowed, not kept as it was.
  WriteText(keyPath, "old");
  ASSERT_EQ(chmod(keyPath.c_str(), 0666), 0);
  mode_t oldMask = umask(022);

  CertificateTemplate t = serverTemplate();
  Error err = WriteCertificate(certPath, keyPath, &t);
  umask(oldMask);
  ASSERT_OK(err);
  EXPECT_EQ(t.SerialNumber.size(), 16u);

  for (const auto& [p, mode] : {std::pair{certPath, 0640u}, std::pair{keyPath, 0600u}}) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode) << p;
  }

  auto loaded = ReadCertificate(certPath, keyPath, "");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_TRUE(loaded->KeyPEM.View().starts_with("-----BEGIN PRIVATE KEY-----\n"));
  X509* x = loaded->Leaf.get();
  EXPECT_EQ(X509_check_ip_asc(x, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_host(x, "localhost", 0, 0, nullptr), 1);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  BIGNUM* want = BN_bin2bn(t.SerialNumber.data(), static_cast<int>(t.SerialNumber.size()), nullptr);
  EXPECT_EQ(BN_cmp(serial, want), 0);
  BN_free(serial);
  BN_free(want);
}

TEST(WriteCertificate, MissingDirectory) {
  TempDir dir;
  CertificateTemplate t = serverTemplate();
  Error err = WriteCertificate(dir.Path("no/public.crt"), dir.Path("private.key"), &t);
  EXPECT_TRUE(IsNotExist(err)) << err.Message();
  EXPECT_FALSE(std::filesystem::exists(dir.Path("private.key")));
}

TEST(ReadCertPool, FileAndDirectory) {
  KeyAndCert ca = newPair();
  X509* caCert = ca.cert.Leaf.get();

  auto system = ReadCertPool("");
  ASSERT_TRUE(system.has_value());
  EXPECT_FALSE(poolContains(*system, caCert));

  TempDir dir;
  std::filesystem::create_directory(dir.Path("cas"));
  WriteText(dir.Path("cas/ca.pem"), ca.cert.CertificatePEM);
  // Not descended into: the text file inside would fail the whole pool.
  std::filesystem::create_directory(dir.Path("cas/nested"));
  WriteText(dir.Path("cas/nested/notes.txt"), "not a certificate\n");

  auto fromDir = ReadCertPool(dir.Path("cas"));
  ASSERT_TRUE(fromDir.has_value()) << fromDir.error().Message();
  EXPECT_TRUE(poolContains(*fromDir, caCert));

  auto fromFile = ReadCertPool(dir.Path("cas/ca.pem"));
  ASSERT_TRUE(fromFile.has_value());
  EXPECT_TRUE(poolContains(*fromFile, caCert));

  // The pool verifies a certificate it trusts.
  X509_STORE_CTX* vctx = X509_STORE_CTX_new();
  ASSERT_EQ(X509_STORE_CTX_init(vctx, fromFile->Store(), caCert, nullptr), 1);
  X509_STORE_CTX_set_flags(vctx, X509_V_FLAG_PARTIAL_CHAIN);
  EXPECT_EQ(X509_verify_cert(vctx), 1);
  X509_STORE_CTX_free(vctx);
}

TEST(ReadCertPool, Errors) {
  KeyAndCert ca = newPair();
  TempDir dir;
  std::filesystem::create_directory(dir.Path("mixed"));
  WriteText(dir.Path("mixed/ca.pem"), ca.cert.CertificatePEM);
  WriteText(dir.Path("mixed/readme.txt"), "certificates go here\n");
  WriteText(dir.Path("junk.pem"), "nothing\n");
  WriteText(dir.Path("key.pem"), std::string(ca.cert.KeyPEM.View()));

  auto mixed = ReadCertPool(dir.Path("mixed"));
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().Message(),
            "mtls: failed to add CA certificate '" + dir.Path("mixed/readme.txt") + "'");

  for (const char* name : {"junk.pem", "key.pem"}) {
    auto pool = ReadCertPool(dir.Path(name));
    ASSERT_FALSE(pool.has_value());
    EXPECT_EQ(pool.error().Message(),
              "mtls: failed to add CA certificate '" + dir.Path(name) + "'");
  }

  auto missing = ReadCertPool(dir.Path("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
}

}  // namespace
}  // namespace kyrix::mtls
