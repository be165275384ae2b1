// kyrix client library: a Client talks to the nodes of one kyrix cluster.
//
//   kyrix::ClientOptions opts;
//   opts.endpoints = {"10.0.0.1:7373", "10.0.0.2:7373", "10.0.0.3:7373"};
//   opts.api_key = "k2:...";                   // the identity the cluster knows
//   opts.ca_file = "/etc/kyrix/ca.pem";         // whom to trust (default: the system roots)
//   kyrix::StatusOr<kyrix::Client> client = kyrix::Client::Open(opts);
//   if (!client.ok()) { ... client.status() ... }
//   kyrix::StatusOr<kyrix::DataKey> dk = client->GenerateDataKey("payments", "customers");
//
// Authentication: the client authenticates every connection with a client certificate made
// from the API key; the key's identity ("h1:...", see IdentityOf) is what enclaves, policies
// and identities on the servers refer to.
//
// Failover: requests that name no node go to a node picked at random among those that have not
// failed recently. When a node cannot be reached (refused, reset, TLS failure, time-out) the
// same request goes to the next node, each node at most once; a node that failed is avoided
// for ClientOptions::failure_window. An answer from a server, even a refusal, is never retried
// by the library: a kUnavailable status from a server (no leader, a change not yet replicated)
// is the caller's to retry, and only the caller knows whether its request may be repeated.
//
// Errors: every operation returns a Status or StatusOr (kyrix/status.h); nothing throws except
// std::bad_alloc when memory runs out.
//
// Thread safety: a Client may be used by any number of threads at once; its connections (kept
// alive, HTTP/2 where the server offers it) are shared by all of them. Copies of a Client are
// cheap and share one set of connections; the connections close when the last copy (and the
// last Listing made from one) is gone. A moved-from Client answers every call with
// kInvalidArgument.
//
// Ownership: arguments are read during the call only; results belong to the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kyrix/listing.h"
#include "kyrix/status.h"
#include "kyrix/types.h"

namespace kyrix {

struct ClientOptions {
  // The nodes, each "host:port" (a leading "https://" is allowed). None: 127.0.0.1:7373.
  std::vector<std::string> endpoints;
  // The API key, "k2:...". Required. The string is only read by Open; wipe your copy after.
  std::string api_key;

  // Trust: a PEM file, or a directory of PEM files, whose certificates are trusted as roots in
  // addition to the system's. Empty: the system's roots only.
  std::string ca_file;
  // The server name to ask for and verify instead of each endpoint's host.
  std::string server_name;
  // No verification of the servers' certificates at all. For tests only: anyone on the path
  // can then read and change the traffic.
  bool insecure_skip_verify = false;

  // Limit of each operation, retries on other nodes included; zero: no limit beyond the
  // transport's own (30 s to connect, 10 s for a TLS handshake).
  std::chrono::milliseconds timeout{0};
  // How long a node that could not be reached is avoided; zero: 30 s.
  std::chrono::milliseconds failure_window{0};

  // Options from the environment, as the kyrix tool reads them: the nodes from
  // QUEXA_KMS_SERVER (comma-separated), the API key from QUEXA_KMS_API_KEY. kInvalidArgument
  // when QUEXA_KMS_API_KEY is unset or empty.
  static StatusOr<ClientOptions> FromEnvironment();
};

class Client {
 public:
  // Checks the options, parses the API key and makes its client certificate. Connects lazily:
  // an unreachable cluster shows in the first operation, not here.
  static StatusOr<Client> Open(const ClientOptions& options);

  Client(const Client&) = default;
  Client& operator=(const Client&) = default;
  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;
  ~Client();

  // The nodes the client balances over, "host:port", in the configured order.
  std::vector<std::string> Hosts() const;

  // ---- enclaves (system administrators) ----
  Status CreateEnclave(const std::string& name);
  Status DeleteEnclave(const std::string& name);
  StatusOr<EnclaveInfo> DescribeEnclave(const std::string& name);
  Listing<EnclaveInfo> ListEnclaves(const ListOptions& options = ListOptions());

