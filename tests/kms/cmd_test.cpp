/*
 * Tests the command layer: the text names of command types, the conversion of every command to and
 * from its protobuf record, and applying commands to a real database. Helpers build fixed
 * identities and times and one fully populated command of each of the 13 types, and the round-trip
 * test checks that every record field is written. ApplyTest extends StateTest with a reader of the
 * commit record stored in the cluster bucket. After each step it checks that the in-memory commit
 * number and the stored record agree, so any refused or cancelled command can be shown to leave
 * both unchanged. Separate tests cover applying as leader, applying a group under one commit,
 * applying a leader's commit as follower, and how join and leave affect the cluster map, cluster
 * file, replication flag and signals on each role.
 */
#include "kms/cmd.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "base/context.h"
#include "commands.pb.h"
#include "crypto/hmac_key.h"
#include "db.pb.h"
#include "db/db.h"
#include "kms/kms_testing.h"
#include "kms/state.h"
#include "support/status.h"

namespace kyrix::kms {
namespace {

namespace pb = ::quexorg::kms;
using testing::ReadFile;

// Byte i is seed + i, wrapping modulo 256. For example, seed 1 gives 1, 2, 3 and so on, so
// different seeds give different identities.
mtls::Identity identityOf(uint8_t seed) {
  std::array<uint8_t, mtls::Identity::kSize> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + i);
  return mtls::Identity(b);
}

// Builds a time from whole seconds plus nanoseconds, so that values with a sub-second part can be
// encoded.
Time at(int64_t seconds, int64_t nanos) {
  return Time(std::chrono::seconds(seconds)) + std::chrono::nanoseconds(nanos);
}

// Each call makes a fresh AES-256 key and SHA-256 HMAC key with fixed creation data. IsImported is
// set to true so that it differs from its default.
crypto::SecretKeyVersion keyVersion() {
  return crypto::SecretKeyVersion{
      .Key = crypto::GenerateSecretKey(crypto::SecretKeyType::AES256).value(),
      .HMACKey = crypto::GenerateHMACKey(crypto::Hash::SHA256).value(),
      .CreatedAt = at(1700000000, 123),
      .CreatedBy = identityOf(1),
      .IsImported = true,
  };
}

// Builds a policy with one allow rule and one deny rule, plus fixed creation data.
iam::Policy policy() {
  iam::Policy p;
  p.Allow[cmds::KeyCreate] = messages::RuleSet{"my-key*"};
  p.Deny[cmds::KeyDelete] = messages::RuleSet{"*"};
  p.CreatedAt = at(1700000001, 5);
  p.CreatedBy = identityOf(2);
  return p;
}

// One command of every type with every field set to something other than its default.
std::vector<std::shared_ptr<Cmd>> everyCommand() {
  // Each command gets values that differ from their defaults, so the field-presence check in the
  // round-trip test sees every field.
  auto join = std::make_shared<JoinClusterCmd>();
  join->Node = Addr("fe80::1", "7373");
  auto leave = std::make_shared<LeaveClusterCmd>();
  leave->Node = Addr("node-2", "443");

  auto createEnclave = std::make_shared<CreateEnclaveCmd>();
  createEnclave->Name = "enclave-1";
  createEnclave->Enclave = db::Enclave{
      .Key = crypto::GenerateSecretKey(crypto::SecretKeyType::AES256).value(),
      .CreatedAt = at(1700000002, 0),
      .CreatedBy = identityOf(3),
  };
  auto deleteEnclave = std::make_shared<DeleteEnclaveCmd>();
  deleteEnclave->Name = "enclave-1";

  auto createKey = std::make_shared<CreateSecretKeyCmd>();
  createKey->Enclave = "e";
  createKey->Name = "my-key";
  createKey->Key = keyVersion();
  createKey->MustNotExist = true;
  auto deleteKey = std::make_shared<DeleteSecretKeyCmd>();
  deleteKey->Enclave = "e";
  deleteKey->Name = "my-key";
  deleteKey->Version = 7;
  deleteKey->AllVersion = true;

  auto createSecret = std::make_shared<CreateSecretCmd>();
  createSecret->Enclave = "e";
  createSecret->Name = "s";
  createSecret->Secret.Value = SecureBytes{1, 2, 3};
  createSecret->Secret.Type = 9;
  createSecret->Secret.CreatedAt = at(1700000003, 1);
  createSecret->Secret.CreatedBy = identityOf(4);
  auto deleteSecret = std::make_shared<DeleteSecretCmd>();
  deleteSecret->Enclave = "e";
  deleteSecret->Name = "s";

  auto createIdentity = std::make_shared<CreateIdentityCmd>();
  createIdentity->Enclave = "e";
  createIdentity->Identity = identityOf(5);
  createIdentity->Privilege = messages::Privilege::User;
  createIdentity->IsServiceAccount = true;
  createIdentity->CreatedAt = at(1700000004, 999999999);
  createIdentity->CreatedBy = identityOf(6);
  createIdentity->ParentPrivilege = messages::Privilege::Admin;
  createIdentity->Tags = {{"team", "a"}, {"env", "prod"}};
  auto deleteIdentity = std::make_shared<DeleteIdentityCmd>();
  deleteIdentity->Enclave = "e";
  deleteIdentity->Identity = identityOf(5);

  auto createPolicy = std::make_shared<CreatePolicyCmd>();
  createPolicy->Enclave = "e";
  createPolicy->Name = "p";
  createPolicy->Policy = policy();
  auto deletePolicy = std::make_shared<DeletePolicyCmd>();
  deletePolicy->Enclave = "e";
  deletePolicy->Name = "p";
  auto assign = std::make_shared<AssignPolicyCmd>();
  assign->Enclave = "e";
  assign->Policy = "p";
  assign->Identity = identityOf(7);

  // The order is relied on: DecodedFieldsMatch reads CreateSecretKey at index 4, DeleteSecretKey
  // at 5 and CreateIdentity at 8.
  return {join,         leave,        createEnclave, deleteEnclave,  createKey,
          deleteKey,    createSecret, deleteSecret,  createIdentity, deleteIdentity,
          createPolicy, deletePolicy, assign};
}

// A command of another implementation than the ones EncodeCmd knows.
struct ForeignCmd final : Cmd {
  // The type it reports is chosen by the test, including codes with no decoder.
  explicit ForeignCmd(CmdType t) : type(t) {}
  // Apply does nothing; only the type and the class matter to EncodeCmd.
  Error Apply(State&, store::Tx&) const override { return {}; }
  CmdType Type() const override { return type; }
  CmdType type;
};

// Returns an empty record of the protobuf type that matches each known command type, and nullptr
// for any other value. parse is only called with the known types.
std::unique_ptr<google::protobuf::Message> recordFor(CmdType t) {
  switch (t) {
    case CmdType::JoinCluster:
      return std::make_unique<pb::JoinClusterCmd>();
    case CmdType::LeaveCluster:
      return std::make_unique<pb::LeaveClusterCmd>();
    case CmdType::CreateEnclave:
      return std::make_unique<pb::CreateEnclaveCmd>();
    case CmdType::DeleteEnclave:
      return std::make_unique<pb::DeleteEnclaveCmd>();
    case CmdType::CreateSecretKey:
      return std::make_unique<pb::CreateSecretKeyCmd>();
    case CmdType::DeleteSecretKey:
      return std::make_unique<pb::DeleteSecretKeyCmd>();
    case CmdType::CreateSecret:
      return std::make_unique<pb::CreateSecretCmd>();
    case CmdType::DeleteSecret:
      return std::make_unique<pb::DeleteSecretCmd>();
    case CmdType::CreateIdentity:
      return std::make_unique<pb::CreateIdentityCmd>();
    case CmdType::DeleteIdentity:
      return std::make_unique<pb::DeleteIdentityCmd>();
    case CmdType::CreatePolicy:
      return std::make_unique<pb::CreatePolicyCmd>();
    case CmdType::DeletePolicy:
      return std::make_unique<pb::DeletePolicyCmd>();
    case CmdType::AssignPolicy:
      return std::make_unique<pb::AssignPolicyCmd>();
    default:
      return nullptr;
  }
}

// Parses encoded bytes into the record for the type. A parse failure is recorded without stopping
// the test.
std::unique_ptr<google::protobuf::Message> parse(CmdType t, const SecureBytes& data) {
  auto rec = recordFor(t);
  EXPECT_TRUE(rec->ParseFromArray(data.data(), static_cast<int>(data.size())));
  return rec;
}

// Codes 0, 15 and the largest 32-bit value have no name and print as !INVALID: followed by the
// decimal code. Code 8 prints RemoveSecret.
TEST(CmdType, Text) {
  struct Case {
    uint32_t code;
    std::string text;
  } cases[] = {
      {0, "!INVALID:0"},    {1, "JoinCluster"},
      {2, "LeaveCluster"},  {5, "CreateSecretKey"},
      {8, "RemoveSecret"},  {9, "DeleteSecret"},
      {12, "CreatePolicy"}, {14, "AssignPolicy"},
      {15, "!INVALID:15"},  {4294967295u, "!INVALID:4294967295"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToString(static_cast<CmdType>(c.code)), c.text);
}

// Each command is encoded, every field of the record is checked, and the command is decoded and
// encoded again. The two records must then be equal.
TEST(Cmd, EveryCommandRoundTrips) {
  auto cmds = everyCommand();
  ASSERT_EQ(cmds.size(), 13u);
  for (const auto& cmd : cmds) {
    SCOPED_TRACE(ToString(cmd->Type()));
    auto enc = EncodeCmd(*cmd);
    ASSERT_TRUE(enc) << enc.error().Message();

    // Every field of the record is written (CreateSecretCmd.MustNotExist never is).
    auto rec = parse(cmd->Type(), *enc);
    // Reflection checks presence: repeated and map fields must have entries, and singular fields
    // must report HasField.
    const auto* desc = rec->GetDescriptor();
    const auto* refl = rec->GetReflection();
    for (int i = 0; i < desc->field_count(); ++i) {
      const auto* f = desc->field(i);
      if (cmd->Type() == CmdType::CreateSecret && f->name() == "MustNotExist") continue;
      bool set = f->is_repeated() ? refl->FieldSize(*rec, f) > 0 : refl->HasField(*rec, f);
      EXPECT_TRUE(set) << f->name();
    }

    // Records are compared parsed rather than as bytes, because protobuf does not fix the byte
    // order of map entries.
    auto dec = DecodeCmd(cmd->Type(), *enc);
    ASSERT_TRUE(dec) << dec.error().Message();
    EXPECT_EQ((*dec)->Type(), cmd->Type());
    auto again = EncodeCmd(**dec);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_TRUE(
        google::protobuf::util::MessageDifferencer::Equals(*rec, *parse(cmd->Type(), *again)));
  }
}

TEST(Cmd, DecodedFieldsMatch) {
  auto cmds = everyCommand();
  // Spot checks of conversions that a record comparison cannot see.
  auto createKey = std::static_pointer_cast<CreateSecretKeyCmd>(cmds[4]);
  auto dec = DecodeCmd(CmdType::CreateSecretKey, EncodeCmd(*createKey).value()).value();
  const auto& key = dynamic_cast<const CreateSecretKeyCmd&>(*dec);
  // Keys are compared with == inside EXPECT_TRUE, so the test does not need to print them.
  EXPECT_TRUE(key.Key.Key == createKey->Key.Key);
  EXPECT_TRUE(key.Key.HMACKey == createKey->Key.HMACKey);
  EXPECT_EQ(key.Key.CreatedAt, createKey->Key.CreatedAt);
  EXPECT_EQ(key.Key.CreatedBy, createKey->Key.CreatedBy);
  EXPECT_TRUE(key.MustNotExist);

  auto createIdentity = std::static_pointer_cast<CreateIdentityCmd>(cmds[8]);
  dec = DecodeCmd(CmdType::CreateIdentity, EncodeCmd(*createIdentity).value()).value();
  const auto& id = dynamic_cast<const CreateIdentityCmd&>(*dec);
  EXPECT_EQ(id.Identity, createIdentity->Identity);
  EXPECT_EQ(id.CreatedBy, createIdentity->CreatedBy);
  EXPECT_EQ(id.CreatedAt, createIdentity->CreatedAt);
  EXPECT_EQ(id.Privilege, messages::Privilege::User);
  EXPECT_EQ(id.ParentPrivilege, messages::Privilege::Admin);
  EXPECT_EQ(id.Tags, createIdentity->Tags);

  // AllVersion and the version number 7 must survive the round trip.
  auto deleteKey = std::static_pointer_cast<DeleteSecretKeyCmd>(cmds[5]);
  dec = DecodeCmd(CmdType::DeleteSecretKey, EncodeCmd(*deleteKey).value()).value();
  const auto& del = dynamic_cast<const DeleteSecretKeyCmd&>(*dec);
  EXPECT_TRUE(del.AllVersion);
  EXPECT_EQ(del.Version, 7u);

  // The zero identity travels as the empty text.
  AssignPolicyCmd zero;
  zero.Enclave = "e";
  zero.Policy = "p";
  auto enc = EncodeCmd(zero).value();
  // In the raw record the identity field is the empty string, and decoding turns it back into the
  // zero identity.
  EXPECT_EQ(dynamic_cast<pb::AssignPolicyCmd&>(*parse(CmdType::AssignPolicy, enc)).identity(), "");
  dec = DecodeCmd(CmdType::AssignPolicy, enc).value();
  EXPECT_TRUE(dynamic_cast<const AssignPolicyCmd&>(*dec).Identity.IsZero());
}

// The codes 0, 8 and 15 have no command. Decoding and encoding both fail with the same message,
// giving the code in decimal.
TEST(Cmd, UnknownTypes) {
  for (uint32_t code : {0u, 8u, 15u}) {
    auto dec = DecodeCmd(static_cast<CmdType>(code), {});
    ASSERT_FALSE(dec);
    EXPECT_EQ(dec.error().Message(), fmt::format("kms: command '{}' is unknown", code));

    auto enc = EncodeCmd(ForeignCmd(static_cast<CmdType>(code)));
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error().Message(), fmt::format("kms: command '{}' is unknown", code));
  }
  // A foreign implementation claiming a known type is not mistaken for it.
  auto enc = EncodeCmd(ForeignCmd(CmdType::CreateEnclave));
  ASSERT_FALSE(enc);
  // The message shows code 3, the value of CreateEnclave, so EncodeCmd goes by the object's class
  // and not by the type it reports.
  EXPECT_EQ(enc.error().Message(), "kms: command '3' is unknown");
}

TEST(Cmd, EncodeAndDecodeErrors) {
  // A default-constructed HMAC key cannot be encoded, and the error comes from the crypto layer.
  CreateSecretKeyCmd noHMAC;
  noHMAC.Enclave = "e";
  noHMAC.Name = "k";
  noHMAC.Key = keyVersion();
  noHMAC.Key.HMACKey = crypto::HMACKey();
  auto enc = EncodeCmd(noHMAC);
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().Message(), "crypto: HMAC key is not initialized");

