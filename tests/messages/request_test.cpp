/*
 * Checks the request message types against their protobuf form: each value survives a frame encode
 * and decode, and the tests pin down how text enums, signed numbers, identities, policy maps and
 * secret fields map onto the wire. roundTrip goes through cmds::Encode and cmds::Decode and
 * expects the frame to be consumed whole. wire looks only at the protobuf bytes MarshalPB
 * produces, so an empty result means every field was left at its proto3 default. Unmarshal checks
 * fill the generated quexa::kms messages by hand and compare the exact error text.
 */
#include "messages/request.h"

#include <gtest/gtest.h>

// Designated initializers name only the fields a case is about; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "cmds/encoding.h"
#include "support/status.h"

namespace kyrix::messages {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds an identity whose byte i is seed + i, wrapping at 256, so seed 1 gives 1, 2, 3 and so on.
mtls::Identity testIdentity(uint8_t seed) {
  std::array<uint8_t, mtls::Identity::kSize> b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + i);
  return mtls::Identity(b);
}

template <class T>
std::string wire(const T& v) {
  // Serializes the protobuf message alone, without a frame; a MarshalPB error is reported, but the
  // partly filled message is still serialized.
  typename T::Proto msg;
  Error err = v.MarshalPB(msg);
  EXPECT_OK(err);
  return msg.SerializeAsString();
}

// Encodes v as one frame and decodes it again.
template <class T>
T roundTrip(const T& v, cmds::Command cmd) {
  Bytes buf;
  Error err = cmds::Encode(buf, cmd, v);
  EXPECT_OK(err);
  T got;
  // Decode returns what is left of buf after one frame; a non-empty rest would mean the encoder
  // wrote bytes the decoder did not read.
  auto rest = cmds::Decode(buf, cmd, got);
  EXPECT_TRUE(rest) << rest.error().Message();
  if (rest) {
    EXPECT_TRUE(rest->empty());
  }
  return got;
}

TEST(RequestTest, RoundTrips) {
  const auto id = testIdentity(1);
  // Each case compares with operator==, so a field that MarshalPB or UnmarshalPB drops shows up as
  // an inequality.
  EXPECT_EQ(roundTrip(ClusterStatusRequest{}, cmds::ClusterStatus), ClusterStatusRequest{});
  // Enclave stays empty because it is not carried on the wire (see ListRequestEnclaveIsNotSent),
  // so any other value would not come back.
  ListRequest list{.Enclave = "", .Prefix = "app-", .ContinueAt = "app-7", .Limit = 50};
  EXPECT_EQ(roundTrip(list, cmds::KeyList), list);
  AddClusterNodeRequest add{.Host = "10.0.0.2:7373"};
  EXPECT_EQ(roundTrip(add, cmds::ClusterAddNode), add);
  RemoveClusterNodeRequest rm{.Host = "[::1]:7373"};
  EXPECT_EQ(roundTrip(rm, cmds::ClusterRemoveNode), rm);
  // 4294967295 checks that the largest 32-bit node id survives.
  EditClusterRequest edit{.Host = "h:1", .Remove = {0, 3, 4294967295}};
  EXPECT_EQ(roundTrip(edit, cmds::ClusterEdit), edit);
  CreateEnclaveRequest enclave{.Name = "tenant-1"};
  EXPECT_EQ(roundTrip(enclave, cmds::EnclaveCreate), enclave);
  PolicyRequest policy{.Name = "p"};
  EXPECT_EQ(roundTrip(policy, cmds::PolicyGet), policy);
  CreateKeyRequest create{.Name = "k", .Type = crypto::SecretKeyType::ChaCha20, .AddVersion = true};
  EXPECT_EQ(roundTrip(create, cmds::KeyCreate), create);
  ImportKeyRequest import{
      .Name = "k", .Type = crypto::SecretKeyType::AES256, .Key = SecureBytes(32, 0x42)};
  EXPECT_EQ(roundTrip(import, cmds::KeyImport), import);
  DeleteKeyRequest del{.Name = "k", .Version = 4, .AllVersions = false};
  EXPECT_EQ(roundTrip(del, cmds::KeyDelete), del);
  KeyStatusRequest status{.Name = "k", .Version = 2};
  EXPECT_EQ(roundTrip(status, cmds::KeyStatus), status);
  EncryptRequest enc{
      .Name = "k", .Version = 1, .Plaintext = {1, 2, 3}, .AssociatedData = {0, 0xff}};
  EXPECT_EQ(roundTrip(enc, cmds::KeyEncrypt), enc);
  GenerateKeyRequest gen{.Name = "k", .Version = 0, .AssociatedData = {9}, .Length = 32};
  EXPECT_EQ(roundTrip(gen, cmds::KeyGenerate), gen);
  DecryptRequest dec{.Name = "k", .Version = 3, .Ciphertext = Bytes(50, 7), .AssociatedData = {}};
  EXPECT_EQ(roundTrip(dec, cmds::KeyDecrypt), dec);
  // Allow includes a command with an empty rule set; the command must still be present after the
  // round trip.
  CreatePolicyRequest cp{
      .Name = "p",
      .Allow = {{cmds::KeyEncrypt, RuleSet({"app-*"})}, {cmds::KeyStatus, RuleSet()}},
      .Deny = {{cmds::KeyEncrypt, RuleSet({"app-secret"})}}};
  EXPECT_EQ(roundTrip(cp, cmds::PolicyCreate), cp);
  AssignPolicyRequest assign{.Identity = id, .Policy = "p"};
  EXPECT_EQ(roundTrip(assign, cmds::PolicyAssign), assign);
  CreateIdentityRequest ci{.Identity = id,
                           .Privilege = Privilege::Admin,
                           .IsServiceAccount = true,
                           .Tags = {{"env", "prod/eu.1"}, {"team", "a"}}};
  EXPECT_EQ(roundTrip(ci, cmds::IdentityCreate), ci);
  IdentityRequest ir{.Identity = id};
  EXPECT_EQ(roundTrip(ir, cmds::IdentityStatus), ir);
  DeleteIdentityRequest di{.Identity = id};
  EXPECT_EQ(roundTrip(di, cmds::IdentityDelete), di);
}

