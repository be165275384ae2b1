/*
 * Checks the options, initialises a one-node data directory, loads the node and then fills its
 * database directly through the command objects' Apply. Enclaves are written first, then keys, and
 * each batch of at most PerTransaction items is one Update transaction. The report gives the
 * counts committed, the seconds spent writing, and the database file's size after Close.
 */
#include "load/gendb.h"

#include <sys/stat.h>

#include <chrono>

#include <fmt/format.h>

#include "crypto/hmac_key.h"
#include "crypto/secret_key.h"
#include "kms/cmd.h"
#include "kms/hsm.h"
#include "kms/state.h"
#include "load/populate.h"

namespace kyrix::load {

Result<GenerateReport> GenerateNode(const GenerateOptions& o) {
  // Without this check, key i would be placed in enclave i % 0, which is a division by zero; zero
  // keys with zero enclaves is allowed.
  if (o.Enclaves == 0 && o.Keys > 0) return Fail(Error::New("keys need at least one enclave"));
  // With zero, end would equal the loop start in both loops, so they would never advance.
  if (o.PerTransaction == 0) return Fail(Error::New("a transaction holds at least one key"));
  auto addr = kms::ParseAddr(o.Address);
  if (!addr) return Fail(addr.error());
  auto hsm = kms::ParseSoftHSM(o.HSMKey);
  if (!hsm) return Fail(hsm.error().Context("invalid HSM key"));
  const std::string dbFile = o.Dir + "/" + std::string(kms::kDBFile);
  struct stat st {};
  // A missing file (stat fails) or an empty one counts as no database.
  if (::stat(dbFile.c_str(), &st) == 0 && st.st_size > 0) {
    return Fail(Errorf("{} already holds a database", o.Dir));
  }
  if (Error err = kms::Init(o.Dir, addr->Host(), addr->Port())) return Fail(err);
  const Context ctx = Context::Background();
  auto node = kms::LoadNode(ctx, o.Dir, *addr, *hsm);
  if (!node) return Fail(node.error());

  kms::State state;
  state.RootKey = node->RootKey;
  state.DB = std::move(node->DB);
  // The timer starts after Init and LoadNode, so Seconds covers only the writes; one wall-clock
  // time stamps every CreatedAt.
  const auto start = std::chrono::steady_clock::now();
  const auto now = std::chrono::system_clock::now();

  GenerateReport r;
  // Enclaves first, in batches; then the keys, enclave by enclave.
  for (uint64_t e = 0; e < o.Enclaves;) {
    // For example, with the defaults, 10000 enclaves fit in one transaction, and 1000000 keys take
    // 50 transactions of 20000.
    const uint64_t end = std::min(o.Enclaves, e + o.PerTransaction);
    Error err = state.DB->Update([&](store::Tx& tx) -> Error {
      for (uint64_t i = e; i < end; ++i) {
        auto key = crypto::GenerateSecretKey(crypto::SecretKeyType::AES256);
        if (!key) return key.error();
        kms::CreateEnclaveCmd cmd;
        cmd.Name = ItemName("gen-", i);
        cmd.Enclave.Key = *key;
        cmd.Enclave.CreatedAt = now;
        if (Error err = cmd.Apply(state, tx)) return err;
      }
      return {};
    });
    if (err) return Fail(err);
    r.Enclaves = end;
    e = end;
  }
  for (uint64_t k = 0; k < o.Keys;) {
    const uint64_t end = std::min(o.Keys, k + o.PerTransaction);
    Error err = state.DB->Update([&](store::Tx& tx) -> Error {
      for (uint64_t i = k; i < end; ++i) {
        auto key = crypto::GenerateSecretKey(crypto::SecretKeyType::AES256);
        if (!key) return key.error();
        auto mac = crypto::GenerateHMACKey(crypto::Hash::SHA256);
        if (!mac) return mac.error();
        kms::CreateSecretKeyCmd cmd;
        // Key i lives in enclave i mod Enclaves, so every enclave gets its share.
        cmd.Enclave = ItemName("gen-", i % o.Enclaves);
        cmd.Name = ItemName("key-", i);
        cmd.Key.Key = *key;
        cmd.Key.HMACKey = *mac;
        cmd.Key.CreatedAt = now;
        cmd.MustNotExist = true;
        if (Error err = cmd.Apply(state, tx)) return err;
      }
      return {};
    });
    if (err) return Fail(err);
    r.Keys = end;
    k = end;
  }
  // This is taken before Close, so the final close is not timed.
  r.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (Error err = state.DB->Close()) return Fail(err);
  // If stat fails here, FileBytes stays 0.
  if (::stat(dbFile.c_str(), &st) == 0) r.FileBytes = static_cast<uint64_t>(st.st_size);
  return r;
}

}  // namespace kyrix::load
