// Access control of the KMS endpoint: administrator, enclave Admins and Users with policies.

#include <gtest/gtest.h>

// Designated initializers name only the fields a case is about; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <string>
#include <vector>

#include "messages/errors.h"
#include "server/auth.h"
#include "server/kms_testing.h"
#include "support/status.h"

namespace kyrix::server {
namespace {

using messages::Privilege;
using messages::RuleSet;
using testing::Concat;
using testing::DecodeFrames;
using testing::Frame;
using testing::RandomIdentity;

const std::pair<int, std::string> kDenied{403, "access denied: insufficient permissions"};

// Every test here starts from enclave "e", which the fixture creates before the test body runs.
class KMSAuthTest : public testing::KMSTest {
 protected:
  void SetUp() override {
    KMSTest::SetUp();
    CreateEnclave("e");
  }

  // Encrypts under key as caller; the status of the reply.
  int encryptAs(const mtls::Identity& caller, const std::string& key) {
    quexa::kms::EncryptRequest req;
    req.set_name(key);
    req.set_plaintext("x");
    std::vector<uint8_t> body;
    EXPECT_OK(cmds::EncodePB(body, cmds::KeyEncrypt, req));
    // The body is one KEY:ENCRYPT frame. Only the status comes back, so 200 means the caller was
    // admitted and the key exists, and 403 means access control refused the request.
    return Post(EnclavePath("e"), caller, body)->Response.Status();
  }
};

// identityPrivilege takes the creator's privilege, the privilege asked for and whether a service
// account is wanted. It returns the privilege to store or ErrAccessDenied. For example, a User
// parent asking for User gets User only as a service account; with serviceAccount false the same
// request is refused.
TEST(IdentityPrivilegeTest, Rules) {
  struct Case {
    Privilege parent;
    Privilege requested;
    bool serviceAccount;
    std::optional<Privilege> stored;  // nullopt: refused with access denied
  };
  // Privilege{0} means no privilege was asked for. The rows show it stored as User, both under
  // kUnrestricted and under a User parent making a service account.
  const Privilege none{0};
  const std::vector<Case> cases = {
      {kUnrestricted, none, false, Privilege::User},
      {kUnrestricted, Privilege::Admin, false, Privilege::Admin},
      {kUnrestricted, Privilege::SysAdmin, false, std::nullopt},
      {Privilege::Admin, Privilege::Admin, true, Privilege::Admin},
      {Privilege::Admin, Privilege::SysAdmin, true, std::nullopt},
      {Privilege::User, Privilege::User, true, Privilege::User},
      {Privilege::User, none, true, Privilege::User},
      {Privilege::User, Privilege::User, false, std::nullopt},
      {Privilege::User, Privilege::Admin, true, std::nullopt},
      {Privilege::User, Privilege::SysAdmin, true, std::nullopt},
  };
  // SCOPED_TRACE prints the row's numbers, so a failing assertion shows which case it came from.
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("parent {} requested {} service {}", static_cast<int>(c.parent),
                             static_cast<int>(c.requested), c.serviceAccount));
    auto got = identityPrivilege(c.parent, c.requested, c.serviceAccount);
    if (c.stored) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.stored);
    } else {
      ASSERT_FALSE(got);
      // A refused row must fail with exactly ErrAccessDenied, not with some other error.
      EXPECT_EQ(got.error(), messages::ErrAccessDenied());
    }
  }
}

// Because the administrator passes access control, a missing enclave reaches the operation and
// answers 404. A caller without these rights would get 403 instead (see the unknown-caller test).
TEST_F(KMSAuthTest, AdministratorNeedsNoRegistration) {
  // The administrator is not registered in "e" and still runs enclave commands there.
  CreateKey("e", "k");
  // For a missing enclave it sees the operation's own answer.
  EXPECT_EQ(Refusal("nope", admin_, cmds::KeyStatus, messages::KeyStatusRequest{.Name = "k"}),
            std::make_pair(404, std::string("enclave does not exist")));
}

