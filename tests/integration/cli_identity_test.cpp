// `kyrix identity`: API keys, identities of keys and certificate files, key/certificate pairs.
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "cli_testing.h"
#include "mtls/certificate.h"
#include "mtls/private_key.h"

namespace kyrix::testing {
namespace {

class IdentityCommand : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = tmp.Path() + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is handed to the tool.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // A file that cannot be opened yields an empty string, not an error, so later comparisons fail
    // instead of the helper.
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  TempDir tmp;
};

// The identity of an API key, computed independently of the tool.
std::string identityOf(const std::string& apiKey) {
  // Parses the key with the library rather than the tool, so the tool's output is checked against
  // an independent result; on failure the expectation records the error and the empty identity
  // returned cannot match a real one.
  auto key = mtls::ParsePrivateKey(apiKey);
  EXPECT_TRUE(key) << key.error();
  return key ? (*key)->Identity().String() : "";
}

// Runs the tool off a terminal, so each answer is bare text: the API key, then its identity from
// the key argument, from the certificate file and from the key file. The results are compared with
// identities computed by the library itself.
TEST_F(IdentityCommand, GeneratedKeyCertificateAndFileAgree) {
  // Not on a terminal: only the bare key, without a line end.
  auto gen = RunKyrix({"identity"});
  ASSERT_EQ(gen.Status, 0) << gen.Stderr;
  const std::string apiKey = gen.Stdout;
  // 46 characters: the three-character "k2:" prefix plus 43 more, the same shape the terminal test
  // matches with [A-Za-z0-9_-]{43}.
  EXPECT_EQ(apiKey.size(), 46u);
  EXPECT_TRUE(apiKey.starts_with("k2:"));
  const std::string id = identityOf(apiKey);

  // With an API key argument and no files, only the identity is printed.
  auto ofKey = RunKyrix({"identity", apiKey});
  ASSERT_EQ(ofKey.Status, 0) << ofKey.Stderr;
  EXPECT_EQ(ofKey.Stdout, id);

  const std::string keyFile = tmp.Path() + "/client.key";
  const std::string certFile = tmp.Path() + "/client.crt";
  // The whole text is compared, so any change in wording, spacing or the order of the two file
  // paths fails here.
  auto pair = RunKyrix({"identity", "--key", keyFile, "--cert", certFile, apiKey});
  ASSERT_EQ(pair.Status, 0) << pair.Stderr;
  EXPECT_EQ(pair.Stdout, "Your certificate's identity:\n\n   " + id + "\n\nYour certificate: " +
                             certFile + "\nYour private key: " + keyFile +
                             "\n\nThe identity is not a secret an can be shared securely.\n"
                             "Peers need your identity in order to verify your private key.\n\n"
                             "This identity can be re-computed again via:\n\n  $ kyrix identity " +
                             certFile + "\n");
  // The key file must be exactly owner read and write (0600); the certificate must be readable by
  // all but writable by neither group nor others.
  struct stat st {};
  ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(certFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0444, 0444u);
  EXPECT_EQ(st.st_mode & 0022, 0u);

  // The certificate written for the key must carry the key's identity.
  auto ofCert = RunKyrix({"identity", certFile});
  ASSERT_EQ(ofCert.Status, 0) << ofCert.Stderr;
  EXPECT_EQ(ofCert.Stdout, id);
  // The key file gives the API key back.
  auto ofKeyFile = RunKyrix({"identity", keyFile});
  ASSERT_EQ(ofKeyFile.Status, 0) << ofKeyFile.Stderr;
  EXPECT_EQ(ofKeyFile.Stdout, apiKey);

  // Certificate first: its identity; key first: the API key.
  const std::string certPEM = Read(certFile), keyPEM = Read(keyFile);
  // Blank lines around the blocks check that surrounding whitespace does not stop the parse; the
  // first recognised block decides what is printed.
  auto certThenKey = RunKyrix({"identity", Write("both1.pem", "\n" + certPEM + keyPEM + "\n")});
  EXPECT_EQ(certThenKey.Stdout, id);
  auto keyThenCert = RunKyrix({"identity", Write("both2.pem", keyPEM + certPEM)});
  EXPECT_EQ(keyThenCert.Stdout, apiKey);
  // Blocks of other types are skipped.
  auto skipped = RunKyrix(
      {"identity", Write("other.pem", "-----BEGIN FOO-----\nAAAA\n-----END FOO-----\n" + certPEM)});
  // The FOO block comes first but is not a certificate or key, so the certificate after it decides
  // the output.
  EXPECT_EQ(skipped.Stdout, id);

  // The certificate follows the identity command's profile.
  auto cert = mtls::ReadCertificate(certFile, keyFile, "");
  ASSERT_TRUE(cert) << cert.error();
  // Computes the identity from the leaf certificate with the library, so certificate and key must
  // agree without going through the tool.
  auto certID = mtls::CertificateIdentity(cert->Leaf.get());
  ASSERT_TRUE(certID);
  EXPECT_EQ(certID->String(), id);
  // The zeroed 256-byte buffer bounds what X509_NAME_get_text_by_NID writes, so a longer name is
  // cut short rather than written past the buffer.
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert->Leaf.get()), NID_commonName, cn,
                            sizeof(cn));
  EXPECT_EQ(std::string(cn), "kyrix-identity: " + id);
}

