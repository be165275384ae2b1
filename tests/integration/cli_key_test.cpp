// Key commands of the tool, keygen and decrypt, against a real one-node cluster.
#include <regex>

#include "base/base64.h"
#include "cli_testing.h"
#include "crypto/secret_key.h"

namespace kyrix::testing {
namespace {

// Every test gets an enclave named "demo", created by the administrator; later runs select it
// through QUEXA_KMS_ENCLAVE in env_.
class CLIKey : public CLITest {
 protected:
  void SetUp() override {
    CLITest::SetUp();
    // If the base set-up failed fatally, for example the node did not start, the tool is not run
    // against a node that is not there.
    if (HasFatalFailure()) return;
    ASSERT_EQ(Run({"add-enclave", "demo"}).Status, 0);
    // Set only after add-enclave has run, so the call that creates the enclave runs without it.
    env_["QUEXA_KMS_ENCLAVE"] = "demo";
  }
  // Server errors start with the node's address in double quotes and ": ", for example
  // "\"<addr>\": key already exists".
  std::string Quoted() const { return "\"" + node_->Addr() + "\": "; }
};

TEST_F(CLIKey, VersionsStatusListAndDelete) {
  EXPECT_RUN_OK(Run({"add-key", "my-key"}));
  // Without --version a second add-key for the same name is refused.
  EXPECT_RUN_ERROR(Run({"add-key", "my-key"}), Quoted() + "key already exists");
  // Adds version 2; the next call, with flags after the name and an explicit type, adds version 3,
  // so the latest version is 3.
  EXPECT_RUN_OK(Run({"add-key", "--version", "my-key"}));
  EXPECT_RUN_OK(Run({"add-key", "my-key", "--version", "--type", "AES256"}));
  EXPECT_RUN_OK(Run({"add-key", "other"}));

  const std::string owner = secrets_.Admin->Identity().String();
  const std::string date = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";
  // Without -v the latest version, 3, is shown.
  auto latest = Run({"stat-key", "my-key"});
  EXPECT_RUN_OK(latest);
  EXPECT_TRUE(std::regex_match(
      latest.Stdout, std::regex("Name     my-key\nVersion  3\nType     AES256\nDate     " + date +
                                "\nOwner    " + owner + "\n")))
      << latest.Stdout;
  // One batch for several keys, each asked for the same version.
  auto v1 = Run({"stat-key", "-v", "1", "my-key", "other"});
  EXPECT_RUN_OK(v1);
  auto lines = Lines(v1.Stdout);
  // Two five-line blocks (Name, Version, Type, Date, Owner) around an empty line at index 5; Lines
  // drops the final line end, so there is no trailing empty entry.
  ASSERT_EQ(lines.size(), 11u) << v1.Stdout;
  EXPECT_EQ(lines[1], "Version  1");
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], "Name     other");
  auto json = Run({"stat-key", "--version", "1", "--json", "my-key", "other"});
  EXPECT_RUN_OK(json);
  auto objs = Lines(json.Stdout);
  // JSON mode prints one object per line and no line end after the last object.
  ASSERT_EQ(objs.size(), 2u) << json.Stdout;
  EXPECT_TRUE(objs[0].starts_with(R"({"name":"my-key","version":1,"type":"AES256","created_at":")"))
      << objs[0];
  EXPECT_FALSE(json.Stdout.ends_with("\n"));

  auto ls = Run({"ls-key"});
  EXPECT_RUN_OK(ls);
  lines = Lines(ls.Stdout);
  // A header and then one row per key: my-key first, then other.
  ASSERT_EQ(lines.size(), 3u) << ls.Stdout;
  EXPECT_EQ(lines[0], "Type     Date Created Name");
  EXPECT_TRUE(
      std::regex_match(lines[1], std::regex(R"(AES256   \d\d [A-Z][a-z]{2} \d\d:\d\d my-key)")))
      << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" other"));
  // The "my" filter leaves the header and one row; when no key matches, nothing is printed, not
  // even the header.
  EXPECT_EQ(Lines(Run({"ls-key", "my"}).Stdout).size(), 2u);
  EXPECT_EQ(Run({"ls-key", "nothing"}).Stdout, "");
  EXPECT_EQ(Run({"ls-key", "-e", "nope"}).Status, 1);

  EXPECT_RUN_ERROR(Run({"rm-key", "--version", "3", "--all", "my-key"}),
                   "'--version' and '--all' are mutually exclusive");
  EXPECT_RUN_OK(Run({"rm-key", "--version", "2", "my-key"}));
  EXPECT_RUN_ERROR(Run({"stat-key", "-v", "2", "my-key"}), Quoted() + "key does not exist");
  EXPECT_RUN_OK(Run({"stat-key", "-v", "3", "my-key"}));
  // --version 0 together with --all is accepted, unlike --version 3 above, so a version of 0 does
  // not clash with --all.
  EXPECT_RUN_OK(Run({"rm-key", "--version", "0", "--all", "my-key"}));
  EXPECT_RUN_ERROR(Run({"stat-key", "my-key"}), Quoted() + "key does not exist");
  EXPECT_RUN_OK(Run({"rm-key", "other"}));
  // With every key deleted, ls-key prints nothing at all.
  EXPECT_EQ(Run({"ls-key"}).Stdout, "");
}