  JoinClusterCmd badPort;
  // The address encoder's port check also fails the command encoding, with the same message.
  badPort.Node = Addr("h", "65536");
  EXPECT_EQ(EncodeCmd(badPort).error().Message(), "kms: invalid port '65536': value out of range");

  // Raw records that must fail to decode. An empty err checks only that decoding fails.
  struct Case {
    CmdType type;
    std::string record;  // binary record
    std::string err;
  };
  // Only the enclave is set, so the key bytes are empty and decoding fails on a key length of 0.
  pb::CreateSecretKeyCmd noKey;
  noKey.set_enclave("e");
  pb::CreateIdentityCmd badIdentity;
  badIdentity.set_identity("h1:short");
  pb::CreateIdentityCmd badCreator;
  badCreator.set_createdby("not-an-identity");
  Case cases[] = {
      {CmdType::CreateSecretKey, noKey.SerializeAsString(),
       "crypto: invalid secret key length '0'"},
      {CmdType::CreateEnclave, "", "crypto: invalid secret key length '0'"},
      {CmdType::DeleteEnclave, "\xff\xff", "proto: cannot parse invalid wire-format data"},
      {CmdType::CreateIdentity, badIdentity.SerializeAsString(), ""},
      {CmdType::CreateIdentity, badCreator.SerializeAsString(), ""},
  };
  for (const auto& c : cases) {
    // Views the bytes of the std::string as the unsigned span that DecodeCmd takes.
    auto data = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.record.data()),
                                         c.record.size());
    auto dec = DecodeCmd(c.type, data);
    ASSERT_FALSE(dec) << ToString(c.type);
    if (!c.err.empty()) {
      // Only the start of the message is compared, so any further detail after it is allowed.
      EXPECT_TRUE(dec.error().Message().starts_with(c.err)) << dec.error().Message();
    }
  }
}