TEST(RequestTest, ListRequestEnclaveIsNotSent) {
  // Every field is either unsent or at its default here, so the bytes are empty even though
  // Enclave is set.
  ListRequest list{.Enclave = "tenant", .Prefix = "", .ContinueAt = "", .Limit = 0};
  EXPECT_EQ(wire(list), "");
  ListRequest got{.Enclave = "from-path"};
  // UnmarshalPB leaves Enclave as the caller set it rather than clearing it.
  ASSERT_OK(got.UnmarshalPB(quexa::kms::ListRequest()));
  EXPECT_EQ(got.Enclave, "from-path");
}

TEST(RequestTest, KeyTypeText) {
  // Type 0 sends no type field at all.
  EXPECT_EQ(wire(CreateKeyRequest{.Name = "k"}), wire(KeyStatusRequest{.Name = "k"}));

  struct Case {
    std::string text;
    int want;  // -1: fails
  };
  // Names match only exactly: other letter case, a trailing space or the !INVALID:n text that
  // MarshalPB writes are all rejected, and empty text means type 0.
  const Case cases[] = {{"", 0},          {"AES256", 1},   {"ChaCha20", 2},   {"aes256", -1},
                        {"CHACHA20", -1}, {"AES256 ", -1}, {"!INVALID:3", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    quexa::kms::CreateKeyRequest pb;
    pb.set_type(c.text);
    CreateKeyRequest got;
    Error err = got.UnmarshalPB(pb);
    if (c.want < 0) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "kms: key type '" + c.text + "' is not supported");
    } else {
      ASSERT_OK(err);
      EXPECT_EQ(static_cast<int>(got.Type), c.want);
    }
  }

  quexa::kms::CreateKeyRequest pb;
  // An unknown code 7 is written as !INVALID:7 without an error, although that text is refused
  // when read back.
  ASSERT_OK((CreateKeyRequest{.Type = crypto::SecretKeyType{7}}.MarshalPB(pb)));
  EXPECT_EQ(pb.type(), "!INVALID:7");
  ImportKeyRequest imp;
  quexa::kms::ImportKeyRequest ipb;
  // ImportKeyRequest applies the same check, so a hyphenated spelling fails with the same message.
  ipb.set_type("AES-256");
  EXPECT_EQ(imp.UnmarshalPB(ipb).Message(), "kms: key type 'AES-256' is not supported");
}

