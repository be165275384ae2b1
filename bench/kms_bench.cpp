// The server's hot path without the network: reading and decrypting a key ring inside a read
// transaction, and the whole KMS endpoint handler for KEY:ENCRYPT and its siblings on a
// one-node cluster with a real database.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/request.h"
#include "cmds/encoding.h"
#include "crypto/key_ring.h"
#include "db/db.h"
#include "db/records.h"
#include "kms/hsm.h"
#include "kms/state.h"
#include "log/handler.h"
#include "log/logger.h"
#include "messages/privilege.h"
#include "messages/request.h"
#include "messages/rule_set.h"
#include "mtls/private_key.h"
#include "request.pb.h"
#include "response.pb.h"
#include "server/handler_kms.h"
#include "server/state.h"
#include "support/one_node.h"

namespace kyrix::server {
namespace {

namespace fs = std::filesystem;
namespace pb = quexa::kms;

constexpr std::string_view kEnclave = "bench";
constexpr std::string_view kKey = "bench-key";

class discardLog final : public log::Handler {
 public:
  bool Enabled(log::Level) const override { return false; }
  Error Handle(const log::Record&) override { return {}; }
};

// A request body that the transport already holds in memory, as small bodies are.
class memoryBody final : public api::BodyReader {
 public:
  std::span<const uint8_t> Data;
  size_t Pos = 0;
  Result<size_t> Read(std::span<uint8_t> buf) override {
    const size_t n = std::min(buf.size(), Data.size() - Pos);
    std::memcpy(buf.data(), Data.data() + Pos, n);
    Pos += n;
    return n;
  }
  std::optional<std::span<const uint8_t>> Buffered() const override { return Data; }
  void SetLimit(int64_t) override {}
};

// Keeps the status and the body in storage reused from one request to the next.
class reusedResponse final : public api::ResponseWriter {
 public:
  api::Header& Headers() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Error Write(std::span<const uint8_t> data) override {
    if (status_ == 0) status_ = 200;
    body_.insert(body_.end(), data.begin(), data.end());
    return {};
  }
  Error Flush() override { return {}; }
  Error SetWriteDeadline(std::chrono::steady_clock::time_point) override { return {}; }

  void Reset() {
    headers_.Clear();
    status_ = 0;
    body_.clear();
  }
  int Status() const { return status_; }
  const std::vector<uint8_t>& Body() const { return body_; }

 private:
  api::Header headers_;
  int status_ = 0;
  std::vector<uint8_t> body_;
};

mtls::Identity randomIdentity() {
  std::array<uint8_t, mtls::Identity::kSize> b{};
  if (crypto::ReadRandom(b)) std::abort();
  return mtls::Identity(b);
}

// A one-node cluster in a temporary directory with an enclave, a key and a User allowed to
// use it. Built once per process; benchmarks only read from it.
class node {
 public:
  static node& Get() {
    static node n;
    return n;
  }

  serverState& S() { return *s_; }
  api::Handler& Handler() { return *handler_; }
  const mtls::Identity& Admin() const { return admin_; }
  const mtls::Identity& User() const { return user_; }

  // Runs one request and returns the response; aborts on anything but 200.
  reusedResponse& Serve(const mtls::Identity& caller, std::span<const uint8_t> body) {
    body_.Data = body;
    body_.Pos = 0;
    resp_.Reset();
    req_.Body = &body_;
    req_.Response = &resp_;
    req_.ContentLength = static_cast<int64_t>(body.size());
    req_.Identity = caller;
    handler_->ServeAPI(req_);
    return resp_;
  }

