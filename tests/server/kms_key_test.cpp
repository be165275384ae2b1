// Key operations of the KMS endpoint.

#include <gtest/gtest.h>

// Designated initializers name only the fields a case is about; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <string>
#include <vector>

#include "crypto/secret_key.h"
#include "server/kms_testing.h"
#include "support/status.h"

namespace kyrix::server {
namespace {

using messages::KeyStatusRequest;
using messages::KeyStatusResponse;
using messages::Privilege;
using testing::Concat;
using testing::DecodeFrames;
using testing::RandomIdentity;

// Copies the characters of s into a byte vector, the form the local SecretKey::Decrypt call takes
// for its associated data.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Encodes a raw protobuf message as one frame for cmd; an encoding failure is only a non-fatal
// expectation, so the test goes on with whatever out holds.
std::vector<uint8_t> frame(cmds::Command cmd, const google::protobuf::MessageLite& m) {
  std::vector<uint8_t> out;
  EXPECT_OK(cmds::EncodePB(out, cmd, m));
  return out;
}

// Version 0 is the default, and the tests below use it to ask for the latest version of the key;
// the associated data defaults to empty.
quexa::kms::EncryptRequest encryptReq(std::string name, std::string plaintext, std::string ad = "",
                                      uint32_t version = 0) {
  quexa::kms::EncryptRequest m;
  m.set_name(std::move(name));
  m.set_plaintext(std::move(plaintext));
  m.set_associateddata(std::move(ad));
  m.set_version(version);
  return m;
}

// The ciphertext bytes are copied into the protobuf field; version 0 selects the latest key
// version, not the one the ciphertext was sealed under.
quexa::kms::DecryptRequest decryptReq(std::string name, const std::vector<uint8_t>& ciphertext,
                                      std::string ad = "", uint32_t version = 0) {
  quexa::kms::DecryptRequest m;
  m.set_name(std::move(name));
  m.set_ciphertext(ciphertext.data(), ciphertext.size());
  m.set_associateddata(std::move(ad));
  m.set_version(version);
  return m;
}

// A length of 0 is valid; GenerateDataKeys expects it to yield a 32-byte data key.
quexa::kms::GenerateKeyRequest generateReq(std::string name, uint32_t length, std::string ad = "") {
  quexa::kms::GenerateKeyRequest m;
  m.set_name(std::move(name));
  m.set_length(length);
  m.set_associateddata(std::move(ad));
  return m;
}

// Every test runs as admin_ inside a fresh enclave "e" of the one-node cluster.
class KMSKeyTest : public testing::KMSTest {
 protected:
  // The base SetUp must run first, because it builds the node and the handler that CreateEnclave
  // posts to.
  void SetUp() override {
    KMSTest::SetUp();
    CreateEnclave("e");
  }

  // Unlike MustRun, which encodes messages:: types, this posts a raw protobuf frame and leaves the
  // status unchecked, so callers can inspect refusals.
  std::unique_ptr<testing::FakeCall> post(const google::protobuf::MessageLite& m,
                                          cmds::Command cmd) {
    return Post(EnclavePath("e"), admin_, frame(cmd, m));
  }

  // Expects a 200 reply with exactly one frame; if nothing decodes, a default response is returned
  // so later checks fail instead of indexing an empty vector.
  messages::EncryptResponse encrypt(const quexa::kms::EncryptRequest& m) {
    auto call = post(m, cmds::KeyEncrypt);
    EXPECT_EQ(call->Response.Status(), 200) << call->ErrorMessage();
    auto out = DecodeFrames<messages::EncryptResponse>(call->Response.Body(), cmds::KeyEncrypt);
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? messages::EncryptResponse{} : out[0];
  }

  // The status and, on success, the plaintext of a decryption.
  std::pair<int, std::string> decrypt(const quexa::kms::DecryptRequest& m) {
    auto call = post(m, cmds::KeyDecrypt);
    // On a refusal the server's error message stands in for the plaintext, so tests can compare
    // against pairs such as {400, "ciphertext is not authentic"}.
    if (call->Response.Status() != 200) return {call->Response.Status(), call->ErrorMessage()};
    auto out = DecodeFrames<messages::DecryptResponse>(call->Response.Body(), cmds::KeyDecrypt);
    EXPECT_EQ(out.size(), 1u);
    // Status 0 marks a 200 reply that held no decodable frame, which no HTTP status can be
    // mistaken for.
    if (out.empty()) return {0, ""};
    return {200, std::string(out[0].Plaintext.begin(), out[0].Plaintext.end())};
  }