// ---- applying commands to a real database ----

class ApplyTest : public testing::StateTest {
 protected:
  // The commit record stored in the database, or nullopt.
  std::optional<Commit> storedCommit() {
    // Reads in a View transaction. The commit record is read with the root key and with the bucket
    // and key names passed alongside it.
    std::optional<Commit> out;
    Error err = state_.DB->View([&](store::Tx& tx) -> Error {
      auto b = tx.GetBucket(db::kClusterBucket);
      if (!b) return b.error();
      // A missing cluster bucket means no commit has been stored, so the result is nullopt.
      if (!*b) return {};
      pb::Commit rec;
      auto found = db::ReadRecord(**b, db::kCommitKey, state_.RootKey,
                                  {db::kClusterBucket, db::kCommitKey}, rec);
      if (!found) return found.error();
      // found is false when the bucket exists but has no commit key, which also gives nullopt.
      if (*found) {
        out.emplace();
        return out->UnmarshalPB(rec);
      }
      return {};
    });
    // A read error fails the test but does not stop it, and whatever was read is still returned.
    EXPECT_OK(err);
    return out;
  }

  // Applies as leader with a background context that is never cancelled.
  Error apply(const Cmd& cmd) { return ApplyAsLeader(state_, ctx_, cmd); }

  // The commit number, in memory and stored, must be n.
  void expectCommit(uint64_t n) {
    EXPECT_EQ(state_.Commit.Num, n);
    auto stored = storedCommit();
    // With n equal to 0, no commit record may exist at all.
    if (n == 0) {
      EXPECT_FALSE(stored);
      return;
    }
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, state_.Commit);
  }

  // Makes a fresh enclave key and creator for each call, with the creation time left at its
  // default.
  std::shared_ptr<CreateEnclaveCmd> createEnclave(std::string name) {
    auto c = std::make_shared<CreateEnclaveCmd>();
    c->Name = std::move(name);
    c->Enclave.Key = crypto::GenerateSecretKey(crypto::SecretKeyType::AES256).value();
    c->Enclave.CreatedBy = identityOf(9);
    return c;
  }

  Context ctx_ = Context::Background();
};

