// Writes the seed corpora of the fuzz targets: a handful of small valid inputs per target, made
// with the system's own encoders so that they stay valid when the formats change.
//
//   fuzz_seeds DIR   writes DIR/<target>/<seed> (existing files of the same name are replaced)
//
// Keys and identities are generated on every run; only the decryption target's key is fixed.

#include <openssl/evp.h>
#include <openssl/pem.h>

// Designated initializers name only the fields a seed is about; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmds/encoding.h"
#include "crypto/hmac_key.h"
#include "crypto/random.h"
#include "crypto/secret_key.h"
#include "fuzz_support.h"
#include "iam/policy.h"
#include "kms/addr.h"
#include "kms/cluster.h"
#include "kms/cmd.h"
#include "kms/hsm.h"
#include "message_types.h"
#include "mtls/certificate.h"
#include "mtls/private_key.h"
#include "request.pb.h"

namespace kyrix::fuzz {
namespace {

namespace fs = std::filesystem;
namespace m = messages;
using Bytes = std::vector<uint8_t>;

// Output directory; main sets it before any seed function runs, and every written path is built
// under it.
fs::path root;

// Reports on stderr and exits with status 1, leaving files already written in place.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "fuzz_seeds: %s\n", what.c_str());
  std::exit(1);
}

// Moves the value out of a Result, or dies with the label and the error's message.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().Message());
  return std::move(*r);
}

void must(Error err, const char* what) {
  if (err) die(std::string(what) + ": " + err.Message());
}

// Creates DIR/target on demand and truncates an existing file; the stream is checked once
// afterwards, so a failed open and a failed write both end in die.
void write(const std::string& target, const std::string& name, std::string_view data) {
  const fs::path dir = root / target;
  fs::create_directories(dir);
  std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) die("cannot write " + (dir / name).string());
}

// Prepends one selector byte: selector 1 with data {0xAA, 0xBB} writes the three bytes 01 AA BB.
void write(const std::string& target, const std::string& name, uint8_t selector,
           std::span<const uint8_t> data) {
  std::string s(1, static_cast<char>(selector));
  s.append(reinterpret_cast<const char*>(data.data()), data.size());
  write(target, name, s);
}

// Byte i is seed * 31 + i wrapped to 8 bits: seed 1 gives 31, 32, 33, ...; seed 9 starts at 23,
// since 279 wraps.
mtls::Identity identityOf(uint8_t seed) {
  std::array<uint8_t, mtls::Identity::kSize> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed * 31 + i);
  return mtls::Identity(b);
}

// cmds::Encode appends one frame for value to out; a failed encoding ends the program.
template <cmds::PBConvertible T>
Bytes frame(cmds::Command cmd, const T& value) {
  Bytes out;
  must(cmds::Encode(out, cmd, value), "encode frame");
  return out;
}