TEST(RequestTest, CreateIdentityPrivilegeText) {
  const auto id = testIdentity(3);
  struct Case {
    std::string text;
    int want;  // -1: fails
  };
  // Only the exact names map to codes 1 to 3; numeric text such as "3" is refused, and empty text
  // means 0.
  const Case cases[] = {{"", 0},      {"SysAdmin", 1}, {"Admin", 2},       {"User", 3},
                        {"user", -1}, {"ADMIN", -1},   {"!INVALID:4", -1}, {"3", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    quexa::kms::CreateIdentityRequest pb;
    pb.set_identity(id.String());
    pb.set_privilege(c.text);
    CreateIdentityRequest got;
    Error err = got.UnmarshalPB(pb);
    if (c.want < 0) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "kms: invalid privilege '" + c.text + "'");
    } else {
      ASSERT_OK(err);
      EXPECT_EQ(static_cast<int>(got.Privilege), c.want);
      EXPECT_EQ(got.Identity, id);
    }
  }

  // The privilege is checked before the identity.
  quexa::kms::CreateIdentityRequest pb;
  // Both fields are bad here, so the message shows which check runs first; once the privilege is
  // valid, the identity parser's own error comes back unchanged.
  pb.set_identity("h1:short");
  pb.set_privilege("root");
  CreateIdentityRequest got;
  EXPECT_EQ(got.UnmarshalPB(pb).Message(), "kms: invalid privilege 'root'");
  pb.set_privilege("User");
  EXPECT_EQ(got.UnmarshalPB(pb).Message(), mtls::ParseIdentity("h1:short").error().Message());

  // On the way out 0 is not sent, other codes by name.
  EXPECT_EQ(wire(CreateIdentityRequest{}), "");
  quexa::kms::CreateIdentityRequest out;
  // Code 9 has no name, yet MarshalPB succeeds and writes the !INVALID form.
  ASSERT_OK((CreateIdentityRequest{.Privilege = Privilege{9}}.MarshalPB(out)));
  EXPECT_EQ(out.privilege(), "!INVALID:9");
}