// Commit numbers follow the successful commands only. Two enclave creations give 1, two key
// versions 3, the secret steps 6, the identity, policy and assignment 9, and the four deletions
// 13.
TEST_F(ApplyTest, CommandsChangeTheDatabaseOneCommitEach) {
  ASSERT_OK(apply(*createEnclave("e")));
  expectCommit(1);
  EXPECT_EQ(state_.Commit.Type, CmdType::CreateEnclave);
  EXPECT_EQ(apply(*createEnclave("e")), Error::Status(409, "enclave already exists"));
  expectCommit(1);

  CreateSecretKeyCmd key;
  key.Enclave = "e";
  key.Name = "k";
  key.Key = keyVersion();
  ASSERT_OK(apply(key));
  // Without MustNotExist, creating a key that already exists adds another version instead of
  // failing.
  ASSERT_OK(apply(key));  // a second version
  key.MustNotExist = true;
  EXPECT_EQ(apply(key), Error::Status(409, "key already exists"));
  expectCommit(3);

  CreateSecretCmd secret;
  secret.Enclave = "e";
  secret.Name = "s";
  secret.Secret.Value = SecureBytes{7};
  ASSERT_OK(apply(secret));
  EXPECT_EQ(apply(secret), Error::Status(409, "secret already exists"));
  DeleteSecretCmd deleteSecret;
  deleteSecret.Enclave = "e";
  deleteSecret.Name = "s";
  ASSERT_OK(apply(deleteSecret));
  ASSERT_OK(apply(secret));  // the name is free again
  expectCommit(6);

  CreateIdentityCmd user;
  user.Enclave = "e";
  user.Identity = identityOf(20);
  user.Privilege = messages::Privilege::User;
  user.ParentPrivilege = messages::Privilege::SysAdmin;
  ASSERT_OK(apply(user));
  CreatePolicyCmd pol;
  pol.Enclave = "e";
  pol.Name = "p";
  pol.Policy = policy();
  ASSERT_OK(apply(pol));
  AssignPolicyCmd assign;
  assign.Enclave = "e";
  assign.Policy = "p";
  assign.Identity = user.Identity;
  ASSERT_OK(apply(assign));
  expectCommit(9);

  // What the commands stored, read back with the enclave key.
  Error err = state_.DB->View([&](store::Tx& tx) -> Error {
    auto enclave = db::ReadEnclave(tx, "e", state_.RootKey);
    if (!enclave) return enclave.error();
    crypto::SecretKey ek;
    // The enclave record holds the enclave key, and the data inside the enclave is read with that
    // key.
    if (Error e = db::UnmarshalPB(enclave->key(), ek)) return e;
    auto ring = db::ReadSecretKeyRing(tx, "e", ek, "k");
    if (!ring) return ring.error();
    // Both versions of "k" are stored, and the latest one is version 2.
    EXPECT_EQ(ring->total(), 2u);
    EXPECT_EQ(ring->latest(), 2u);
    auto id = db::ReadIdentity(tx, "e", ek, user.Identity);
    if (!id) return id.error();
    EXPECT_EQ(id->policy(), "p");
    return {};
  });
  ASSERT_OK(err);

  DeleteSecretKeyCmd removeLatest;
  removeLatest.Enclave = "e";
  removeLatest.Name = "k";
  ASSERT_OK(apply(removeLatest));
  DeleteIdentityCmd deleteUser;
  deleteUser.Enclave = "e";
  deleteUser.Identity = user.Identity;
  ASSERT_OK(apply(deleteUser));
  EXPECT_EQ(apply(deleteUser), Error::Status(404, "identity does not exist"));
  DeletePolicyCmd deletePolicy;
  deletePolicy.Enclave = "e";
  deletePolicy.Name = "p";
  ASSERT_OK(apply(deletePolicy));
  DeleteEnclaveCmd deleteEnclave;
  deleteEnclave.Name = "e";
  ASSERT_OK(apply(deleteEnclave));
  EXPECT_EQ(apply(deleteEnclave), Error::Status(404, "enclave does not exist"));
  expectCommit(13);
  EXPECT_EQ(state_.Commit.Type, CmdType::DeleteEnclave);
  // The stored commit holds the encoded last command, which decodes back to the deletion of "e".
  auto decoded = DecodeCmd(state_.Commit.Type, state_.Commit.Cmd);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(dynamic_cast<const DeleteEnclaveCmd&>(**decoded).Name, "e");
}