TEST_F(CLIKey, KeygenAndDecrypt) {
  EXPECT_RUN_OK(Run({"add-key", "dek"}));
  for (int i = 0; i < 2; ++i) EXPECT_RUN_OK(Run({"add-key", "--version", "dek"}));

  // Version 2 of three versions; the ciphertext carries the "v2:" prefix.
  auto gen = Run({"keygen", "-v", "2", "dek"});
  EXPECT_RUN_OK(gen);
  std::smatch m;
  const std::string out = gen.Stdout;
  ASSERT_TRUE(std::regex_match(out, m, std::regex("Plaintext   (\\S+)\nCiphertext  (v2:\\S+)\n")))
      << out;
  const std::string plaintext = m[1], ciphertext = m[2];
  auto raw = base64::Decode(plaintext);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 32u);

  // The data key comes back; random bytes are shown in base64 unless they happen to be text.
  auto dec = Run({"decrypt", "dek", ciphertext, "ignored"});
  EXPECT_RUN_OK(dec);
  EXPECT_TRUE(dec.Stdout == plaintext + "\n" ||
              dec.Stdout == std::string(raw->begin(), raw->end()) + "\n")
      << dec.Stdout;
  auto decJSON = Run({"decrypt", "--json", "dek", ciphertext});
  EXPECT_RUN_OK(decJSON);
  EXPECT_EQ(decJSON.Stdout, "{\"plaintext\":\"" + plaintext + "\"}\n");
  // The version of the prefix selects the key version.
  auto wrongVersion = Run({"decrypt", "dek", "v3" + ciphertext.substr(2)});
  EXPECT_RUN_ERROR(wrongVersion, Quoted() + "ciphertext is not authentic");

  // Without -v the latest version, 3, is used; in JSON the ciphertext has no version prefix, only
  // base64 characters.
  auto genJSON = Run({"keygen", "--json", "dek"});
  EXPECT_RUN_OK(genJSON);
  EXPECT_TRUE(std::regex_match(
      genJSON.Stdout,
      std::regex(
          R"(\{"version":3,"plaintext":"[A-Za-z0-9+/=]+","ciphertext":"[A-Za-z0-9+/=]+"\})")))
      << genJSON.Stdout;

  // An imported key decrypts what was encrypted under the same material; text comes back as is.
  std::vector<uint8_t> material(32);
  // Bytes 1, 8, 15, and so on (i * 7 + 1; the last, for i = 31, is 218), so the material is fixed
  // and the same on both sides.
  for (size_t i = 0; i < material.size(); ++i) material[i] = static_cast<uint8_t>(i * 7 + 1);
  EXPECT_RUN_OK(Run({"add-key", "--import", base64::Encode(material), "imported"}));
  auto key = crypto::NewSecretKey(crypto::SecretKeyType::AES256, material);
  ASSERT_TRUE(key);
  const std::string text = "hello, wörld";
  // Encrypts locally with the imported material; the tool must open it as version 1 of "imported".
  auto sealed =
      key->Encrypt(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), {});
  ASSERT_TRUE(sealed);
  auto opened = Run({"decrypt", "imported", "v1:" + base64::Encode(*sealed)});
  EXPECT_RUN_OK(opened);
  // The decrypted text is printed as is, with UTF-8 intact, not in base64.
  EXPECT_EQ(opened.Stdout, text + "\n");
  EXPECT_RUN_ERROR(Run({"add-key", "--import", base64::Encode(material), "imported"}),
                   Quoted() + "key already exists");
}

// Errors the tool reports for bad arguments, where the message must match exactly unless it ends
// in '*', followed by usage output and a server error.
TEST_F(CLIKey, LocalErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"add-key", "--type", "aes256", "k"}, "kms: key type 'aes256' is not supported"},
      {{"add-key", "--version", "--import", "AAAA", "k"}, "cannot import key as new version"},
      {{"add-key", "--import", "not base64!", "k"}, "inavlid key format: illegal base64 data at *"},
      {{"add-key", "a", "b"}, "too many arguments"},
      {{"rm-key", "a", "b"}, "too many arguments"},
      {{"keygen", "a", "b"}, "too many arguments"},
      {{"decrypt", "dek"}, "no ciphertext specified"},
      {{"decrypt", "dek", "abc"}, "invalid ciphertext: missing key version prefix in 'abc'"},
      {{"decrypt", "dek", "3:AAAA"}, "invalid ciphertext: invalid key version prefix in '3:AAAA'"},
      {{"decrypt", "dek", ":AAAA"}, "invalid ciphertext: invalid key version prefix in ':AAAA'"},
      {{"decrypt", "dek", "vx:AAAA"},
       "invalid ciphertext: invalid key version prefix in 'vx:AAAA': parsing \"x\": invalid "
       "syntax"},
      {{"decrypt", "dek", "v1:AA$A"},
       "invalid ciphertext 'v1:AA$A': illegal base64 data at input byte 2"},
      {{"keygen", "-v", "-1", "dek"}, "invalid key version '-1': must not be negative"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    if (c.message.ends_with("*")) {
      // The decoder's own wording follows the prefix.
      EXPECT_EQ(r.Status, 1);
      EXPECT_TRUE(r.Stderr.starts_with("Error: " + c.message.substr(0, c.message.size() - 1)))
          << r.Stderr;
    } else {
      EXPECT_RUN_ERROR(r, c.message);
    }
  }
  // With no arguments each command prints its usage to standard error and exits with 2.
  for (const auto& cmd : {"add-key", "rm-key", "stat-key", "keygen", "decrypt"}) {
    auto r = Run({cmd});
    EXPECT_EQ(r.Status, 2) << cmd;
    EXPECT_TRUE(r.Stderr.starts_with(std::string("Usage:\n    kyrix ") + cmd + " ")) << r.Stderr;
  }
  // An unknown key name is only detected by the server, so the error carries the quoted node
  // address.
  EXPECT_RUN_ERROR(Run({"keygen", "missing"}), Quoted() + "key does not exist");
}

}  // namespace
}  // namespace kyrix::testing