  // Version 0 asks for the latest version: after one AddVersion, status("k") reports 2 while
  // status("k", 1) reports the first.
  KeyStatusResponse status(const std::string& name, int64_t version = 0) {
    auto call =
        MustRun("e", admin_, cmds::KeyStatus, KeyStatusRequest{.Name = name, .Version = version});
    auto out = DecodeFrames<KeyStatusResponse>(call->Response.Body(), cmds::KeyStatus);
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? KeyStatusResponse{} : out[0];
  }
};

TEST_F(KMSKeyTest, CreateAndAddVersions) {
  CreateKey("e", "k");
  auto v1 = status("k");
  EXPECT_EQ(v1.Name, "k");
  EXPECT_EQ(v1.Version, 1);
  EXPECT_EQ(v1.Type, crypto::SecretKeyType::AES256);
  EXPECT_EQ(v1.CreatedBy, admin_);

  // Without AddVersion, a second create of an existing name is a conflict rather than a new
  // version.
  EXPECT_EQ(Refusal("e", admin_, cmds::KeyCreate, messages::CreateKeyRequest{.Name = "k"}),
            std::make_pair(409, std::string("key already exists")));
  EXPECT_EQ(
      Refusal("e", admin_, cmds::KeyCreate,
              messages::CreateKeyRequest{.Name = "c", .Type = crypto::SecretKeyType::ChaCha20}),
      std::make_pair(400, std::string("secret key type 'ChaCha20' is not supported")));

  // A second version by another creator becomes the latest; version 1 keeps its own data.
  const auto enclaveAdmin = RandomIdentity();
  // A second Admin distinct from admin_, so CreatedBy tells the two versions apart.
  AddIdentity("e", enclaveAdmin, Privilege::Admin);
  MustRun("e", enclaveAdmin, cmds::KeyCreate,
          messages::CreateKeyRequest{.Name = "k", .AddVersion = true});
  auto latest = status("k");
  EXPECT_EQ(latest.Version, 2);
  EXPECT_EQ(latest.CreatedBy, enclaveAdmin);
  // GE rather than GT, since both creates may fall within the same clock reading.
  EXPECT_GE(latest.CreatedAt, v1.CreatedAt);
  auto first = status("k", 1);
  EXPECT_EQ(first.Version, 1);
  EXPECT_EQ(first.CreatedBy, admin_);
  EXPECT_EQ(first.CreatedAt, v1.CreatedAt);
  // A version past the latest is refused with the same message as a missing key.
  EXPECT_EQ(Refusal("e", admin_, cmds::KeyStatus, KeyStatusRequest{.Name = "k", .Version = 7}),
            std::make_pair(404, std::string("key does not exist")));

  // AddVersion also creates a key that does not exist yet.
  CreateKey("e", "fresh", /*addVersion=*/true);
  EXPECT_EQ(status("fresh").Version, 1);
}

TEST_F(KMSKeyTest, RejectsInvalidNamesAndPrefixes) {
  // Each bad name goes through create, status and encrypt to show they share one validation
  // message; 81 'k' characters is refused as too long.
  for (const std::string& name :
       std::vector<std::string>{"", "a.b", "-a", "_", std::string(81, 'k')}) {
    SCOPED_TRACE(name);
    // The message embeds the name, so the empty name appears as ''.
    const std::string msg =
        fmt::format("key name '{}' is empty, too long or contains invalid characters", name);
    EXPECT_EQ(Refusal("e", admin_, cmds::KeyCreate, messages::CreateKeyRequest{.Name = name}),
              std::make_pair(400, msg));
    EXPECT_EQ(Refusal("e", admin_, cmds::KeyStatus, KeyStatusRequest{.Name = name}),
              std::make_pair(400, msg));
    // Encrypt goes through post, not Refusal, because its request is a raw protobuf message.
    auto call = post(encryptReq(name, "x"), cmds::KeyEncrypt);
    EXPECT_EQ(call->Response.Status(), 400);
    EXPECT_EQ(call->ErrorMessage(), msg);
  }
  // Prefixes refuse '.' and '*' as names do, while a trailing '-' is accepted.
  EXPECT_EQ(Refusal("e", admin_, cmds::KeyList, messages::ListRequest{.Prefix = "team.*"}),
            std::make_pair(400, std::string("prefix 'team.*' is too long or contains invalid "
                                            "characters")));
  MustRun("e", admin_, cmds::KeyList, messages::ListRequest{.Prefix = "team-"});
}

TEST_F(KMSKeyTest, ImportedKeysEncryptInTheSharedFormat) {
  messages::ImportKeyRequest short16{.Name = "short"};
  // 16 bytes of key material is refused for the default AES256 type; 32 bytes below is accepted.
  short16.Key.assign(16, 0x22);
  EXPECT_EQ(Refusal("e", admin_, cmds::KeyImport, short16),
            std::make_pair(400, std::string("invalid secret key")));
  // The refused import leaves exactly one ERROR record in the log that SetUp installed.
  EXPECT_EQ(Errors().size(), 1u);

  // The material is kept so the test can rebuild the same key locally.
  std::vector<uint8_t> material(32);
  ASSERT_OK(crypto::ReadRandom(material));
  messages::ImportKeyRequest import{.Name = "imported"};
  import.Key.assign(material.begin(), material.end());
  MustRun("e", admin_, cmds::KeyImport, import);
  // Import, like create, refuses a name that already exists.
  EXPECT_EQ(Refusal("e", admin_, cmds::KeyImport, import),
            std::make_pair(409, std::string("key already exists")));

  // What the server encrypts under the imported key opens with the same key material here.
  auto sealed = encrypt(encryptReq("imported", "hello", "ad"));
  EXPECT_EQ(sealed.Version, 1);
  // Opening the server's ciphertext with a locally built key shows that the reply is exactly the
  // SecretKey format, with no wrapping added by the endpoint.
  auto local = crypto::NewSecretKey(crypto::SecretKeyType::AES256, material);
  ASSERT_TRUE(local);
  auto opened = local->Decrypt(sealed.Ciphertext, bytes("ad"));
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "hello");
}

TEST_F(KMSKeyTest, EncryptDecryptWithVersionsAndAssociatedData) {
  CreateKey("e", "k");
  auto v1 = encrypt(encryptReq("k", "secret one", "ctx"));
  EXPECT_EQ(v1.Version, 1);
  // Ciphertext length is the plaintext length plus the fixed kOverhead: 10 bytes of "secret one"
  // give 10 + kOverhead.
  EXPECT_EQ(v1.Ciphertext.size(), std::string("secret one").size() + crypto::SecretKey::kOverhead);
  CreateKey("e", "k", /*addVersion=*/true);
  auto v2 = encrypt(encryptReq("k", "secret two", "ctx"));
  EXPECT_EQ(v2.Version, 2);
  // An explicit version 1 still encrypts after version 2 exists; its associated data is empty.
  auto explicit1 = encrypt(encryptReq("k", "again", "", 1));
  EXPECT_EQ(explicit1.Version, 1);

  const std::pair<int, std::string> notAuthentic{400, "ciphertext is not authentic"};
  EXPECT_EQ(decrypt(decryptReq("k", v1.Ciphertext, "ctx", 1)),
            std::make_pair(200, std::string("secret one")));
  EXPECT_EQ(decrypt(decryptReq("k", v2.Ciphertext, "ctx")),
            std::make_pair(200, std::string("secret two")));
  // The version is never taken from the ciphertext: version 0 means the latest.
  EXPECT_EQ(decrypt(decryptReq("k", v1.Ciphertext, "ctx")), notAuthentic);
  // The right version with the wrong associated data also fails authentication.
  EXPECT_EQ(decrypt(decryptReq("k", v1.Ciphertext, "other", 1)), notAuthentic);
  // Bytes that no encryption produced are refused with the same 400 as a wrong version or wrong
  // data.
  EXPECT_EQ(decrypt(decryptReq("k", std::vector<uint8_t>(43, 0), "", 1)), notAuthentic);

  const std::pair<int, std::string> noVersion{404, "key version does not exist"};
  // A missing version gives its own 404 message on both encrypt and decrypt, distinct from "key
  // does not exist".
  auto call = post(encryptReq("k", "x", "", 7), cmds::KeyEncrypt);
  EXPECT_EQ(std::make_pair(call->Response.Status(), call->ErrorMessage()), noVersion);
  EXPECT_EQ(decrypt(decryptReq("k", v1.Ciphertext, "ctx", 7)), noVersion);

  // An empty plaintext round-trips (its field is left out of the reply).
  auto empty = encrypt(encryptReq("k", ""));
  // An empty plaintext yields a ciphertext of exactly kOverhead bytes.
  EXPECT_EQ(empty.Ciphertext.size(), crypto::SecretKey::kOverhead);
  EXPECT_EQ(decrypt(decryptReq("k", empty.Ciphertext)), std::make_pair(200, std::string()));

  // An unknown key name is a 404, not a validation error.
  call = post(encryptReq("missing", "x"), cmds::KeyEncrypt);
  EXPECT_EQ(call->Response.Status(), 404);
  EXPECT_EQ(call->ErrorMessage(), "key does not exist");
}

TEST_F(KMSKeyTest, BatchedEncryptionsAnswerInOrder) {
  CreateKey("e", "k");
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint8_t> body;
  // Frame i holds i*40 copies of the letter 'a'+i with associated data str(i): i=0 is empty, i=7
  // is 280 bytes of 'h', and i=19 is 760 bytes of 't'.
  for (int i = 0; i < 20; ++i) {
    // Some plaintexts exceed the 256 bytes reserved per command.
    auto f = frame(cmds::KeyEncrypt,
                   encryptReq("k", std::string(i * 40, char('a' + i)), std::to_string(i)));
    body.insert(body.end(), f.begin(), f.end());
  }
  // All 20 frames travel in one body, so the reply must hold 20 frames in request order.
  auto call = Post(EnclavePath("e"), admin_, body);
  ASSERT_EQ(call->Response.Status(), 200) << call->ErrorMessage();
  auto sealed = DecodeFrames<messages::EncryptResponse>(call->Response.Body(), cmds::KeyEncrypt);
  ASSERT_EQ(sealed.size(), 20u);

  body.clear();
  for (int i = 0; i < 20; ++i) {
    // Each ciphertext is paired with its own index as associated data, so any reordering of
    // replies would fail authentication rather than just mismatch.
    auto f = frame(cmds::KeyDecrypt, decryptReq("k", sealed[i].Ciphertext, std::to_string(i)));
    body.insert(body.end(), f.begin(), f.end());
  }
  call = Post(EnclavePath("e"), admin_, body);
  ASSERT_EQ(call->Response.Status(), 200) << call->ErrorMessage();
  auto opened = DecodeFrames<messages::DecryptResponse>(call->Response.Body(), cmds::KeyDecrypt);
  ASSERT_EQ(opened.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(std::string(opened[i].Plaintext.begin(), opened[i].Plaintext.end()),
              std::string(i * 40, char('a' + i)));
  }
}

TEST_F(KMSKeyTest, GenerateDataKeys) {
  CreateKey("e", "k");
  // Pairs of requested length and expected data-key size: 0 gives the default 32, while 1 and 1024
  // are returned as asked.
  const std::vector<std::pair<uint32_t, size_t>> lengths = {{0, 32}, {1, 1}, {1024, 1024}};
  for (auto [length, want] : lengths) {
    SCOPED_TRACE(length);
    auto call = post(generateReq("k", length, "file-1"), cmds::KeyGenerate);
    ASSERT_EQ(call->Response.Status(), 200) << call->ErrorMessage();
    auto out =
        DecodeFrames<messages::GenerateKeyResponse>(call->Response.Body(), cmds::KeyGenerate);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Version, 1);
    EXPECT_EQ(out[0].Plaintext.size(), want);
    EXPECT_EQ(out[0].Ciphertext.size(), want + crypto::SecretKey::kOverhead);
    const std::string dataKey(out[0].Plaintext.begin(), out[0].Plaintext.end());
    // The wrapped data key opens through ordinary decrypt under the same associated data and
    // yields the plaintext key.
    EXPECT_EQ(decrypt(decryptReq("k", out[0].Ciphertext, "file-1", 1)),
              std::make_pair(200, dataKey));
    EXPECT_EQ(decrypt(decryptReq("k", out[0].Ciphertext, "file-2", 1)),
              std::make_pair(400, std::string("ciphertext is not authentic")));
  }
  // 1025, one past the largest accepted length, is refused.
  auto call = post(generateReq("k", 1025), cmds::KeyGenerate);
  EXPECT_EQ(call->Response.Status(), 400);
  EXPECT_EQ(call->ErrorMessage(), "request key length too large");
}