TEST_F(ApplyTest, FailuresLeaveNoTrace) {
  ASSERT_OK(apply(*createEnclave("e")));
  expectCommit(1);

  CreateSecretKeyCmd noHMAC;
  noHMAC.Enclave = "e";
  noHMAC.Name = "k";
  noHMAC.Key = keyVersion();
  noHMAC.Key.HMACKey = crypto::HMACKey();
  // An encoding failure during apply returns the crypto error itself and takes no commit number.
  EXPECT_EQ(apply(noHMAC).Message(), "crypto: HMAC key is not initialized");
  expectCommit(1);

  const Error missing = Error::Status(404, "enclave does not exist");
  CreateSecretKeyCmd key;
  key.Enclave = "missing";
  key.Name = "k";
  key.Key = keyVersion();
  DeleteSecretKeyCmd all;
  all.Enclave = "missing";
  all.Name = "k";
  all.AllVersion = true;
  DeleteSecretCmd secret;
  secret.Enclave = "missing";
  secret.Name = "s";
  // On a missing enclave, creating a key, deleting all its versions and deleting a secret each
  // give the 404 error, seen through both Is and StatusOf.
  for (const Cmd* cmd : std::initializer_list<const Cmd*>{&key, &all, &secret}) {
    Error err = apply(*cmd);
    EXPECT_TRUE(Is(err, missing)) << ToString(cmd->Type()) << ": " << err.Message();
    EXPECT_EQ(StatusOf(err), 404);
  }
  expectCommit(1);

  // An ended request changes nothing.
  Context cancelled = Context::WithCancel(Context::Background());
  cancelled.Cancel();
  // A cancelled context returns Context::Canceled. The commit stays at 1, and the enclave "late"
  // is never stored.
  EXPECT_EQ(ApplyAsLeader(state_, cancelled, *createEnclave("late")), Context::Canceled());
  expectCommit(1);
  Error read = state_.DB->View([&](store::Tx& tx) -> Error {
    auto enclave = db::ReadEnclave(tx, "late", state_.RootKey);
    return enclave ? Error() : enclave.error();
  });
  // The read fails with the enclave-missing error, which shows that nothing was written.
  EXPECT_EQ(read, missing);
}