// Joins frames back to back in order, the way batch seeds carry several commands in one body.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Protobuf wire bytes from MarshalPB, the form the messages target parses after its selector byte.
template <class T>
Bytes wire(const T& value) {
  typename T::Proto msg;
  must(value.MarshalPB(msg), "marshal");
  std::string s = msg.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

// Two allow entries, one with a single wildcard pattern and one with two patterns, reused across
// the frame, batch, message and command seeds.
m::PolicyMap samplePolicy() {
  m::PolicyMap allow;
  allow[cmds::KeyStatus] = m::RuleSet{"k*"};
  allow[cmds::KeyEncrypt] = m::RuleSet{"app-*", "db"};
  return allow;
}

// The fixed time and identityOf keep this sample identical on every run.
m::KeyStatusResponse sampleKeyStatus() {
  return m::KeyStatusResponse{.Name = "k1",
                              .Version = 3,
                              .Type = crypto::SecretKeyType::AES256,
                              .CreatedAt = m::Time(std::chrono::seconds(1700000000)),
                              .CreatedBy = identityOf(1)};
}

// Sets one service account and one tag, so the seed carries list and map entries and not only
// scalars.
m::IdentityResponse sampleIdentity() {
  m::IdentityResponse r;
  r.Identity = identityOf(2);
  r.Privilege = m::Privilege::User;
  r.Policy = "p";
  r.CreatedAt = m::Time(std::chrono::seconds(1700000000));
  r.CreatedBy = identityOf(1);
  r.ServiceAccounts = {identityOf(3)};
  r.Tags = {{"team", "ops"}};
  return r;
}

// Two nodes keyed 0 and 1, with LeaderID naming node 0.
m::ServerStatusResponse sampleServerStatus() {
  m::ServerStatusResponse s;
  s.Version = "2024-01-01T00-00-00Z";
  s.APIVersion = "v1";
  s.Host = "10.0.0.1:7373";
  s.UpTime = std::chrono::seconds(90);
  s.Role = "Leader";
  s.Commit = 42;
  s.Nodes = {{0, "10.0.0.1:7373"}, {1, "10.0.0.2:7373"}};
  s.LeaderID = 0;
  s.HeartbeatInterval = std::chrono::seconds(1);
  s.ElectionTimeout = std::chrono::seconds(3);
  s.OS = "linux";
  s.CPUArch = "amd64";
  s.CPUs = 2;
  return s;
}

// Selector 0 precedes request frames and 1 response frames; request-batch holds status, encrypt
// and list frames in a row.
void framesSeeds() {
  const Bytes status = frame(cmds::KeyStatus, m::KeyStatusRequest{.Name = "k1", .Version = 2});
  m::EncryptRequest enc;
  enc.Name = "k1";
  enc.Plaintext = {'h', 'i'};
  enc.AssociatedData = {'a', 'd'};
  write("frames", "request-status", 0, status);
  write("frames", "request-batch", 0,
        concat({status, frame(cmds::KeyEncrypt, enc), frame(cmds::KeyList, m::ListRequest{})}));
  write("frames", "request-policy", 0,
        frame(cmds::PolicyCreate, m::CreatePolicyRequest{.Name = "p", .Allow = samplePolicy()}));
  m::CreateIdentityRequest id;
  id.Identity = identityOf(4);
  id.Privilege = m::Privilege::User;
  id.Tags = {{"k", "v"}};
  write("frames", "request-identity", 0, frame(cmds::IdentityCreate, id));
  write("frames", "response-status", 1, frame(cmds::KeyStatus, sampleKeyStatus()));
  write(
      "frames", "response-list", 1,
      frame(cmds::KeyList, m::ListKeysResponse{.Items = {sampleKeyStatus()}, .ContinueAt = "k2"}));
  write("frames", "response-identity", 1, frame(cmds::IdentityStatus, sampleIdentity()));
  m::ClusterStatusResponse cluster;
  // One node up with a full status and one down with an error text, so both maps hold an entry.
  cluster.NodesUp[0] = sampleServerStatus();
  cluster.NodesDown[1] = "connection refused";
  write("frames", "response-cluster", 1, frame(cmds::ClusterStatus, cluster));
}

// Selector bytes of kms_batch: caller (0 admin, 1 enclave admin, 2 user, 3 user without
// policy, 4 stranger); path index << 1 | buffered (paths: /v1/kms, /v1/kms/e, ...).
void batchSeeds() {
  // The second byte is path << 1 | 1, so the buffered bit is always set: path 1 gives 3, path 0
  // gives 1.
  auto seed = [](const std::string& name, uint8_t caller, uint8_t path, const Bytes& body) {
    std::string s{static_cast<char>(caller), static_cast<char>(path << 1 | 1)};
    s.append(body.begin(), body.end());
    write("kms_batch", name, s);
  };
  seed("admin-enclave-list", 0, 0, frame(cmds::EnclaveList, m::ListRequest{.Prefix = "e"}));
  seed("admin-key-create", 0, 1, frame(cmds::KeyCreate, m::CreateKeyRequest{.Name = "k1"}));
  seed("admin-policy-create", 0, 1,
       frame(cmds::PolicyCreate, m::CreatePolicyRequest{.Name = "q", .Allow = samplePolicy()}));
  m::EncryptRequest enc;
  enc.Name = "k1";
  enc.Plaintext = {'x'};
  // Three frames for caller 2 on path 1, joined into one body.
  seed("user-reads", 2, 1,
       concat({frame(cmds::KeyStatus, m::KeyStatusRequest{.Name = "k1"}),
               frame(cmds::KeyEncrypt, enc), frame(cmds::KeyList, m::ListRequest{.Prefix = "k"})}));
  m::CreateIdentityRequest id;
  id.Identity = identityOf(9);
  id.IsServiceAccount = true;
  seed("user-service-account", 2, 1, frame(cmds::IdentityCreate, id));
  seed("enclave-admin-delete-key", 1, 1,
       frame(cmds::KeyDelete, m::DeleteKeyRequest{.Name = "k1", .AllVersions = true}));
}

void messageSeeds() {
  // Every type from its empty message, then a few with content.
  for (size_t i = 0; i < std::tuple_size_v<MessageTypes>; ++i) {
    // An empty span leaves only the selector; an empty protobuf message parses with all fields at
    // their defaults, giving the seeds empty-0 to empty-37.
    write("messages", "empty-" + std::to_string(i), static_cast<uint8_t>(i), {});
  }
  // Selectors come from MessageIndex rather than literals, so they follow the order of
  // MessageTypes and fail to compile for a type outside it.
  write("messages", "policy", MessageIndex<m::CreatePolicyRequest>::value,
        wire(m::CreatePolicyRequest{.Name = "p", .Allow = samplePolicy(), .Deny = samplePolicy()}));
  write("messages", "key-status", MessageIndex<m::KeyStatusResponse>::value,
        wire(sampleKeyStatus()));
  write("messages", "identity", MessageIndex<m::IdentityResponse>::value, wire(sampleIdentity()));
  write("messages", "server-status", MessageIndex<m::ServerStatusResponse>::value,
        wire(sampleServerStatus()));
  write("messages", "edit-cluster", MessageIndex<m::EditClusterRequest>::value,
        wire(m::EditClusterRequest{.Host = "[::1]:7373", .Remove = {1, 2}}));
  write("messages", "delete-key", MessageIndex<m::DeleteKeyRequest>::value,
        wire(m::DeleteKeyRequest{.Name = "k", .Version = 2}));
}

template <class C>
void cmdSeed(const std::string& name, const C& cmd) {
  // The selector is the command type's numeric value, which the replicated_cmd target takes modulo
  // 16 and casts back to CmdType.
  SecureBytes b = must(kms::EncodeCmd(cmd), "encode command");
  write("replicated_cmd", name, static_cast<uint8_t>(cmd.Type()), b);
}

void cmdSeeds() {
  // A fixed time keeps these records stable apart from the generated keys.
  const auto now = kms::Time(std::chrono::seconds(1700000000));
  kms::JoinClusterCmd join;
  join.Node = kms::Addr("10.0.0.2", "7373");
  cmdSeed("join", join);

  kms::CreateEnclaveCmd enclave;
  enclave.Name = "e";
  // Freshly generated keys make the create-enclave and create-key seeds differ between runs.
  enclave.Enclave.Key = must(crypto::GenerateSecretKey(crypto::SecretKeyType::AES256), "key");
  enclave.Enclave.CreatedAt = now;
  enclave.Enclave.CreatedBy = identityOf(1);
  cmdSeed("create-enclave", enclave);

  kms::CreateSecretKeyCmd key;
  key.Enclave = "e";
  key.Name = "k1";
  key.Key.Key = must(crypto::GenerateSecretKey(crypto::SecretKeyType::AES256), "key");
  key.Key.HMACKey = must(crypto::GenerateHMACKey(crypto::Hash::SHA256), "hmac key");
  key.Key.CreatedAt = now;
  key.Key.CreatedBy = identityOf(1);
  key.MustNotExist = true;
  cmdSeed("create-key", key);

  kms::DeleteSecretKeyCmd del;
  del.Enclave = "e";
  del.Name = "k1";
  del.Version = 2;
  cmdSeed("delete-key", del);

  kms::CreateIdentityCmd id;
  id.Enclave = "e";
  id.Identity = identityOf(2);
  id.Privilege = m::Privilege::User;
  id.CreatedAt = now;
  id.CreatedBy = identityOf(1);
  id.Tags = {{"team", "ops"}};
  cmdSeed("create-identity", id);

  kms::CreatePolicyCmd policy;
  policy.Enclave = "e";
  policy.Name = "p";
  policy.Policy.Allow = samplePolicy();
  policy.Policy.CreatedAt = now;
  cmdSeed("create-policy", policy);

  kms::AssignPolicyCmd assign;
  assign.Enclave = "e";
  assign.Policy = "p";
  assign.Identity = identityOf(2);
  cmdSeed("assign-policy", assign);

  // Commit 7 carries the encoded AssignPolicy command; selector 0 sends it to the target's
  // commit-record check, which also decodes the carried command.
  kms::Commit commit{
      .Num = 7, .Type = kms::CmdType::AssignPolicy, .Cmd = must(kms::EncodeCmd(assign), "encode")};
  kms::Commit::Proto pb;
  must(commit.MarshalPB(pb), "commit");
  const std::string encoded = pb.SerializeAsString();
  write("replicated_cmd", "commit", 0, Bytes(encoded.begin(), encoded.end()));
}

void textSeeds() {
  const mtls::Identity id = identityOf(5);
  // Identity seeds have no selector byte: the text of identityOf(5), that of a default-constructed
  // identity, and the binary form.
  write("identity", "text", id.MarshalText());
  write("identity", "zero", mtls::Identity().MarshalText());
  const Bytes bin = id.MarshalBinary();
  write("identity", "binary", std::string(bin.begin(), bin.end()));

  for (auto curve : {mtls::Curve::P256, mtls::Curve::P384, mtls::Curve::P521}) {
    // One generated ECDSA key per curve, each file named by CurveName.
    auto key = must(mtls::GenerateKeyECDSA(curve), "generate key");
    write("api_key", std::string(mtls::CurveName(curve)), key.MarshalText());
  }
  write("api_key", "ed25519", "k1:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");

  write("hsm_key", "aes256", must(kms::GenerateSoftHSM(), "hsm").String());
  write("hsm_key", "chacha20", "hsm:chacha20:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");

  // IPv4, bracketed IPv6, URL-with-scheme and host-name forms, each with a port.
  write("addr", "ipv4", "127.0.0.1:7373");
  write("addr", "ipv6", "[::1]:7373");
  write("addr", "https", "https://kms.example.com:443");
  write("addr", "localhost", "localhost:1");
}

// An EC key in the legacy encrypted PEM form ("Proc-Type" and "DEK-Info" headers).
std::string legacyEncryptedKey(const mtls::PrivateKey& key, const std::string& password) {
  mtls::EVPKey pkey = must(key.Private(), "private key");
  BIO* bio = BIO_new(BIO_s_mem());
  // Traditional PEM encrypted with AES-128-CBC under password; a failed BIO allocation or a failed
  // write ends the program.
  if (!bio || PEM_write_bio_PrivateKey_traditional(
                  bio, pkey.get(), EVP_aes_128_cbc(),
                  reinterpret_cast<const unsigned char*>(password.data()),
                  static_cast<int>(password.size()), nullptr, nullptr) != 1) {
    die("cannot write the encrypted key");
  }
  char* p = nullptr;
  // BIO_get_mem_data points p into the BIO's own buffer and returns its length, so the bytes are
  // copied before BIO_free releases them.
  long n = BIO_get_mem_data(bio, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

void certSeeds() {
  // Each seed is a selector byte followed by PEM parts joined with kSeparator.
  const std::string sep(kSeparator);
  auto key = must(mtls::GenerateKeyECDSA(mtls::Curve::P256), "generate key");
  auto cert = must(mtls::GenerateCertificate(key), "certificate");
  write("cert_file", "pair",
        std::string(1, '\0') + cert.CertificatePEM + sep + std::string(cert.KeyPEM.View()));
  // Selector 1 ends with a separator and an empty last part, where the encrypted seed below puts
  // its password.
  write("cert_file", "files",
        std::string(1, '\1') + cert.CertificatePEM + sep + std::string(cert.KeyPEM.View()) + sep);
  write("cert_file", "encrypted",
        std::string(1, '\1') + cert.CertificatePEM + sep + legacyEncryptedKey(key, "secret") + sep +
            "secret");
  // Selector 2 with the certificate PEM alone.
  write("cert_file", "pool", std::string(1, '\2') + cert.CertificatePEM);
}

void clusterSeeds() {
  kms::Cluster one;
  one.Add(kms::Addr("127.0.0.1", "7373"));
  // three copies one and adds an IPv4 and an IPv6 node, so both clusters share the first node.
  kms::Cluster three = one;
  three.Add(kms::Addr("10.0.0.2", "7373"));
  three.Add(kms::Addr("fd00::3", "7373"));
  // Made here since these two files go through WriteCluster rather than write.
  fs::create_directories(root / "cluster_json");
  for (const auto& [name, c] : {std::pair{"one-node", one}, std::pair{"three-nodes", three}}) {
    const fs::path p = root / "cluster_json" / name;
    // A file from an earlier run is removed before WriteCluster writes the new one.
    fs::remove(p);
    must(kms::WriteCluster(p.string(), c), "write cluster");
  }
  // Hand-written compact JSON with non-consecutive node ids 0 and 5.
  write("cluster_json", "compact", R"({"nodes":{"0":"a:1","5":"[::1]:2"}})");
}

void configSeeds() {
  const auto key = must(mtls::GenerateKeyECDSA(mtls::Curve::P256), "generate key");
  write("server_config", "minimal",
        "version: v1\nadmin:\n  identity: " + identityOf(6).MarshalText() + "\n");
  // Block-style YAML with a two-unit duration, a generated API key and two certificate entries,
  // the second with a password.
  write("server_config", "full",
        fmt::format(R"(version: v1
admin:
  identity: {}
heartbeat: 1m30s
tls:
  key: {}
  ca: /etc/kyrix/ca
  certs:
    - key: /etc/kyrix/a.key
      cert: /etc/kyrix/a.crt
    - key: /etc/kyrix/b.key
      cert: /etc/kyrix/b.crt
      password: pw
)",
                    identityOf(6).MarshalText(), key.MarshalText()));
  write("server_config", "flow", "{version: v1, heartbeat: 500ms, tls: {certs: []}}\n");
}

void logRequestSeeds() {
  // Every shown field is set, including a negative level and since; selector 0 makes
  // log_request_fuzz decode it as binary.
  quexa::kms::LogRequest req;
  req.set_level(-4);
  req.set_message("failed");
  req.set_method("POST");
  req.set_path("/v1/kms/");
  req.set_identity(identityOf(7).MarshalText());
  req.set_ip("::ffff:10.0.0.1");
  req.set_tracelevel(8);
  req.mutable_since()->set_seconds(1700000000);
  std::string bin = req.SerializeAsString();
  write("log_request", "binary", 0, Bytes(bin.begin(), bin.end()));
  // Selector 1 has its low bit set, so the target decodes this text as JSON.
  const std::string json =
      R"({"level":4,"message":"x","since":"2024-01-01T00:00:00Z","ip":"10.1.2.3","trace_level":0})";
  write("log_request", "json", 1, Bytes(json.begin(), json.end()));
}

void decryptSeeds() {
  const std::string sep(kSeparator);
  // Built from the fixed kDecryptKey rather than a generated key.
  auto key = must(crypto::NewSecretKey(crypto::SecretKeyType::AES256, kDecryptKey), "key");
  const std::string ad = "context";
  // Plaintexts of 0, 8 and 100 bytes, sealed with associated data "context", give the files
  // ciphertext-0, ciphertext-8 and ciphertext-100.
  for (const std::string& plain : {std::string(), std::string("data key"), std::string(100, 'p')}) {
    Bytes sealed = must(key.Encrypt(Bytes(plain.begin(), plain.end()), Bytes(ad.begin(), ad.end())),
                        "encrypt");
    write("decrypt", "ciphertext-" + std::to_string(plain.size()),
          std::string(1, '\0') + ad + sep + std::string(sealed.begin(), sealed.end()));
  }
  // Selector 1 carries plaintext instead of a ciphertext after the same associated data.
  write("decrypt", "plaintext", std::string(1, '\1') + ad + sep + "some plaintext");
}

void policySeeds() {
  // An even first byte reaches the policy-map reader and an odd one the rule-set reader; the
  // values here are a string, an array and an object.
  write("policy_json", "policy",
        std::string(1, '\0') +
            R"({"KEY:STATUS": ["k*", "app-*"], "key:encrypt": "db", "POLICY:GET": {"p": {}}})");
  write("policy_json", "null-policy", std::string(1, '\0') + "null");
  // Includes the empty pattern, which a rule set that reads must never hold.
  write("policy_json", "rules-array", std::string(1, '\1') + R"(["a", "b*", ""])");
  write("policy_json", "rules-object", std::string(1, '\1') + R"({"x": null, "y*": {}})");
  write("policy_json", "rules-string", std::string(1, '\1') + R"("k")");
}

void querySeeds() {
  const std::string sep(kSeparator);
  write("api_query", "pprof", std::string(1, '\0') + "cpu=true&heap=false&thread=runtime&block=10");
  // One query with a percent escape, a plus sign, an invalid escape, an empty key and a key
  // without a value.
  write("api_query", "escaped", std::string(1, '\0') + "level=de%62ug&a+b=%zz&=x&mutex");
  write("api_query", "encoded", std::string(1, '\1') + "level" + sep + "debug & more");
  write("api_query", "ipv6", std::string(1, '\0') + "[::1]:7373");
}

// Nine-byte header: three length bytes high first, type, flags, then four stream-id bytes. Type 0,
// flags 1, stream 1 and payload "abcd" give 00 00 04 00 01 00 00 00 01, then abcd.
std::string h2Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(payload.size() >> 16));
  f.push_back(static_cast<char>(payload.size() >> 8));
  f.push_back(static_cast<char>(payload.size()));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  f.push_back(static_cast<char>(stream >> 24));
  f.push_back(static_cast<char>(stream >> 16));
  f.push_back(static_cast<char>(stream >> 8));
  f.push_back(static_cast<char>(stream));
  f.append(payload);
  return f;
}

