/*
 * Tests of the name matcher, the permission check and the record encoding in iam/policy.h. Match
 * is driven by a table of pattern and name pairs, and Verify by one policy whose Allow and Deny
 * maps each pair a command with a RuleSet of patterns. MarshalPB and UnmarshalPB are checked on
 * records built by hand, compared field by field or by error text.
 */
#include "iam/policy.h"

#include <gtest/gtest.h>

#include <google/protobuf/timestamp.pb.h>

#include <array>
#include <chrono>

#include "messages/errors.h"
#include "mtls/identity.h"
#include "support/status.h"

namespace kyrix::iam {
namespace {

using messages::RuleSet;

// Fills the bytes with i*7+1 (1, 8, 15, ...), wrapped to 8 bits, so the identity is not all zero
// and its String form is the same on every run.
mtls::Identity someIdentity() {
  std::array<uint8_t, mtls::Identity::kSize> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return mtls::Identity(b);
}

TEST(Match, Table) {
  struct Case {
    std::string pattern, name;
    bool match;
  };
  // A trailing '*' matches any rest, including none, while a '*' anywhere else is a literal
  // character. Matching is case-sensitive, and an empty pattern matches only the empty name.
  const Case cases[] = {
      {"*", "", true},
      {"*", "anything", true},
      {"my-key*", "my-key", true},
      {"my-key*", "my-key-2", true},
      {"my-key*", "my-ke", false},
      {"my-key", "my-key", true},
      {"my-key", "my-key-2", false},
      {"my-key", "my-ke", false},
      {"My-Key*", "my-key", false},
      {"a*b", "a*b", true},
      {"a*b", "axb", false},
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Match(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
  }
}

TEST(PolicyVerify, DenyBeforeAllowDefaultDeny) {
  Policy p;
  p.Allow[cmds::KeyEncrypt] = RuleSet{"app-*"};
  p.Deny[cmds::KeyEncrypt] = RuleSet{"app-secret"};
  p.Allow[cmds::KeyCreate] = RuleSet{"*"};
  p.Allow[cmds::KeyDecrypt] = RuleSet{"*"};
  p.Deny[cmds::KeyDecrypt] = RuleSet{"*"};
  p.Allow[cmds::KeyStatus] = RuleSet{"my-key"};

  struct Case {
    cmds::Command cmd;
    std::string name;
    bool allowed;
  };
  // Deny is checked before Allow, so a matching deny wins even over an allow of "*". A command
  // with no Allow entry, or whose name no allow pattern matches, is refused.
  const Case cases[] = {
      {cmds::KeyEncrypt, "app-one", true},
      {cmds::KeyEncrypt, "app-", true},
      {cmds::KeyEncrypt, "app-secret", false},
      {cmds::KeyEncrypt, "app-secret-2", true},  // the deny rule is exact
      {cmds::KeyEncrypt, "other", false},
      {cmds::KeyEncrypt, "APP-one", false},
      {cmds::KeyCreate, "", true},
      {cmds::KeyCreate, "anything", true},
      {cmds::KeyImport, "anything", false},  // no rule can name the import
      {cmds::KeyDecrypt, "app-one", false},  // deny "*" overrides every allow
      {cmds::KeyStatus, "my-key", true},
      {cmds::KeyStatus, "my-key-2", false},
      {cmds::KeyGenerate, "app-one", false},  // absent from Allow
      {cmds::PolicyCreate, "x", false},
  };
  for (const auto& c : cases) {
    Error err = p.Verify(c.cmd, c.name);
    if (c.allowed) {
      EXPECT_OK(err) << c.cmd.String() << " " << c.name;
    } else {
      // Every refusal is the same ErrAccessDenied value, and it carries status code 403.
      EXPECT_EQ(err, messages::ErrAccessDenied()) << c.cmd.String() << " " << c.name;
      EXPECT_EQ(err.Code(), 403);
    }
  }
}

TEST(PolicyVerify, EmptyPolicyAllowsNothing) {
  Policy p;
  EXPECT_EQ(p.Verify(cmds::KeyEncrypt, "k"), messages::ErrAccessDenied());
  // An allow entry with an empty RuleSet matches no name, so it refuses just like a missing entry.
  p.Allow[cmds::KeyEncrypt] = RuleSet{};
  EXPECT_EQ(p.Verify(cmds::KeyEncrypt, "k"), messages::ErrAccessDenied());
}

TEST(PolicyRecord, RoundTripUsesCommandNames) {
  Policy p;
  p.Allow[cmds::KeyEncrypt] = RuleSet{"app-*", "b"};
  p.Allow[cmds::KeyListVersions] = RuleSet{"x"};
  p.Deny[cmds::IdentityStatus] = RuleSet{"*"};
  // 1700000000123456789 ns splits into 1700000000 s and 123456789 ns, which the record keeps in
  // its seconds and nanos fields.
  p.CreatedAt =
      std::chrono::system_clock::time_point(std::chrono::nanoseconds(1700000000123456789));
  p.CreatedBy = someIdentity();

  Policy::Proto rec;
  ASSERT_OK(p.MarshalPB(rec));
  // Rule sets are keyed by the upper-case command name, and only commands that have an entry
  // appear: two in Allow here.
  ASSERT_EQ(rec.allow().size(), 2u);
  ASSERT_TRUE(rec.allow().contains("KEY:ENCRYPT"));
  EXPECT_TRUE(rec.allow().contains("KEY:LISTVERSIONS"));
  EXPECT_EQ(rec.allow().at("KEY:ENCRYPT").rules().size(), 2u);
  EXPECT_TRUE(rec.allow().at("KEY:ENCRYPT").rules().contains("app-*"));
  EXPECT_TRUE(rec.deny().at("IDENTITY:STATUS").rules().contains("*"));
  EXPECT_EQ(rec.createdat().seconds(), 1700000000);
  EXPECT_EQ(rec.createdat().nanos(), 123456789);
  EXPECT_EQ(rec.createdby(), someIdentity().String());

  Policy back;
  ASSERT_OK(back.UnmarshalPB(rec));
  EXPECT_EQ(back.Allow, p.Allow);
  EXPECT_EQ(back.Deny, p.Deny);
  EXPECT_EQ(back.CreatedAt, p.CreatedAt);
  EXPECT_EQ(back.CreatedBy, p.CreatedBy);
}

TEST(PolicyRecord, ZeroValuesAndAbsentFields) {
  Policy p;
  Policy::Proto rec;
  ASSERT_OK(p.MarshalPB(rec));
  EXPECT_TRUE(rec.has_createdat());  // written also for the zero time
  EXPECT_EQ(rec.createdby(), "");

  Policy::Proto empty;
  (*empty.mutable_allow())["key:create"];  // an absent rule set is empty
  Policy back;
  ASSERT_OK(back.UnmarshalPB(empty));
  EXPECT_TRUE(back.CreatedBy.IsZero());
  EXPECT_EQ(back.CreatedAt.time_since_epoch().count(), 0);
  // The lower-case name decodes to KeyCreate. An absent createdby decodes to the zero identity,
  // and an absent createdat to the epoch.
  ASSERT_EQ(back.Allow.size(), 1u);
  EXPECT_TRUE(back.Allow.at(cmds::KeyCreate).Empty());
}

TEST(PolicyRecord, DecodingErrors) {
  struct Case {
    const char* what;
    std::function<void(Policy::Proto&)> fill;
    std::string err;
  };
  const std::string badId = "h1:tooshort";
  auto idErr = mtls::ParseIdentity(badId);
  ASSERT_FALSE(idErr);
  // Errors are compared by message only. In the second case the valid KEY:CREATE entry passes, so
  // the error comes from the deny map. The third case pairs an invalid command with a malformed
  // creator and gets the creator's error, so createdby is parsed before the commands.
  const Case cases[] = {
      {"unknown allow command", [](Policy::Proto& r) { (*r.mutable_allow())["KEY:IMPORT"]; },
       "kms: invalid cmd 'KEY:IMPORT'"},
      {"unknown deny command",
       [](Policy::Proto& r) {
         (*r.mutable_allow())["KEY:CREATE"];
         (*r.mutable_deny())["!INVALID:203"];
       },
       "kms: invalid cmd '!INVALID:203'"},
      {"creator parsed first",
       [&](Policy::Proto& r) {
         (*r.mutable_allow())["nope"];
         r.set_createdby(badId);
       },
       idErr.error().Message()},
  };
  for (const auto& c : cases) {
    Policy::Proto rec;
    c.fill(rec);
    Policy p;
    EXPECT_EQ(p.UnmarshalPB(rec).Message(), c.err) << c.what;
  }
}

}  // namespace
}  // namespace kyrix::iam
