// A one-node cluster on a real database for the KMS endpoint tests: the node is its own leader,
// its root key is sealed by a software HSM generated for the test, and requests reach the
// endpoint's handler through in-memory bodies and response writers (fake_http.h).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmds/encoding.h"
#include "crypto/random.h"
#include "kms/hsm.h"
#include "kms/state.h"
#include "log/handler.h"
#include "log/logger.h"
#include "messages/privilege.h"
#include "messages/request.h"
#include "messages/response.h"
#include "mtls/private_key.h"
#include "server/fake_http.h"
#include "server/handler_kms.h"
#include "server/state.h"
#include "support/one_node.h"
#include "support/status.h"

namespace kyrix::server::testing {

namespace fs = std::filesystem;

// Keeps every log record it is handed.
class RecordingHandler final : public log::Handler {
 public:
  // Reports every level as enabled, so records of any level reach Handle.
  bool Enabled(log::Level) const override { return true; }
  // The record is stored under mu_, so Records can be read while calls are still logging.
  Error Handle(const log::Record& r) override {
    std::lock_guard lk(mu_);
    records_.push_back(r);
    return {};
  }
  // Returns a copy, so callers iterate without holding the lock.
  std::vector<log::Record> Records() const {
    std::lock_guard lk(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<log::Record> records_;
};

// Each call gives a new random identity, which tests use as distinct callers; a failed random read
// is only a non-fatal expectation.
inline mtls::Identity RandomIdentity() {
  std::array<uint8_t, mtls::Identity::kSize> b{};
  EXPECT_OK(crypto::ReadRandom(b));
  return mtls::Identity(b);
}

// One frame for cmd carrying value.
template <cmds::PBConvertible T>
std::vector<uint8_t> Frame(cmds::Command cmd, const T& value) {
  std::vector<uint8_t> out;
  EXPECT_OK(cmds::Encode(out, cmd, value));
  return out;
}

// Joins frames end to end, the layout of a batched request body.
inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> frames) {
  std::vector<uint8_t> out;
  for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

// Decodes a body that holds only frames of cmd.
template <cmds::PBConvertible T>
std::vector<T> DecodeFrames(std::span<const uint8_t> body, cmds::Command cmd) {
  // Each Decode consumes one frame and returns the unread rest; a frame of another command or a
  // truncated one adds a failure and stops, returning what was decoded so far.
  std::vector<T> out;
  while (!body.empty()) {
    T v;
    auto rest = cmds::Decode(body, cmd, v);
    if (!rest) {
      ADD_FAILURE() << rest.error().Message();
      break;
    }
    out.push_back(std::move(v));
    body = *rest;
  }
  return out;
}

class KMSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX suffix in place inside tmpl, so each test gets its own fresh
    // directory and database.
    std::string tmpl = (fs::temp_directory_path() / "kyrix-server-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;

    // admin_ is handed to OneNode::New, and the tests use it as the caller for enclave creation
    // and for setup of keys, policies and identities.
    admin_ = RandomIdentity();
    auto node = ::kyrix::testing::OneNode::New(dir_.string(), admin_);
    ASSERT_OK(node);
    node_ = std::move(*node);
    s_ = node_->Server.get();
    logs_ = std::make_shared<RecordingHandler>();
    // The recording logger is put into s_ before NewKMSHandler is built from *s_.
    s_->log = log::New(logs_);
    handler_ = NewKMSHandler(*s_);
  }

  // Releases in order: handler, then server, then the database, and the directory is removed only
  // after the database is closed.
  void TearDown() override {
    handler_.reset();
    if (node_) {
      node_->Server.reset();
      s_ = nullptr;
      if (node_->State.DB) {
        // The database is closed explicitly so that a close error appears as a test failure.
        EXPECT_OK(node_->State.DB->Close());
      }
    }
    node_.reset();
    fs::remove_all(dir_);
  }

  // Sends body to path as caller and returns the finished call.
  std::unique_ptr<FakeCall> Post(const std::string& path, const mtls::Identity& caller,
                                 std::vector<uint8_t> body, bool buffered = true) {
    // The handler serves the call within ServeAPI, so the returned call already holds the
    // response.
    auto call = std::make_unique<FakeCall>(path, caller, std::move(body), buffered);
    handler_->ServeAPI(call->Request);
    return call;
  }

  static std::string EnclavePath(const std::string& enclave) { return "/v1/kms/" + enclave; }

  // Runs one command in enclave (empty: a cluster command) as caller and expects success.
  template <cmds::PBConvertible T>
  std::unique_ptr<FakeCall> MustRun(const std::string& enclave, const mtls::Identity& caller,
                                    cmds::Command cmd, const T& value) {
    // An empty enclave name sends the command to the cluster path "/v1/kms".
    auto call = Post(enclave.empty() ? "/v1/kms" : EnclavePath(enclave), caller, Frame(cmd, value));
    EXPECT_EQ(call->Response.Status(), 200) << cmd.String() << ": " << call->ErrorMessage();
    return call;
  }

  // Runs one command and returns its error reply (status and message).
  template <cmds::PBConvertible T>
  std::pair<int, std::string> Refusal(const std::string& enclave, const mtls::Identity& caller,
                                      cmds::Command cmd, const T& value) {
    auto call = Post(enclave.empty() ? "/v1/kms" : EnclavePath(enclave), caller, Frame(cmd, value));
    // The status is not checked here, so tests can compare both the code and the message.
    return {call->Response.Status(), call->ErrorMessage()};
  }

  void CreateEnclave(const std::string& name) {
    MustRun("", admin_, cmds::EnclaveCreate, messages::CreateEnclaveRequest{.Name = name});
  }

  void CreateKey(const std::string& enclave, const std::string& name, bool addVersion = false) {
    MustRun(enclave, admin_, cmds::KeyCreate,
            messages::CreateKeyRequest{.Name = name, .AddVersion = addVersion});
  }

  void AddIdentity(const std::string& enclave, const mtls::Identity& id,
                   messages::Privilege privilege, bool serviceAccount = false) {
    // The creator is admin_; AddIdentityAs lets a non-admin creator be tested.
    AddIdentityAs(enclave, admin_, id, privilege, serviceAccount);
  }

  void AddIdentityAs(const std::string& enclave, const mtls::Identity& creator,
                     const mtls::Identity& id, messages::Privilege privilege,
                     bool serviceAccount = false) {
    messages::CreateIdentityRequest req;
    req.Identity = id;
    req.Privilege = privilege;
    req.IsServiceAccount = serviceAccount;
    MustRun(enclave, creator, cmds::IdentityCreate, req);
  }

  void AddPolicy(const std::string& enclave, const std::string& name, messages::PolicyMap allow,
                 messages::PolicyMap deny = {}) {
    MustRun(enclave, admin_, cmds::PolicyCreate,
            messages::CreatePolicyRequest{
                .Name = name, .Allow = std::move(allow), .Deny = std::move(deny)});
  }

  void Assign(const std::string& enclave, const std::string& policy, const mtls::Identity& id) {
    MustRun(enclave, admin_, cmds::PolicyAssign,
            messages::AssignPolicyRequest{.Identity = id, .Policy = policy});
  }

  // A User of enclave whose policy is (allow, deny).
  mtls::Identity NewUser(const std::string& enclave, messages::PolicyMap allow,
                         messages::PolicyMap deny = {}) {
    // Each call takes a fresh policy name p1, p2, ... from policies_; the identity and policy both
    // exist before Assign links them.
    const mtls::Identity id = RandomIdentity();
    const std::string policy = "p" + std::to_string(++policies_);
    AddIdentity(enclave, id, messages::Privilege::User);
    AddPolicy(enclave, policy, std::move(allow), std::move(deny));
    Assign(enclave, policy, id);
    return id;
  }

  // Log records at ERROR.
  std::vector<log::Record> Errors() const {
    // Covers every record since SetUp, including those logged by setup calls.
    std::vector<log::Record> out;
    for (auto& r : logs_->Records()) {
      if (r.Level == log::Level::Error) out.push_back(r);
    }
    return out;
  }

  fs::path dir_;
  std::unique_ptr<::kyrix::testing::OneNode> node_;
  serverState* s_ = nullptr;  // node_'s
  std::shared_ptr<RecordingHandler> logs_;
  std::shared_ptr<api::Handler> handler_;
  mtls::Identity admin_;
  // Counts the policies NewUser has created, to keep their names distinct.
  int policies_ = 0;
};

}  // namespace kyrix::server::testing