TEST_F(KMSAuthTest, OnlyTheAdministratorRunsClusterCommands) {
  const auto enclaveAdmin = RandomIdentity();
  // enclaveAdmin is registered as Admin in "e" only, so its rights stop at that enclave.
  AddIdentity("e", enclaveAdmin, Privilege::Admin);
  // An enclave Admin has full rights in its enclave ...
  CreateKey("e", "k");
  MustRun("e", enclaveAdmin, cmds::KeyStatus, messages::KeyStatusRequest{.Name = "k"});
  // ... but no cluster command, whatever its kind.
  EXPECT_EQ(Refusal("", enclaveAdmin, cmds::ClusterStatus, messages::ClusterStatusRequest{}),
            kDenied);
  // Three kinds of cluster command, a read, a listing and a creation, all get the same kDenied
  // answer.
  EXPECT_EQ(Refusal("", enclaveAdmin, cmds::EnclaveList, messages::ListRequest{}), kDenied);
  EXPECT_EQ(
      Refusal("", enclaveAdmin, cmds::EnclaveCreate, messages::CreateEnclaveRequest{.Name = "x"}),
      kDenied);
}

// A caller unknown to the enclave, and a registered User naming an enclave that does not exist,
// both get 403 with the standard message, never 404.
TEST_F(KMSAuthTest, UnknownCallersAndEnclavesAreDeniedNotMissing) {
  CreateKey("e", "k");
  const auto user = NewUser("e", {{cmds::KeyStatus, RuleSet{"*"}}});
  const messages::KeyStatusRequest status{.Name = "k"};
  EXPECT_EQ(Refusal("e", RandomIdentity(), cmds::KeyStatus, status), kDenied);
  EXPECT_EQ(Refusal("nope", user, cmds::KeyStatus, status), kDenied);
  EXPECT_EQ(Refusal("nope", RandomIdentity(), cmds::KeyStatus, status), kDenied);

  // A User without a policy, and one whose policy was deleted, may do nothing.
  const auto noPolicy = RandomIdentity();
  AddIdentity("e", noPolicy, Privilege::User);
  EXPECT_EQ(Refusal("e", noPolicy, cmds::KeyStatus, status), kDenied);
  MustRun("e", user, cmds::KeyStatus, status);
  // Deleting policy "p1" takes away the KEY:STATUS right that user used just before. The next
  // identical request is refused.
  MustRun("e", admin_, cmds::PolicyDelete, messages::DeletePolicyRequest{.Name = "p1"});
  EXPECT_EQ(Refusal("e", user, cmds::KeyStatus, status), kDenied);
}

TEST_F(KMSAuthTest, PolicyPatternsDenyBeforeAllow) {
  for (const char* name : {"app-one", "app-secret", "other"}) CreateKey("e", name);
  // Deny rules win over allow rules. "app-secret" matches both the allow pattern "app-*" and the
  // exact deny, so it is refused; "other" matches no allow rule, so it is refused too.
  const auto user = NewUser("e", {{cmds::KeyEncrypt, RuleSet{"app-*"}}},
                            {{cmds::KeyEncrypt, RuleSet{"app-secret"}}});
  EXPECT_EQ(encryptAs(user, "app-one"), 200);
  EXPECT_EQ(encryptAs(user, "app-secret"), 403);
  EXPECT_EQ(encryptAs(user, "other"), 403);

  const auto denyAll =
      NewUser("e", {{cmds::KeyEncrypt, RuleSet{"*", "app-one"}}}, {{cmds::KeyEncrypt, {"*"}}});
  EXPECT_EQ(encryptAs(denyAll, "app-one"), 403);
}

TEST_F(KMSAuthTest, UsersNeverImportOrManagePolicies) {
  // The policy grants all four commands with "*", yet only KEY:CREATE runs. Key import and the
  // three policy commands are refused for Users whatever their policy says.
  const auto user = NewUser("e", {{cmds::KeyCreate, RuleSet{"*"}},
                                  {cmds::PolicyCreate, RuleSet{"*"}},
                                  {cmds::PolicyDelete, RuleSet{"*"}},
                                  {cmds::PolicyAssign, RuleSet{"*"}}});
  MustRun("e", user, cmds::KeyCreate, messages::CreateKeyRequest{.Name = "mine"});
  messages::ImportKeyRequest import{.Name = "imported"};
  import.Key.assign(32, 0x11);
  EXPECT_EQ(Refusal("e", user, cmds::KeyImport, import), kDenied);
  EXPECT_EQ(Refusal("e", user, cmds::PolicyCreate, messages::CreatePolicyRequest{.Name = "q"}),
            kDenied);
  EXPECT_EQ(Refusal("e", user, cmds::PolicyDelete, messages::DeletePolicyRequest{.Name = "p1"}),
            kDenied);
  EXPECT_EQ(Refusal("e", user, cmds::PolicyAssign,
                    messages::AssignPolicyRequest{.Identity = user, .Policy = "p1"}),
            kDenied);
}