// HTTP/2 connections: selector 2 (3 with a certificate), then the frames after the preface.
void transportH2Seeds() {
  // Selector 2 without a client certificate, 3 with one.
  auto conn = [](const std::string& name, bool cert, const std::string& frames) {
    write("transport", name, std::string(1, cert ? '\3' : '\2') + frames);
  };
  // HPACK: static-table method and scheme, literal :authority and :path (indexed names).
  auto block = [](bool post, std::string_view path, std::string_view length = {}) {
    std::string b;
    // 0x83 when post, 0x82 otherwise, then the fixed scheme byte.
    b.push_back(static_cast<char>(post ? 0x83 : 0x82));
    b.push_back(static_cast<char>(0x87));
    b += std::string("\x41\x01x", 3);
    b.push_back(0x04);
    // Each length is one raw byte, so the path must stay short; the cast drops anything above 255.
    b.push_back(static_cast<char>(path.size()));
    b.append(path);
    if (!length.empty()) {
      b += std::string("\x0f\x0d", 2);  // content-length, static index 28
      b.push_back(static_cast<char>(length.size()));
      b.append(length);
    }
    return b;
  };
  // An empty type-4 frame on stream 0 opens every connection.
  const std::string settings = h2Frame(4, 0, 0, "");
  conn("h2-get", false, settings + h2Frame(1, 5, 1, block(false, "/version")));
  // The content-length "4" matches the four-byte data frame after it on stream 1.
  conn("h2-kms-post", true,
       settings + h2Frame(1, 4, 1, block(true, "/v1/kms/e", "4")) + h2Frame(0, 1, 1, "abcd"));
  // Announces 100 bytes on stream 1, then sends a type-3 frame for that stream instead of a body.
  conn("h2-reset", true,
       settings + h2Frame(1, 4, 1, block(true, "/v1/db", "100")) +
           h2Frame(3, 0, 1, std::string("\0\0\0\x08", 4)));
  // Stream 0 only: an eight-byte type-6 payload, a four-byte type-8 payload, and a type-4 frame
  // with flags 1.
  conn("h2-ping-window", false,
       settings + h2Frame(6, 0, 0, "12345678") + h2Frame(8, 0, 0, std::string("\0\0\x10\0", 4)) +
           h2Frame(4, 1, 0, ""));
  std::string b = block(false, "/v1/health/live");
  // The block splits after its third byte, inside the :authority field, across a type-1 and a
  // type-9 frame on stream 1.
  conn("h2-continuation", false,
       settings + h2Frame(1, 1, 1, b.substr(0, 3)) + h2Frame(9, 4, 1, b.substr(3)));
}

