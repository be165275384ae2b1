/*
 * Checks the response message types and the helpers they share. It covers exact protobuf bytes for
 * status messages, full frame round trips, the order in which UnmarshalPB converts fields and
 * which error it reports first, time and duration conversion, wiping of secret fields, the
 * predefined error values and privilege names. Unlike the request tests, roundTrip here does not
 * check that the frame was consumed whole. Expected identity failures are compared against
 * mtls::ParseIdentity's own error for the same text, so the tests hold whatever wording that
 * parser uses.
 */
#include "messages/response.h"

#include <gtest/gtest.h>

// Designated initializers name only the fields a case is about; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <google/protobuf/duration.pb.h>
#include <google/protobuf/timestamp.pb.h>

#include "cmds/encoding.h"
#include "messages/errors.h"
#include "support/status.h"

namespace kyrix::messages {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

mtls::Identity testIdentity(uint8_t seed) {
  std::array<uint8_t, mtls::Identity::kSize> b;
  // Byte i is seed * 7 + i, wrapping at 256: seed 1 starts at 7 and seed 2 at 14, so a, b and c
  // below are distinct.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed * 7 + i);
  return mtls::Identity(b);
}

template <class T>
T roundTrip(const T& v, cmds::Command cmd) {
  Bytes buf;
  Error err = cmds::Encode(buf, cmd, v);
  EXPECT_OK(err);
  T got;
  auto rest = cmds::Decode(buf, cmd, got);
  EXPECT_TRUE(rest) << rest.error().Message();
  return got;
}

// A message of two fields: 1 = name "p", then a timestamp of 1 s and an identity text under
// the given field numbers.
std::string namedStatusBytes(int timeField, int byField, const std::string& by) {
  // Each tag byte is field << 3 | 2, the length-delimited wire type; for example, timeField 4
  // gives 34 and byField 5 gives 42. The identity length is one byte, so this holds only for texts
  // shorter than 128 bytes.
  std::string want = "\x0a\x01p";
  want += static_cast<char>(timeField << 3 | 2);
  want += "\x02\x08\x01";
  want += static_cast<char>(byField << 3 | 2);
  want += static_cast<char>(by.size());
  want += by;
  return want;
}

TEST(ResponseTest, PolicyStatusUsesFieldsFourAndFive) {
  const auto id = testIdentity(1);
  const Time at{1s};

  quexa::kms::PolicyStatusResponse policy;
  ASSERT_OK(
      (PolicyStatusResponse{.Name = "p", .CreatedAt = at, .CreatedBy = id}.MarshalPB(policy)));
  // The same values must give different bytes for the two types, so a swapped field number in
  // either one shows up.
  EXPECT_EQ(policy.SerializeAsString(), namedStatusBytes(4, 5, id.String()));

  quexa::kms::EnclaveStatusResponse enclave;
  ASSERT_OK(
      (EnclaveStatusResponse{.Name = "p", .CreatedAt = at, .CreatedBy = id}.MarshalPB(enclave)));
  EXPECT_EQ(enclave.SerializeAsString(), namedStatusBytes(2, 3, id.String()));

  PolicyStatusResponse got;
  // Parsing the hand-built bytes checks the decoding direction against the same field numbers.
  ASSERT_TRUE(policy.ParseFromString(namedStatusBytes(4, 5, id.String())));
  ASSERT_OK(got.UnmarshalPB(policy));
  EXPECT_EQ(got.CreatedAt, at);
  EXPECT_EQ(got.CreatedBy, id);
}

TEST(ResponseTest, KeyStatusTypeIsRequired) {
  quexa::kms::KeyStatusResponse pb;
  pb.set_name("k");
  KeyStatusResponse got;
  // Unlike CreateKeyRequest, where empty text means type 0, a status response must name a type.
  EXPECT_EQ(got.UnmarshalPB(pb).Message(), "kms: key type '' is not supported");
  // Checked before the identity.
  pb.set_createdby("h1:x");
  // The identity here is malformed, yet the type error still comes first.
  EXPECT_EQ(got.UnmarshalPB(pb).Message(), "kms: key type '' is not supported");
  pb.set_type("AES256");
  EXPECT_EQ(got.UnmarshalPB(pb).Message(), mtls::ParseIdentity("h1:x").error().Message());
  // An empty createdby reads as the zero identity, not as a parse error.
  pb.set_createdby("");
  ASSERT_OK(got.UnmarshalPB(pb));
  EXPECT_EQ(got.Type, crypto::SecretKeyType::AES256);
  EXPECT_TRUE(got.CreatedBy.IsZero());
  EXPECT_EQ(got.CreatedAt, Time{});  // absent timestamp: the epoch
}

TEST(ResponseTest, RoundTrips) {
  const auto a = testIdentity(1), b = testIdentity(2), c = testIdentity(3);
  // A time with nanosecond detail checks that the timestamp conversion loses no precision.
  const Time at = Time{1700000000123456789ns};

  KeyStatusResponse ks{.Name = "k",
                       .Version = 3,
                       .Type = crypto::SecretKeyType::AES256,
                       .CreatedAt = at,
                       .CreatedBy = a};
  EXPECT_EQ(roundTrip(ks, cmds::KeyStatus), ks);
  EncryptResponse enc{.Version = 2, .Ciphertext = Bytes(60, 1)};
  EXPECT_EQ(roundTrip(enc, cmds::KeyEncrypt), enc);
  DecryptResponse dec{.Plaintext = {5, 6}};
  EXPECT_EQ(roundTrip(dec, cmds::KeyDecrypt), dec);
  GenerateKeyResponse gen{.Version = 1, .Plaintext = SecureBytes(32, 9), .Ciphertext = Bytes(76)};
  EXPECT_EQ(roundTrip(gen, cmds::KeyGenerate), gen);
  PolicyResponse pol{.Name = "p",
                     .Allow = {{cmds::KeyEncrypt, RuleSet({"app-*"})}},
                     .Deny = {{cmds::KeyEncrypt, RuleSet({"app-secret"})}},
                     .CreatedAt = at,
                     .CreatedBy = a};
  EXPECT_EQ(roundTrip(pol, cmds::PolicyGet), pol);
  IdentityResponse idr{.Identity = a,
                       .Privilege = Privilege::User,
                       .Policy = "p",
                       .CreatedAt = at,
                       .CreatedBy = b,
                       .IsServiceAccount = false,
                       .ServiceAccounts = {c, b},
                       .Tags = {{"k", "v"}}};
  EXPECT_EQ(roundTrip(idr, cmds::IdentityStatus), idr);
  ListKeysResponse keys{.Items = {ks, ks}, .ContinueAt = "next"};
  EXPECT_EQ(roundTrip(keys, cmds::KeyList), keys);
  ListIdentitiesResponse ids{.Items = {idr}, .ContinueAt = ""};
  EXPECT_EQ(roundTrip(ids, cmds::IdentityList), ids);
  ListEnclavesResponse encl{.Items = {{.Name = "e", .CreatedAt = at, .CreatedBy = a}}};
  EXPECT_EQ(roundTrip(encl, cmds::EnclaveList), encl);
  // An empty CreatedBy must also come back as the zero identity.
  ListPoliciesResponse pols{.Items = {{.Name = "p", .CreatedAt = at, .CreatedBy = {}}}};
  EXPECT_EQ(roundTrip(pols, cmds::PolicyList), pols);

  // The negative LeaderID and LastHeartbeat and a Commit beyond 32 bits check that signed and
  // 64-bit values survive the frame.
  ServerStatusResponse node{.Version = "v1",
                            .APIVersion = "",
                            .Host = "127.0.0.1:7373",
                            .UpTime = 90s,
                            .Role = "Leader",
                            .Commit = 1ull << 40,
                            .Nodes = {{0, "127.0.0.1:7373"}, {1, "127.0.0.1:7374"}},
                            .ID = 0,
                            .LeaderID = -1,
                            .LastHeartbeat = -1500ms,
                            .HeartbeatInterval = 500ms,
                            .ElectionTimeout = 1500ms,
                            .OS = "linux",
                            .CPUArch = "amd64",
                            .CPUs = 8,
                            .UsableCPUs = 4,
                            .HeapMemInUse = 1 << 20,
                            .StackMemInUse = 1 << 16};
  ClusterStatusResponse cluster{.NodesUp = {{0, node}}, .NodesDown = {{1, "connection refused"}}};
  EXPECT_EQ(roundTrip(cluster, cmds::ClusterStatus), cluster);

  // ProfileStatusResponse and VersionResponse are checked through their protobuf messages alone,
  // without a frame.
  ProfileStatusResponse prof{.Started = at, .CPU = true, .Thread = true, .BlockRate = 10};
  quexa::kms::ProfileStatusResponse ppb;
  ASSERT_OK(prof.MarshalPB(ppb));
  ProfileStatusResponse pgot;
  ASSERT_OK(pgot.UnmarshalPB(ppb));
  EXPECT_EQ(pgot, prof);

  VersionResponse ver{.Version = "0.1.0", .Commit = "abc", .APIVersion = "v1", .Host = "h"};
  quexa::kms::VersionResponse vpb;
  ASSERT_OK(ver.MarshalPB(vpb));
  VersionResponse vgot;
  ASSERT_OK(vgot.UnmarshalPB(vpb));
  EXPECT_EQ(vgot, ver);
}

TEST(ResponseTest, ConversionOrderAndFirstError) {
  const auto a = testIdentity(1);
  const std::string badA = "h1:AAAA", badB = "h1:BBBB";
  // Both messages are taken from the parser, so the checks below do not depend on its wording.
  const std::string errA = mtls::ParseIdentity(badA).error().Message();
  const std::string errB = mtls::ParseIdentity(badB).error().Message();

  quexa::kms::IdentityResponse idr;
  // Each step fixes the first bad field and expects the next field's error: identity, then
  // createdby, then each service account in order.
  idr.set_identity(badA);
  idr.set_createdby(badB);
  idr.add_serviceaccounts(a.String());
  idr.add_serviceaccounts("h1:CCCC");
  IdentityResponse got;
  EXPECT_EQ(got.UnmarshalPB(idr).Message(), errA);
  idr.set_identity(a.String());
  EXPECT_EQ(got.UnmarshalPB(idr).Message(), errB);
  idr.set_createdby("");
  EXPECT_EQ(got.UnmarshalPB(idr).Message(), mtls::ParseIdentity("h1:CCCC").error().Message());
  // Dropping the bad last account leaves a valid message; the reused got ends up holding only a.
  idr.mutable_serviceaccounts()->RemoveLast();
  idr.set_privilege(7);  // numbers pass as they are
  ASSERT_OK(got.UnmarshalPB(idr));
  EXPECT_EQ(static_cast<uint32_t>(got.Privilege), 7u);
  EXPECT_EQ(got.ServiceAccounts, std::vector<mtls::Identity>{a});

  quexa::kms::PolicyResponse pol;
  // For policies, createdby is checked before Allow, and Allow before Deny, so each fix below
  // uncovers the next error.
  pol.set_createdby(badA);
  (*pol.mutable_allow())["NOPE"];
  (*pol.mutable_deny())["ALSO:NOPE"];
  PolicyResponse pgot;
  EXPECT_EQ(pgot.UnmarshalPB(pol).Message(), errA);
  pol.set_createdby("");
  EXPECT_EQ(pgot.UnmarshalPB(pol).Message(), "kms: invalid cmd 'NOPE'");
  pol.mutable_allow()->clear();
  EXPECT_EQ(pgot.UnmarshalPB(pol).Message(), "kms: invalid cmd 'ALSO:NOPE'");

  // One bad item fails the whole page.
  quexa::kms::ListKeysResponse keys;
  // The second key's empty type fails the whole list, not just that item.
  keys.add_keys()->set_type("AES256");
  keys.add_keys()->set_type("");
  ListKeysResponse kgot;
  EXPECT_EQ(kgot.UnmarshalPB(keys).Message(), "kms: key type '' is not supported");
}

TEST(ResponseTest, Times) {
  struct Case {
    Time t;
    int64_t seconds;
    int32_t nanos;
  };
  // Timestamps round seconds toward negative infinity: -1ns is -1 s plus 999999999 ns, and -1500ms
  // is -2 s plus 500000000 ns.
  const Case cases[] = {
      {Time{}, 0, 0},
      {Time{1500ms}, 1, 500000000},
      {Time{-1ns}, -1, 999999999},  // before the epoch nanos stay non-negative
      {Time{-1500ms}, -2, 500000000},
  };
  for (const auto& c : cases) {
    google::protobuf::Timestamp ts;
    TimeToPB(c.t, &ts);
    EXPECT_EQ(ts.seconds(), c.seconds);
    EXPECT_EQ(ts.nanos(), c.nanos);
    // Each value must also read back exactly.
    EXPECT_EQ(TimeFromPB(ts), c.t);
  }
  google::protobuf::Timestamp far;
  far.set_seconds(253402300799);  // 9999-12-31, beyond the nanosecond range
  // Seconds beyond what a nanosecond Time can hold clamp to Time::max or Time::min instead of
  // overflowing.
  EXPECT_EQ(TimeFromPB(far), Time::max());
  far.set_seconds(-62135596800);  // 0001-01-01
  EXPECT_EQ(TimeFromPB(far), Time::min());

  google::protobuf::Duration d;
  // Durations, unlike timestamps, keep seconds and nanos the same sign, so -1500ms is -1 s and
  // -500000000 ns.
  DurationToPB(-1500ms, &d);
  EXPECT_EQ(d.seconds(), -1);
  EXPECT_EQ(d.nanos(), -500000000);
  EXPECT_EQ(DurationFromPB(d), -1500ms);
}

TEST(ResponseTest, SecretsAreWipedFromTemporaryMessages) {
  quexa::kms::GenerateKeyResponse pb;
  // After CleansePB the plaintext keeps its length, but every byte is zero.
  ASSERT_FALSE((GenerateKeyResponse{.Plaintext = SecureBytes(32, 0x5A)}.MarshalPB(pb)));
  GenerateKeyResponse::CleansePB(pb);
  EXPECT_EQ(pb.plaintext(), std::string(32, '\0'));
  quexa::kms::DecryptResponse dpb;
  ASSERT_OK((DecryptResponse{.Plaintext = {1}}.MarshalPB(dpb)));
  DecryptResponse::CleansePB(dpb);
  EXPECT_EQ(dpb.plaintext(), std::string(1, '\0'));
}

TEST(ErrorsTest, PredefinedErrors) {
  struct Case {
    const Error& err;
    int code;
    std::string text;
  };
  const Case cases[] = {
      {ErrAccessDenied(), 403, "access denied: insufficient permissions"},
      {ErrEnclaveExists(), 409, "enclave already exists"},
      {ErrEnclaveNotFound(), 404, "enclave does not exist"},
      {ErrKeyExists(), 409, "key already exists"},
      {ErrKeyNotFound(), 404, "key does not exist"},
      {ErrPolicyNotFound(), 404, "policy does not exist"},
      {ErrIdentityNotFound(), 404, "identity does not exist"},
      {ErrInvalidCiphertext(), 400, "invalid ciphertext"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Code(), c.code) << c.text;
    EXPECT_EQ(c.err.Message(), c.text);
    // Found through wrapping, and equal to a record rebuilt from an error reply.
    Error wrapped = c.err.Context("kms: failed");
    EXPECT_TRUE(Is(wrapped, c.err));
    EXPECT_EQ(StatusOf(wrapped), c.code);
    // An error rebuilt from just the code and text compares equal to the predefined one.
    EXPECT_EQ(Error::Status(c.code, c.text), c.err);
  }
  // Both errors are 404, so this shows the message also takes part in equality.
  EXPECT_NE(ErrKeyNotFound(), ErrEnclaveNotFound());
}

TEST(PrivilegeTest, Names) {
  EXPECT_EQ(ToString(Privilege::SysAdmin), "SysAdmin");
  EXPECT_EQ(ToString(Privilege::Admin), "Admin");
  EXPECT_EQ(ToString(Privilege::User), "User");
  // ToString names an unknown code as !INVALID:n, while PrivilegeText gives empty text for 0, in
  // line with how 0 is left unsent in requests.
  EXPECT_EQ(ToString(Privilege{0}), "!INVALID:0");
  EXPECT_EQ(fmt::format("{}", Privilege{4}), "!INVALID:4");
  EXPECT_EQ(PrivilegeText(Privilege{0}), "");
}

}  // namespace
}  // namespace kyrix::messages