TEST(RequestTest, IdentityRequired) {
  // The 0xEE byte lets the check below show that a failed Encode leaves the buffer as it was
  // instead of writing part of a frame.
  Bytes buf = {0xEE};
  Error err = cmds::Encode(buf, cmds::PolicyAssign, AssignPolicyRequest{.Policy = "p"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "kms: identity is empty");
  EXPECT_EQ(buf, Bytes{0xEE});  // nothing sent

  // Decoding applies the same rule: a missing identity is refused, and a malformed one returns the
  // parser's message.
  AssignPolicyRequest got;
  quexa::kms::AssignPolicyRequest pb;
  pb.set_policy("p");
  EXPECT_EQ(got.UnmarshalPB(pb).Message(), "kms: identity is empty");
  pb.set_identity("h1:!");
  EXPECT_EQ(got.UnmarshalPB(pb).Message(), mtls::ParseIdentity("h1:!").error().Message());

  // Elsewhere the zero identity is just an empty field.
  EXPECT_EQ(wire(IdentityRequest{}), "");
  EXPECT_EQ(wire(DeleteIdentityRequest{}), "");
  // The field starts non-zero, so the check shows UnmarshalPB resets it to the zero identity when
  // the field is absent.
  IdentityRequest ir{.Identity = testIdentity(1)};
  ASSERT_OK(ir.UnmarshalPB(quexa::kms::IdentityRequest()));
  EXPECT_TRUE(ir.Identity.IsZero());
}

TEST(RequestTest, DeleteKeyAllVersionsWithVersion) {
  const std::string msg =
      "kms: invalid DeleteKeyRequest: all versions and non-zero version are incompatible";
  quexa::kms::DeleteKeyRequest pb;
  // Version 3 together with AllVersions is refused both when marshalling and when unmarshalling,
  // with the same message.
  DeleteKeyRequest both{.Name = "k", .Version = 3, .AllVersions = true};
  EXPECT_EQ(both.MarshalPB(pb).Message(), msg);
  EXPECT_OK((DeleteKeyRequest{.Name = "k", .Version = 0, .AllVersions = true}.MarshalPB(pb)));
  // -2 is accepted with AllVersions and written as 0, so only a positive version conflicts here.
  EXPECT_OK((DeleteKeyRequest{.Name = "k", .Version = -2, .AllVersions = true}.MarshalPB(pb)));
  EXPECT_EQ(pb.version(), 0u);

  // pb is reused and both fields are set directly to exercise the decoder's check.
  pb.set_version(3);
  pb.set_allversions(true);
  DeleteKeyRequest got;
  EXPECT_EQ(got.UnmarshalPB(pb).Message(), msg);
  pb.set_version(0);
  ASSERT_OK(got.UnmarshalPB(pb));
  EXPECT_TRUE(got.AllVersions);
}

TEST(RequestTest, NumbersOnTheWire) {
  quexa::kms::ListRequest list;
  // A negative limit is written as 0, and proto3 then omits the field entirely.
  ASSERT_OK((ListRequest{.Limit = -5}.MarshalPB(list)));
  EXPECT_EQ(list.limit(), 0u);
  EXPECT_EQ(wire(ListRequest{.Limit = -5}), "");

  quexa::kms::GenerateKeyRequest gen;
  ASSERT_OK((GenerateKeyRequest{.Version = -3, .Length = -1}.MarshalPB(gen)));
  EXPECT_EQ(gen.length(), 0u);
  EXPECT_EQ(gen.version(), 0u);
  // 2^32 + 1 is clamped to the 32-bit maximum; plain truncation would have given 1.
  ASSERT_OK((GenerateKeyRequest{.Version = (int64_t{1} << 32) + 1, .Length = 64}.MarshalPB(gen)));
  EXPECT_EQ(gen.version(), 4294967295u);  // never wraps onto version 1
  EXPECT_EQ(gen.length(), 64u);

  quexa::kms::DecryptRequest dec;
  // For DecryptRequest, -1 is written as 4294967295 rather than as 0.
  ASSERT_OK((DecryptRequest{.Version = -1}.MarshalPB(dec)));
  EXPECT_EQ(dec.version(), 4294967295u);

  // The unsigned wire value is taken as is.
  quexa::kms::KeyStatusRequest ks;
  ks.set_version(4294967295u);
  KeyStatusRequest got;
  ASSERT_OK(got.UnmarshalPB(ks));
  EXPECT_EQ(got.Version, 4294967295);

  // Node IDs are packed.
  EXPECT_EQ(wire(EditClusterRequest{.Remove = {1, 2}}), std::string("\x12\x02\x01\x02", 4));
}

TEST(RequestTest, PolicyRequestKeys) {
  quexa::kms::CreatePolicyRequest pb;
  pb.set_name("p");
  (*pb.mutable_allow())["key:create"].mutable_rules()->insert({"*", {}});
  // Wire map keys are command text read case-insensitively, so lower-case key:create resolves to
  // KeyCreate.
  CreatePolicyRequest got;
  ASSERT_OK(got.UnmarshalPB(pb));
  EXPECT_EQ(got.Allow.at(cmds::KeyCreate), RuleSet({"*"}));

  (*pb.mutable_deny())["KEY:IMPORT"];
  // One unknown command key in Deny fails the whole request, and the error quotes the key as sent.
  EXPECT_EQ(got.UnmarshalPB(pb).Message(), "kms: invalid cmd 'KEY:IMPORT'");
}

TEST(RequestTest, SecretsAreWipedFromTemporaryMessages) {
  quexa::kms::ImportKeyRequest pb;
  // A false Error means success; CleansePB then overwrites the secret bytes with zeros in place
  // and keeps their length.
  ASSERT_FALSE((ImportKeyRequest{.Key = SecureBytes(32, 0xAB)}.MarshalPB(pb)));
  ImportKeyRequest::CleansePB(pb);
  EXPECT_EQ(pb.key(), std::string(32, '\0'));

  quexa::kms::EncryptRequest enc;
  ASSERT_OK((EncryptRequest{.Plaintext = {1, 2, 3}}.MarshalPB(enc)));
  EncryptRequest::CleansePB(enc);
  EXPECT_EQ(enc.plaintext(), std::string(3, '\0'));
}

}  // namespace
}  // namespace kyrix::messages