TEST_F(KMSKeyTest, ListPages) {
  // Keys are created out of order to show that listing sorts by name.
  for (const char* name : {"c", "a", "b"}) CreateKey("e", name);
  // Lists with a page limit of 2 starting at continueAt and returns the single reply frame.
  auto list = [&](std::string continueAt) {
    auto call = MustRun("e", admin_, cmds::KeyList,
                        messages::ListRequest{.ContinueAt = continueAt, .Limit = 2});
    auto out = DecodeFrames<messages::ListKeysResponse>(call->Response.Body(), cmds::KeyList);
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? messages::ListKeysResponse{} : out[0];
  };
  auto page = list("");
  ASSERT_EQ(page.Items.size(), 2u);
  EXPECT_EQ(page.Items[0].Name, "a");
  EXPECT_EQ(page.Items[1].Name, "b");
  // ContinueAt names the first item of the next page, not the last item of this one.
  EXPECT_EQ(page.ContinueAt, "c");
  for (const auto& item : page.Items) {
    // List entries carry version 0 and the key's type and creator.
    EXPECT_EQ(item.Version, 0);
    EXPECT_EQ(item.Type, crypto::SecretKeyType::AES256);
    EXPECT_EQ(item.CreatedBy, admin_);
  }
  page = list("c");
  ASSERT_EQ(page.Items.size(), 1u);
  EXPECT_EQ(page.Items[0].Name, "c");
  // An empty ContinueAt marks the last page.
  EXPECT_EQ(page.ContinueAt, "");

  // Listing in an unknown enclave is a 404.
  EXPECT_EQ(Refusal("gone", admin_, cmds::KeyList, messages::ListRequest{}),
            std::make_pair(404, std::string("enclave does not exist")));
}