// --cert comes before --key and no API key is passed; the pair must still be written, and
// ReadCertificate must accept the two files as belonging together.
TEST_F(IdentityCommand, PairWithoutKeyArgumentAndOverwrite) {
  // A non-empty key file with mode 0644 exists first, so the test sees both the overwrite and the
  // narrowing of its mode to 0600.
  const std::string keyFile = Write("k.pem", "old content that is longer than nothing");
  ::chmod(keyFile.c_str(), 0644);
  const std::string certFile = tmp.Path() + "/c.pem";
  auto pair = RunKyrix({"identity", "--cert", certFile, "--key", keyFile});
  ASSERT_EQ(pair.Status, 0) << pair.Stderr;
  // An existing key file is overwritten and loses its wider access.
  struct stat st {};
  ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto cert = mtls::ReadCertificate(certFile, keyFile, "");
  ASSERT_TRUE(cert) << cert.error();
  auto ofCert = RunKyrix({"identity", certFile});
  // The identity printed when reading the certificate back must appear somewhere in the pair
  // command's longer output.
  EXPECT_NE(pair.Stdout.find(ofCert.Stdout), std::string::npos);

  // The certificate cannot be written: the key file is removed again.
  const std::string key2 = tmp.Path() + "/k2.pem";
  // The certificate's parent directory does not exist, so the certificate cannot be created; the
  // command must fail with status 1 and a fixed message prefix.
  auto failed = RunKyrix({"identity", "--key", key2, "--cert", tmp.Path() + "/no/such/c.pem"});
  EXPECT_EQ(failed.Status, 1);
  EXPECT_TRUE(failed.Stderr.starts_with("Error: failed to create certificate: ")) << failed.Stderr;
  EXPECT_FALSE(std::filesystem::exists(key2));
}

// An RSA key in PKCS #8 form, made with OpenSSL directly.
std::string rsaKeyPEM() {
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the string copies it before BIO_free releases that
  // memory.
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(pkey);
  return pem;
}

// Made the same way as rsaKeyPEM but with an Ed25519 key; the error cases below expect the tool to
// refuse it in FIPS mode.
std::string ed25519KeyPEM() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(pkey);
  return pem;
}