// A group written with one commit: each applied command takes the next number, a refused or
// cancelled one takes none and leaves no trace, and the stored commit is the last applied.
TEST_F(ApplyTest, GroupAppliesEachCommandOrRefusesItAlone) {
  ASSERT_OK(apply(*createEnclave("e")));
  auto keyCmd = [&](std::string name, bool mustNotExist) {
    CreateSecretKeyCmd c;
    c.Enclave = "e";
    c.Name = std::move(name);
    c.Key = keyVersion();
    c.MustNotExist = mustNotExist;
    return c;
  };
  Context cancelled = Context::WithCancel(Context::Background());
  cancelled.Cancel();
  JoinClusterCmd join;
  join.Node = ParseAddr("127.0.0.1:7999").value();
  const std::vector<CreateSecretKeyCmd> keys = {
      keyCmd("a", true), keyCmd("a", true),  // the second is refused: "a" exists by then
      keyCmd("b", true), keyCmd("c", true), keyCmd("d", true)};
  std::vector<SecureBytes> encoded;
  for (const auto& k : keys) encoded.push_back(EncodeCmd(k).value());
  const SecureBytes joinEncoded = EncodeCmd(join).value();
  // Each item holds the command, its encoded bytes, the request context and a Result that the
  // group call fills in. A null context is allowed, and that command is applied.
  std::vector<GroupItem> items = {
      {&keys[0], &encoded[0], &ctx_, {}},      {&keys[1], &encoded[1], &ctx_, {}},
      {&keys[2], &encoded[2], &cancelled, {}}, {&join, &joinEncoded, &ctx_, {}},
      {&keys[3], &encoded[3], nullptr, {}},    {&keys[4], &encoded[4], &ctx_, {}},
  };
  ApplyGroupAsLeader(state_, items);
  EXPECT_FALSE(items[0].Result) << items[0].Result.Message();
  EXPECT_EQ(items[1].Result, Error::Status(409, "key already exists"));
  EXPECT_EQ(items[2].Result, Context::Canceled());
  // A cluster command inside a group gets an error and does not change the cluster.
  EXPECT_TRUE(items[3].Result);
  EXPECT_FALSE(items[4].Result) << items[4].Result.Message();
  EXPECT_FALSE(items[5].Result) << items[5].Result.Message();
  EXPECT_FALSE(state_.Cluster.Find(join.Node)) << "the cluster command must not run";
  // The enclave takes commit 1, keys[0] takes 2, keys[3] takes 3 and keys[4] takes 4. So the
  // stored commit holds keys[4]'s encoding.
  expectCommit(4);
  EXPECT_EQ(state_.Commit.Cmd, encoded[4]);

  Error err = state_.DB->View([&](store::Tx& tx) -> Error {
    auto enclave = db::ReadEnclave(tx, "e", state_.RootKey);
    if (!enclave) return enclave.error();
    crypto::SecretKey ek;
    if (Error e = db::UnmarshalPB(enclave->key(), ek)) return e;
    for (const char* name : {"a", "c", "d"}) {
      auto ring = db::ReadSecretKeyRing(tx, "e", ek, name);
      if (!ring) return ring.error();
      EXPECT_EQ(ring->total(), 1u) << name;
    }
    // Key "b" belonged to the cancelled item, so its ring must not exist.
    EXPECT_FALSE(db::ReadSecretKeyRing(tx, "e", ek, "b")) << "cancelled command was applied";
    return {};
  });
  ASSERT_OK(err);

  // Nothing applicable: nothing changes.
  std::vector<GroupItem> refused = {{&keys[0], &encoded[0], &ctx_, {}}};
  ApplyGroupAsLeader(state_, refused);
  EXPECT_EQ(refused[0].Result, Error::Status(409, "key already exists"));
  expectCommit(4);
}