  ~node() {
    handler_.reset();
    node_->Server.reset();
    // Nothing is left to report to at process exit.
    if (node_->State.DB) (void)node_->State.DB->Close();
    node_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  node() {
    std::string tmpl = (fs::temp_directory_path() / "kyrix-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    admin_ = randomIdentity();
    auto n = ::kyrix::testing::OneNode::New(dir_, admin_);
    if (!n) std::abort();
    node_ = std::move(*n);
    s_ = node_->Server.get();
    s_->log = log::New(std::make_shared<discardLog>());
    handler_ = NewKMSHandler(*s_);

    req_.Method = "POST";
    req_.Path = "/v1/kms/" + std::string(kEnclave);
    req_.Header.Set("Content-Type", "application/octet-stream");
    req_.Header.Set("Accept", "application/octet-stream");
    req_.IsTLS = true;
    req_.RemoteAddr = "127.0.0.1:40000";
    req_.ContentType = api::Encoding::Binary;

    must("", admin_, cmds::EnclaveCreate,
         messages::CreateEnclaveRequest{.Name = std::string(kEnclave)});
    must(kEnclave, admin_, cmds::KeyCreate, messages::CreateKeyRequest{.Name = std::string(kKey)});
    user_ = randomIdentity();
    messages::CreateIdentityRequest id;
    id.Identity = user_;
    id.Privilege = messages::Privilege::User;
    must(kEnclave, admin_, cmds::IdentityCreate, id);
    messages::RuleSet any{"*"};
    messages::CreatePolicyRequest policy;
    policy.Name = "bench";
    policy.Allow = {{cmds::KeyEncrypt, any},
                    {cmds::KeyDecrypt, any},
                    {cmds::KeyGenerate, any},
                    {cmds::KeyStatus, any}};
    must(kEnclave, admin_, cmds::PolicyCreate, policy);
    must(kEnclave, admin_, cmds::PolicyAssign,
         messages::AssignPolicyRequest{.Identity = user_, .Policy = "bench"});
  }

  template <cmds::PBConvertible T>
  void must(std::string_view enclave, const mtls::Identity& caller, cmds::Command cmd,
            const T& value) {
    std::vector<uint8_t> body;
    if (cmds::Encode(body, cmd, value)) std::abort();
    const std::string path = req_.Path;
    req_.Path = enclave.empty() ? "/v1/kms" : "/v1/kms/" + std::string(enclave);
    auto& resp = Serve(caller, body);
    req_.Path = path;
    if (resp.Status() != 200) {
      fprintf(stderr, "set-up command %s failed with status %d\n", cmd.String().c_str(),
              resp.Status());
      std::abort();
    }
  }

  std::string dir_;
  std::unique_ptr<::kyrix::testing::OneNode> node_;
  serverState* s_ = nullptr;  // node_'s
  std::shared_ptr<api::Handler> handler_;
  mtls::Identity admin_, user_;
  api::Request req_;
  memoryBody body_;
  reusedResponse resp_;
};

// What an encryption reads before it can start: the enclave key and the key ring, decrypted
// and parsed inside one read transaction under the node's shared lock.
void BM_ReadKeyRing(benchmark::State& state) {
  node& n = node::Get();
  serverState& s = n.S();
  for (auto _ : state) {
    Error err = s.view([&](store::Tx& tx) -> Error {
      auto enclave = openEnclave(s, tx, kEnclave);
      if (!enclave) return enclave.error();
      auto ring = enclave->ReadSecretKeyRing(kKey);
      if (!ring) return ring.error();
      benchmark::DoNotOptimize(ring->latest());
      db::CleansePB(*ring);
      return {};
    });
    if (err) state.SkipWithError(err.Message().c_str());
  }
}
BENCHMARK(BM_ReadKeyRing);

// The same, followed by the conversion of the whole ring into its in-memory form.
void BM_ReadAndDecodeKeyRing(benchmark::State& state) {
  node& n = node::Get();
  serverState& s = n.S();
  for (auto _ : state) {
    Error err = s.view([&](store::Tx& tx) -> Error {
      auto enclave = openEnclave(s, tx, kEnclave);
      if (!enclave) return enclave.error();
      auto ring = enclave->ReadSecretKeyRing(kKey);
      if (!ring) return ring.error();
      crypto::SecretKeyRing decoded;
      Error derr = db::UnmarshalPB(*ring, decoded);
      db::CleansePB(*ring);
      benchmark::DoNotOptimize(decoded);
      return derr;
    });
    if (err) state.SkipWithError(err.Message().c_str());
  }
}
BENCHMARK(BM_ReadAndDecodeKeyRing);

enum benchOp : int64_t { kEncrypt, kDecrypt, kGenerate, kStatus };

// A request body of `batch` frames of one operation on the benchmark key.
std::vector<uint8_t> batchBody(node& n, benchOp op, size_t batch) {
  std::vector<uint8_t> body;
  std::string ciphertext;
  uint32_t version = 0;
  if (op == kDecrypt) {
    pb::EncryptRequest enc;
    enc.set_name(std::string(kKey));
    enc.set_plaintext(std::string(64, 'p'));
    enc.set_associateddata("ad");
    std::vector<uint8_t> f;
    if (cmds::EncodePB(f, cmds::KeyEncrypt, enc)) std::abort();
    auto& resp = n.Serve(n.Admin(), f);
    pb::EncryptResponse out;
    if (resp.Status() != 200 || !cmds::DecodePB(resp.Body(), cmds::KeyEncrypt, &out)) std::abort();
    ciphertext = out.ciphertext();
    version = out.version();
  }
  for (size_t i = 0; i < batch; ++i) {
    Error err;
    switch (op) {
      case kEncrypt: {
        pb::EncryptRequest m;
        m.set_name(std::string(kKey));
        m.set_plaintext(std::string(64, 'p'));
        m.set_associateddata("ad");
        err = cmds::EncodePB(body, cmds::KeyEncrypt, m);
        break;
      }
      case kDecrypt: {
        pb::DecryptRequest m;
        m.set_name(std::string(kKey));
        m.set_version(version);
        m.set_ciphertext(ciphertext);
        m.set_associateddata("ad");
        err = cmds::EncodePB(body, cmds::KeyDecrypt, m);
        break;
      }
      case kGenerate: {
        pb::GenerateKeyRequest m;
        m.set_name(std::string(kKey));
        err = cmds::EncodePB(body, cmds::KeyGenerate, m);
        break;
      }
      case kStatus: {
        pb::KeyStatusRequest m;
        m.set_name(std::string(kKey));
        err = cmds::EncodePB(body, cmds::KeyStatus, m);
        break;
      }
    }
    if (err) std::abort();
  }
  return body;
}

// The KMS endpoint handler from the decoded HTTP request to the finished response body:
// framing, access decision, read transaction, cryptography, response frames. Args: operation,
// frames per request, and whether the caller is a User (policy checked) or the administrator.
void BM_Dispatch(benchmark::State& state) {
  node& n = node::Get();
  const auto op = static_cast<benchOp>(state.range(0));
  const size_t batch = static_cast<size_t>(state.range(1));
  const mtls::Identity& caller = state.range(2) ? n.User() : n.Admin();
  const std::vector<uint8_t> body = batchBody(n, op, batch);
  for (auto _ : state) {
    auto& resp = n.Serve(caller, body);
    if (resp.Status() != 200) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(batch));
}
BENCHMARK(BM_Dispatch)
    ->ArgNames({"op", "batch", "user"})
    ->Args({kEncrypt, 1, 0})
    ->Args({kEncrypt, 1, 1})
    ->Args({kEncrypt, 100, 0})
    ->Args({kDecrypt, 1, 0})
    ->Args({kGenerate, 1, 0})
    ->Args({kStatus, 1, 0});

}  // namespace
}  // namespace kyrix::server

BENCHMARK_MAIN();