// Each refused call must exit with status 1 and write nothing to standard output; only its
// standard error differs from case to case.
TEST_F(IdentityCommand, Errors) {
  const std::string empty = Write("empty.pem", "  \n");
  const std::string garbage = Write("garbage.pem", "not pem at all");
  const std::string rsa = Write("rsa.pem", rsaKeyPEM());
  const std::string ed = Write("ed.pem", ed25519KeyPEM());
  const std::string onlyOther =
      Write("other.pem", "-----BEGIN FOO-----\nAAAA\n-----END FOO-----\n");
  const std::string keyFile = tmp.Path() + "/never.key";
  // A message ending in '*' is a prefix, for example "mtls: *" checks that standard error starts
  // with "Error: mtls: "; an empty message checks only the "Error: " prefix; any other message
  // must equal the whole of standard error.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"identity", "k1:abcdef"}, "mtls: ed25519 not supported by FIPS module"},
      {{"identity", "k2:short"}, "mtls: *"},
      {{"identity", empty}, "'" + empty + "' contains no valid PEM certificate or private key"},
      {{"identity", garbage}, "'" + garbage + "' contains no valid PEM certificate or private key"},
      {{"identity", onlyOther},
       "'" + onlyOther + "' contains no valid PEM certificate or private key"},
      {{"identity", rsa}, "'" + rsa + "' contains unsupported private key"},
      {{"identity", ed}, "API key type is not supported in FIPS mode"},
      {{"identity", "--key", keyFile}, "no certificate file provided"},
      {{"identity", "--cert", keyFile}, "no private key file provided"},
      {{"identity", "a", "b"}, "too many arguments"},
      {{"identity", "--key", keyFile, "--cert", keyFile + ".crt", "k2:bad"},
       "failed to parse API key: mtls: *"},
      {{"identity", "--nope"}, ""},
  };
  for (const auto& c : cases) {
    auto r = RunKyrix(c.args);
    // The last argument labels a failure because, in most cases, it is the input under test.
    EXPECT_EQ(r.Status, 1) << c.args.back();
    EXPECT_EQ(r.Stdout, "") << c.args.back();
    if (c.message.ends_with("*")) {
      // The key parser's own wording follows the prefix.
      const std::string prefix = "Error: " + c.message.substr(0, c.message.size() - 1);
      EXPECT_TRUE(r.Stderr.starts_with(prefix)) << r.Stderr;
    } else if (!c.message.empty()) {
      EXPECT_EQ(r.Stderr, "Error: " + c.message + "\n") << c.args.back();
    } else {
      EXPECT_TRUE(r.Stderr.starts_with("Error: ")) << r.Stderr;
    }
  }
  // Nothing was written by the refused pair commands.
  EXPECT_FALSE(std::filesystem::exists(keyFile));
  EXPECT_FALSE(std::filesystem::exists(keyFile + ".crt"));

  // Only the file name is required in the error, not the rest of its wording.
  auto missing = RunKyrix({"identity", tmp.Path() + "/missing.pem"});
  EXPECT_EQ(missing.Status, 1);
  EXPECT_NE(missing.Stderr.find("missing.pem"), std::string::npos) << missing.Stderr;

  // Asking for help exits with 2, not the 1 of the errors above, and writes the usage to standard
  // error.
  auto help = RunKyrix({"identity", "-h"});
  EXPECT_EQ(help.Status, 2);
  EXPECT_NE(help.Stderr.find("kyrix identity [--key FILE] [--cert FILE] [KEY]"), std::string::npos);
}

TEST_F(IdentityCommand, TerminalOutput) {
  // On a terminal the long forms are printed, with the key and identity in bold.
  auto gen = RunInTerminal({"identity"});
  ASSERT_EQ(gen.Status, 0) << gen.Stdout;
  std::smatch m;
  // The key is found by the bold escape pair ESC[1m and ESC[0m around it; the group keeps only the
  // key.
  ASSERT_TRUE(
      std::regex_search(gen.Stdout, m, std::regex("\x1b\\[1m(k2:[A-Za-z0-9_-]{43})\x1b\\[0m")))
      << gen.Stdout;
  const std::string key = m[1], id = identityOf(key);
  EXPECT_EQ(gen.Stdout, "Your API key:\n\n   \x1b[1m" + key +
                            "\x1b[0m\n\n"
                            "This is the only time it is shown. Keep it secret and secure!\n\n"
                            "Your API key's identity:\n\n   \x1b[1m" +
                            id +
                            "\x1b[0m\n\n"
                            "The identity is not a secret an can be shared securely.\n"
                            "Peers need your identity in order to verify your API key.\n\n"
                            "This identity can be re-computed again via:\n\n"
                            "  $ kyrix identity " +
                            key + "\n");

  // Colours are off on request; bold stays.
  auto ofKey = RunInTerminal({"identity", key}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(ofKey.Stdout, "Identity:\n\n   \x1b[1m" + id +
                              "\x1b[0m\n\n"
                              "An identity is a fingerprint of your API key\n"
                              "or certificate and can be shared securely.\n");

  // The files are written by a normal run off the terminal; only the reading of the key file runs
  // on a terminal.
  const std::string keyFile = tmp.Path() + "/t.key", certFile = tmp.Path() + "/t.crt";
  ASSERT_EQ(RunKyrix({"identity", "--key", keyFile, "--cert", certFile, key}).Status, 0);
  auto ofFile = RunInTerminal({"identity", keyFile});
  EXPECT_EQ(ofFile.Stdout, "Your API key:\n\n   \x1b[1m" + key +
                               "\x1b[0m\n\n"
                               "It corresponds to the private key in: " +
                               keyFile + ".\nKeep it secret and secure!\n");

  // RunInTerminal puts both streams on one terminal and returns them together in Stdout, which is
  // why the error is checked there; the "Error: " prefix is red (ESC[31m) and reset before the
  // message.
  auto err = RunInTerminal({"identity", "k1:x"});
  EXPECT_EQ(err.Status, 1);
  EXPECT_EQ(err.Stdout, "\x1b[31mError: \x1b[0mmtls: ed25519 not supported by FIPS module\n");
}

}  // namespace
}  // namespace kyrix::testing