  // ---- keys ----
  // A new key with its first version; kConflict when the name is taken.
  Status CreateKey(const std::string& enclave, const std::string& name,
                   KeyType type = KeyType::kDefault);
  // A new version of an existing key: new encryptions use it, older versions still decrypt
  // what they sealed. kNotFound when the key does not exist.
  Status RotateKey(const std::string& enclave, const std::string& name,
                   KeyType type = KeyType::kDefault);
  // A key with the given raw material (32 bytes for AES-256).
  Status ImportKey(const std::string& enclave, const std::string& name, const SecretBytes& key,
                   KeyType type = KeyType::kAES256);
  // Deletes one version (0: the latest) of a key.
  Status DeleteKeyVersion(const std::string& enclave, const std::string& name,
                          std::int64_t version = 0);
  // Deletes a key with all its versions.
  Status DeleteKey(const std::string& enclave, const std::string& name);
  // One version (0: the latest).
  StatusOr<KeyInfo> DescribeKey(const std::string& enclave, const std::string& name,
                                std::int64_t version = 0);
  // The latest version of each key.
  Listing<KeyInfo> ListKeys(const std::string& enclave, const ListOptions& options = ListOptions());

  // ---- cryptography with a named key ----
  // Seals a small message (up to a few KiB; use a data key for more) with the latest version.
  // associated_data is authenticated, not encrypted: decryption needs the same bytes.
  StatusOr<Ciphertext> Encrypt(const std::string& enclave, const std::string& key,
                               const SecretBytes& plaintext, const Bytes& associated_data = {});
  // Opens what Encrypt or GenerateDataKey sealed; kInvalidArgument when the ciphertext or the
  // associated data is wrong.
  StatusOr<SecretBytes> Decrypt(const std::string& enclave, const std::string& key,
                                const Ciphertext& ciphertext, const Bytes& associated_data = {});
  // Several decryptions with one key in one request; the results are in input order.
  StatusOr<std::vector<SecretBytes>> DecryptBatch(const std::string& enclave,
                                                  const std::string& key,
                                                  const std::vector<Ciphertext>& ciphertexts,
                                                  const Bytes& associated_data = {});
  // A fresh random data key of `length` bytes, in plain and sealed by the latest version.
  StatusOr<DataKey> GenerateDataKey(const std::string& enclave, const std::string& key,
                                    const Bytes& associated_data = {}, std::int64_t length = 32);

  // ---- policies (enclave administrators) ----
  Status CreatePolicy(const std::string& enclave, const std::string& name, const Policy& policy);
  Status DeletePolicy(const std::string& enclave, const std::string& name);
  StatusOr<PolicyInfo> GetPolicy(const std::string& enclave, const std::string& name);
  // Makes the policy the rule set of identity ("h1:...").
  Status AssignPolicy(const std::string& enclave, const std::string& policy,
                      const std::string& identity);
  Listing<PolicyEntry> ListPolicies(const std::string& enclave,
                                    const ListOptions& options = ListOptions());

  // ---- identities ----
  Status CreateIdentity(const std::string& enclave, const std::string& identity,
                        const IdentityOptions& options = IdentityOptions());
  Status DeleteIdentity(const std::string& enclave, const std::string& identity);
  StatusOr<IdentityInfo> DescribeIdentity(const std::string& enclave, const std::string& identity);
  Listing<IdentityInfo> ListIdentities(const std::string& enclave,
                                       const ListOptions& options = ListOptions());

  class Impl;  // opaque
  // Made by the library (Open); programs cannot make an Impl.
  explicit Client(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// ---- API keys (local; no server involved) ----

// A new random API key, "k2:..." on P-256. A secret: store it like a password.
StatusOr<std::string> GenerateAPIKey();
// The identity "h1:..." of an API key: what a server sees when a client uses that key.
StatusOr<std::string> IdentityOf(const std::string& api_key);

}  // namespace kyrix