TEST_F(KMSKeyTest, DeleteVersionsAndKeys) {
  CreateKey("e", "single");
  // A delete without a version removes the key's only version, and with it the key.
  MustRun("e", admin_, cmds::KeyDelete, messages::DeleteKeyRequest{.Name = "single"});
  EXPECT_EQ(Refusal("e", admin_, cmds::KeyStatus, KeyStatusRequest{.Name = "single"}),
            std::make_pair(404, std::string("key does not exist")));
  EXPECT_EQ(Refusal("e", admin_, cmds::KeyDelete, messages::DeleteKeyRequest{.Name = "single"}),
            std::make_pair(404, std::string("key does not exist")));

  CreateKey("e", "multi");
  CreateKey("e", "multi", true);
  CreateKey("e", "multi", true);
  // Deleting version 3 makes version 2 the latest.
  MustRun("e", admin_, cmds::KeyDelete, messages::DeleteKeyRequest{.Name = "multi", .Version = 3});
  EXPECT_EQ(status("multi").Version, 2);
  // AllVersions removes every remaining version, leaving no key.
  MustRun("e", admin_, cmds::KeyDelete,
          messages::DeleteKeyRequest{.Name = "multi", .AllVersions = true});
  EXPECT_EQ(Refusal("e", admin_, cmds::KeyStatus, KeyStatusRequest{.Name = "multi"}).first, 404);
}

}  // namespace
}  // namespace kyrix::server