// The follower takes the leader's number, here 41, as it is, instead of counting up from its own
// commit.
TEST_F(ApplyTest, FollowerAppliesTheLeadersCommit) {
  auto cmd = createEnclave("e");
  Commit commit{.Num = 41, .Type = cmd->Type(), .Cmd = EncodeCmd(*cmd).value()};
  auto decoded = DecodeCmd(commit.Type, commit.Cmd).value();
  ASSERT_OK(ApplyAsFollower(state_, commit, *decoded));
  expectCommit(41);
  EXPECT_EQ(state_.Commit, commit);

  // A failing command keeps the previous commit.
  Commit again{.Num = 42, .Type = cmd->Type(), .Cmd = commit.Cmd};
  // A command that fails on the follower leaves the commit at 41.
  EXPECT_EQ(ApplyAsFollower(state_, again, *decoded), Error::Status(409, "enclave already exists"));
  expectCommit(41);
}

// On a follower, join and leave succeed and each takes a commit number. The cluster map, cluster
// file, replication flag and signal queue must stay as they were.
TEST_F(ApplyTest, JoinAndLeaveOnFollowerChangeNothing) {
  state_.LeaderID = 1;
  state_.Role = NodeRole::Follower;
  state_.Cluster.Set(1, Addr("10.0.0.1", "7373"));
  const Cluster before = state_.Cluster;
  // A snapshot of the file contents, so any rewrite of the cluster file would be detected.
  const std::string file = ReadFile(state_.ClusterFile());

  JoinClusterCmd join;
  join.Node = Addr("10.0.0.2", "7373");
  LeaveClusterCmd leave;
  leave.Node = Addr("10.0.0.1", "7373");
  ASSERT_OK(apply(join));
  ASSERT_OK(apply(leave));
  EXPECT_EQ(state_.Cluster, before);
  EXPECT_EQ(ReadFile(state_.ClusterFile()), file);
  EXPECT_FALSE(state_.ReplicateCluster);
  // TryReceive gives an empty result when no signal is queued.
  EXPECT_FALSE(state_.Signals->TryReceive());
  expectCommit(2);
}