// Whole connections: the first byte chooses the client certificate (odd: present one).
void transportSeeds() {
  // Selector 0 without a client certificate, 1 with one, then the raw HTTP/1 bytes.
  auto conn = [](const std::string& name, bool cert, const std::string& bytes) {
    write("transport", name, std::string(1, cert ? '\1' : '\0') + bytes);
  };
  const std::string get = "GET /version HTTP/1.1\r\nHost: x\r\n\r\n";
  conn("get", false, get);
  conn("pipelined", false, get + "GET /v1/health/ready HTTP/1.1\r\nHost: x\r\n\r\n" + get);
  conn("head-http10", false, "HEAD /v1/health/live HTTP/1.0\r\n\r\n");
  conn("kms-post", true,
       "POST /v1/kms/e HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
       "Content-Length: 4\r\n\r\nabcd");
  // A chunked body with a trailer field, followed by a second request on the same connection.
  conn("chunked-trailer", true,
       "POST /v1/kms HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n" +
           get);
  conn("expect-continue", true,
       "PUT /v1/db HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nabcd");
  // A body exactly as long as the declared 1001 bytes.
  conn("body-too-large", true,
       "POST /v1/rpc/vote HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n" +
           std::string(1001, 'v'));
  // Declares 10 bytes but sends 2, so the input ends mid-body.
  conn("short-body", true, "POST /v1/kms HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab");
  conn("bad-escape", false, "GET /v1/kms/%zz HTTP/1.1\r\nHost: x\r\n\r\n");
  conn("invalid-utf8", true,
       "POST /v1/kms/enc%ffB HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  // Header fields at the parser's per-field bound, and one byte past it.
  for (size_t n : {size_t{65533}, size_t{65534}}) {
    // Each n gives a value, a name and a trailer value of that length: six seeds in all.
    conn("value-" + std::to_string(n), false,
         "GET /version HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(n, 'v') + "\r\n\r\n");
    conn("name-" + std::to_string(n), false,
         "GET /version HTTP/1.1\r\nHost: x\r\n" + std::string(n, 'N') + ": v\r\n\r\n");
    conn("trailer-" + std::to_string(n), false,
         "POST /version HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n"
         "X-T: " +
             std::string(n, 't') + "\r\n\r\n");
  }
  conn("absolute-form", false, "GET https://h/v1/health/live?x HTTP/1.1\r\nHost: h\r\n\r\n");
}

}  // namespace
}  // namespace kyrix::fuzz

int main(int argc, char** argv) {
  using namespace kyrix::fuzz;
  // A wrong argument count prints usage and returns 2; failures inside the seed functions exit
  // with 1 through die.
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  // Set before any seed function, as every write builds its path from it; both transport functions
  // fill one transport directory, told apart by selectors 0-1 and 2-3.
  root = argv[1];
  framesSeeds();
  batchSeeds();
  messageSeeds();
  cmdSeeds();
  textSeeds();
  certSeeds();
  clusterSeeds();
  configSeeds();
  logRequestSeeds();
  decryptSeeds();
  policySeeds();
  querySeeds();
  transportSeeds();
  transportH2Seeds();
  return 0;
}
