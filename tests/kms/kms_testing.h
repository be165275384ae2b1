// Helpers shared by the kms tests: temporary data directories and a node state on a real
// database.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "crypto/secret_key.h"
#include "kms/state.h"
#include "support/status.h"

namespace kyrix::kms::testing {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh directory per test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kyrix-kms-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

// A node state over a new database in a temporary directory: a one-node cluster whose node is
// this node and which is its own leader.
class StateTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    state_.Addr = Addr("127.0.0.1", "7373");
    state_.Path = dir_.string();
    state_.Signals = SignalQueue::Create();
    state_.RootKey = crypto::GenerateSecretKey(crypto::SecretKeyType::AES256).value();
    auto db = OpenDB((dir_ / "kms.db").string());
    ASSERT_TRUE(db) << db.error().Message();
    state_.DB = std::move(*db);
    state_.Cluster.Set(0, state_.Addr);
    ASSERT_OK(WriteCluster(state_.ClusterFile(), state_.Cluster));
    state_.ID = 0;
    state_.LeaderID = 0;
    state_.Role = NodeRole::Leader;
  }
  void TearDown() override {
    if (state_.DB) {
      EXPECT_OK(state_.DB->Close());
    }
    TempDirTest::TearDown();
  }

  State state_;
};

}  // namespace kyrix::kms::testing