// The cluster already holds the loopback entry at ID 0 and a node at ID 2.
TEST_F(ApplyTest, JoinOnLeader) {
  state_.Cluster.Set(2, Addr("10.0.0.2", "7373"));
  ASSERT_OK(WriteCluster(state_.ClusterFile(), state_.Cluster));

  JoinClusterCmd join;
  join.Node = Addr("10.0.0.9", "7373");
  ASSERT_OK(apply(join));
  // The freed ID 1 is reused.
  EXPECT_EQ(state_.Cluster.at(1), join.Node);
  EXPECT_EQ(ReadCluster(state_.ClusterFile()).value(), state_.Cluster);
  // A successful join rewrites the cluster file, sets ReplicateCluster and queues
  // kSignalNodeJoined.
  EXPECT_TRUE(state_.ReplicateCluster);
  EXPECT_EQ(state_.Signals->TryReceive(), kSignalNodeJoined);
  expectCommit(1);

  // Already a member, also under another loopback name.
  state_.ReplicateCluster = false;
  const Cluster before = state_.Cluster;
  // Joining again is refused with 409, and so is localhost, which matches the loopback member
  // through Equal.
  for (Addr again : {Addr("10.0.0.9", "7373"), Addr("localhost", "7373")}) {
    join.Node = again;
    EXPECT_EQ(apply(join), Error::Status(409, "node already part of the cluster"));
  }
  EXPECT_EQ(state_.Cluster, before);
  EXPECT_FALSE(state_.ReplicateCluster);
  expectCommit(1);

  // A cluster file that cannot be written aborts the command.
  std::ofstream(state_.ClusterFile() + ".tmp") << "stale";
  // The stale temporary file makes WriteCluster fail. The join then fails too, and the in-memory
  // cluster, the file and the commit all stay unchanged.
  join.Node = Addr("10.0.0.10", "7373");
  EXPECT_TRUE(apply(join));
  EXPECT_EQ(state_.Cluster, before);
  EXPECT_EQ(ReadCluster(state_.ClusterFile()).value(), before);
  expectCommit(1);
}

// The cluster holds the loopback entry at ID 0 and nodes at IDs 1 and 2.
TEST_F(ApplyTest, LeaveOnLeader) {
  state_.Cluster.Set(1, Addr("10.0.0.1", "7373"));
  state_.Cluster.Set(2, Addr("10.0.0.2", "7373"));
  ASSERT_OK(WriteCluster(state_.ClusterFile(), state_.Cluster));

  LeaveClusterCmd leave;
  leave.Node = Addr("10.0.0.9", "7373");
  // Leaving with an unknown address gives 409 and takes no commit, so the commit number is still
  // 0.
  EXPECT_EQ(apply(leave), Error::Status(409, "node not part of the cluster"));
  expectCommit(0);

  leave.Node = Addr("10.0.0.1", "7373");
  // Removing ID 1 rewrites the file, sets the replication flag and queues kSignalNodeLeft, but
  // does not ask for shutdown.
  ASSERT_OK(apply(leave));
  EXPECT_FALSE(state_.Cluster.contains(1));
  EXPECT_EQ(ReadCluster(state_.ClusterFile()).value(), state_.Cluster);
  EXPECT_TRUE(state_.ReplicateCluster);
  EXPECT_EQ(state_.Signals->TryReceive(), kSignalNodeLeft);
  EXPECT_FALSE(state_.Shutdown);
  expectCommit(1);

  // The leader leaving itself: the file loses it, memory keeps it for the last replication.
  state_.ReplicateCluster = false;
  const Cluster before = state_.Cluster;
  leave.Node = Addr("localhost", "7373");
  // Leaving the loopback address means the leader leaves. This sets Shutdown, with no signal and
  // no replication flag, and writes a file without ID 0 that still has ID 2.
  ASSERT_OK(apply(leave));
  EXPECT_TRUE(state_.Shutdown);
  EXPECT_EQ(state_.Cluster, before);
  EXPECT_FALSE(state_.ReplicateCluster);
  EXPECT_FALSE(state_.Signals->TryReceive());
  auto onDisk = ReadCluster(state_.ClusterFile()).value();
  EXPECT_FALSE(onDisk.contains(0));
  EXPECT_TRUE(onDisk.contains(2));
  expectCommit(2);
}

}  // namespace
}  // namespace kyrix::kms