TEST_F(KMSAuthTest, OneRefusedCommandRefusesTheBatch) {
  for (const char* name : {"a", "b"}) CreateKey("e", name);
  const auto user = NewUser("e", {{cmds::KeyStatus, RuleSet{"a"}}});
  MustRun("e", user, cmds::KeyStatus, messages::KeyStatusRequest{.Name = "a"});
  // The first frame alone is allowed, as the previous line shows. Adding one denied frame refuses
  // the whole batch with 403, and no frame gets an answer.
  auto call = Post(EnclavePath("e"), user,
                   Concat({Frame(cmds::KeyStatus, messages::KeyStatusRequest{.Name = "a"}),
                           Frame(cmds::KeyStatus, messages::KeyStatusRequest{.Name = "b"})}));
  EXPECT_EQ(call->Response.Status(), 403);
  EXPECT_EQ(call->ErrorMessage(), kDenied.second);
}

// Rules are matched against the name each command targets. For KEY:LIST that is the list prefix,
// so an empty prefix does not match "team-*". For IDENTITY:STATUS it is the identity's string
// form, so user may not look up itself. A rule for POLICY:GET does not extend to POLICY:STATUS on
// the same name.
TEST_F(KMSAuthTest, ChecksTheNameEachCommandTargets) {
  CreateKey("e", "team-a");
  // A policy with no rules, created only so that "readable" exists for POLICY:GET to target.
  AddPolicy("e", "readable", {});
  const auto other = RandomIdentity();
  AddIdentity("e", other, Privilege::User);
  const auto user = NewUser("e", {{cmds::KeyList, RuleSet{"team-*"}},
                                  {cmds::PolicyGet, RuleSet{"readable"}},
                                  {cmds::IdentityStatus, RuleSet{other.String()}}});
  MustRun("e", user, cmds::KeyList, messages::ListRequest{.Prefix = "team-"});
  EXPECT_EQ(Refusal("e", user, cmds::KeyList, messages::ListRequest{}), kDenied);
  MustRun("e", user, cmds::PolicyGet, messages::PolicyRequest{.Name = "readable"});
  EXPECT_EQ(Refusal("e", user, cmds::PolicyStatus, messages::PolicyRequest{.Name = "readable"}),
            kDenied);
  MustRun("e", user, cmds::IdentityStatus, messages::IdentityRequest{.Identity = other});
  EXPECT_EQ(Refusal("e", user, cmds::IdentityStatus, messages::IdentityRequest{.Identity = user}),
            kDenied);
}

TEST_F(KMSAuthTest, IdentityCreationPrivileges) {
  const auto user = NewUser("e", {{cmds::IdentityCreate, RuleSet{"*"}}});
  // Returns the status and the error message as a pair, so refusals can be compared with kDenied
  // directly.
  auto create = [&](const mtls::Identity& caller, Privilege p, bool service) {
    messages::CreateIdentityRequest req;
    req.Identity = RandomIdentity();
    req.Privilege = p;
    req.IsServiceAccount = service;
    auto call = Post(EnclavePath("e"), caller, Frame(cmds::IdentityCreate, req));
    return std::make_pair(call->Response.Status(), call->ErrorMessage());
  };
  EXPECT_EQ(create(user, Privilege::User, true).first, 200);
  // A service account with no privilege requested is accepted for a User creator, matching the
  // identityPrivilege table.
  EXPECT_EQ(create(user, Privilege{0}, true).first, 200);
  EXPECT_EQ(create(user, Privilege::User, false), kDenied);
  EXPECT_EQ(create(user, Privilege::Admin, true), kDenied);
  // Nobody creates a SysAdmin, the administrator included.
  EXPECT_EQ(create(user, Privilege::SysAdmin, true), kDenied);
  // The administrator is refused SysAdmin as well, while Admin without a service account succeeds
  // for it.
  EXPECT_EQ(create(admin_, Privilege::SysAdmin, false), kDenied);
  EXPECT_EQ(create(admin_, Privilege::Admin, false).first, 200);
}

}  // namespace
}  // namespace kyrix::server
