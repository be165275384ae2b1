// Reading the server's YAML configuration file.

#include "cli/server_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mtls/private_key.h"

namespace kyrix::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets its own directory from mkdtemp, removed in TearDown, so tests do not share a
// config file.
class ServerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kyrix-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Overwrites the single config.yml each time and returns its path.
  std::string write(const std::string& text) {
    const std::string path = (dir_ / "config.yml").string();
    std::ofstream(path, std::ios::trunc) << text;
    return path;
  }

  fs::path dir_;
};

// Text form of an identity made from a fixed byte fill, used as a well-formed admin identity.
std::string identityText() {
  std::array<uint8_t, mtls::Identity::kSize> b;
  b.fill(0x42);
  return mtls::Identity(b).MarshalText();
}

TEST_F(ServerConfigTest, Reads) {
  // A freshly generated P-256 key is written into the config, so its identity can be compared
  // after reading.
  auto key = mtls::GenerateKeyECDSA(mtls::Curve::P256);
  ASSERT_TRUE(key);
  const std::string admin = identityText();
  // Fills the admin identity and the key text into a block-style config that sets every section.
  const std::string full = fmt::format(R"(version: v1
admin:
  identity: {}
heartbeat: 1m30s
tls:
  key: {}
  ca: /etc/kyrix/ca
  certs:
    - key: a.key
      cert: a.crt
    - key: b.key
      cert: b.crt
      password: pw
)",
                                       admin, key->MarshalText());
  auto cfg = ReadServerConfig(write(full));
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Admin.MarshalText(), admin);
  // 1m30s reads as 90 seconds.
  EXPECT_EQ(cfg->Heartbeat, 90s);
  EXPECT_TRUE(cfg->HasTLS);
  EXPECT_EQ(cfg->TLS.RootCAs, "/etc/kyrix/ca");
  ASSERT_EQ(cfg->TLS.Certificates.size(), 2u);
  EXPECT_EQ(cfg->TLS.Certificates[1].PrivateKey, "b.key");
  EXPECT_EQ(cfg->TLS.Certificates[1].Certificate, "b.crt");
  EXPECT_EQ(cfg->TLS.Certificates[1].Password, "pw");
  ASSERT_NE(cfg->PrivateKey, nullptr);
  // The private key is parsed back from its text and carries the generated key's identity.
  EXPECT_EQ(cfg->PrivateKey->Identity(), key->Identity());
  EXPECT_NE(cfg->HSM, nullptr);

  // The flow style, with the version first: its check once read the version node after the
  // iterator's temporary that held it was gone (found by fuzzing).
  cfg = ReadServerConfig(write("{version: v1, heartbeat: 500ms, tls: {certs: []}}\n"));
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Heartbeat, 500ms);
  EXPECT_TRUE(cfg->HasTLS);
  EXPECT_TRUE(cfg->TLS.Certificates.empty());
  // With no admin section, the identity stays zero.
  EXPECT_TRUE(cfg->Admin.IsZero());
}

TEST_F(ServerConfigTest, Refuses) {
  // Structural errors have exact messages, including the line of a non-scalar version in both
  // block and flow style. Value errors come from lower parsers, and only their presence is
  // checked.
  const struct {
    const char* name;
    std::string text;
    std::string message;  // exact; empty: any
  } cases[] = {
      {"empty file", "", "invalid config"},
      {"not a mapping", "- version: v1\n", "invalid config format"},
      {"no version", "heartbeat: 1s\n", "config file contains no version"},
      {"other version", "version: v2\n", "invalid server config version 'v2'"},
      {"version not a scalar", "admin: {}\nversion: [v1]\n", "invalid config version at line '2'"},
      {"version not a scalar (flow)", "{version: {v: 1}}\n", "invalid config version at line '1'"},
      {"bad admin identity", "version: v1\nadmin:\n  identity: h1:x\n", ""},
      {"bad heartbeat", "version: v1\nheartbeat: soon\n", ""},
      {"certs not a list", "version: v1\ntls:\n  certs: a.crt\n", ""},
      {"bad cluster key", "version: v1\ntls:\n  key: k2:abc\n", ""},
      {"unterminated flow", "{version: v1\n", ""},
      {"heartbeat below the minimum", "version: v1\nheartbeat: 9ms\n",
       "heartbeat '9ms' is below the minimum of 10ms"},
      {"heartbeat of 1ns", "version: v1\nheartbeat: 1ns\n",
       "heartbeat '1ns' is below the minimum of 10ms"},
  };
  // An empty expected message accepts any error text as long as it is non-empty.
  for (const auto& c : cases) {
    auto cfg = ReadServerConfig(write(c.text));
    ASSERT_FALSE(cfg) << c.name;
    if (c.message.empty()) {
      EXPECT_FALSE(cfg.error().Message().empty()) << c.name;
    } else {
      EXPECT_EQ(cfg.error().Message(), c.message) << c.name;
    }
  }
}

TEST_F(ServerConfigTest, HeartbeatMinimumAndDefault) {
  // The minimum itself is fine; zero and negative values keep meaning "the default".
  const struct {
    const char* text;
    std::chrono::nanoseconds want;
  } cases[] = {{"10ms", 10ms}, {"0s", 0ns}, {"-1s", -1s}};
  // Exactly 10ms passes, and zero or negative values are kept as given rather than refused.
  for (const auto& c : cases) {
    auto cfg = ReadServerConfig(write(fmt::format("version: v1\nheartbeat: {}\n", c.text)));
    ASSERT_TRUE(cfg) << c.text << ": " << cfg.error().Message();
    EXPECT_EQ(cfg->Heartbeat, c.want) << c.text;
  }
}

TEST_F(ServerConfigTest, NamesUnknownKeys) {
  // Misspelled or unsupported keys do not fail the read. They are collected in document order as
  // dotted paths, with list indices in brackets.
  auto cfg = ReadServerConfig(write(R"(version: v1
hearbeat: 1s
admin:
  identity: ""
  name: root
tls:
  ca: /etc/kyrix/CAs
  cert: x.crt
  certs:
    - key: a.key
      cert: a.crt
    - key: b.key
      crt: b.crt
)"));
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->UnknownKeys,
            (std::vector<std::string>{"hearbeat", "admin.name", "tls.cert", "tls.certs[1].crt"}));

  // A config using only known keys, even one with an empty key string, reports nothing unknown.
  cfg = ReadServerConfig(write("version: v1\nheartbeat: 1s\ntls:\n  key: \"\"\n"));
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_TRUE(cfg->UnknownKeys.empty());
}

}  // namespace
}  // namespace kyrix::cli
