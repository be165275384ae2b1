// Policy operations of the KMS endpoint.

#include <gtest/gtest.h>

// Designated initializers name only the fields a case is about; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <string>
#include <vector>

#include "server/kms_testing.h"

namespace kyrix::server {
namespace {

using messages::PolicyMap;
using messages::PolicyRequest;
using messages::Privilege;
using messages::RuleSet;
using testing::DecodeFrames;
using testing::RandomIdentity;

// As in KMSKeyTest, every test runs as admin_ in a fresh enclave "e".
class KMSPolicyTest : public testing::KMSTest {
 protected:
  void SetUp() override {
    KMSTest::SetUp();
    CreateEnclave("e");
  }

  // Reads a policy back with PolicyGet; a reply with no frame yields a default response.
  messages::PolicyResponse get(const std::string& name) {
    auto call = MustRun("e", admin_, cmds::PolicyGet, PolicyRequest{.Name = name});
    auto out = DecodeFrames<messages::PolicyResponse>(call->Response.Body(), cmds::PolicyGet);
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? messages::PolicyResponse{} : out[0];
  }

  std::string policyOf(const mtls::Identity& id) {
    auto call =
        MustRun("e", admin_, cmds::IdentityStatus, messages::IdentityRequest{.Identity = id});
    auto out =
        DecodeFrames<messages::IdentityResponse>(call->Response.Body(), cmds::IdentityStatus);
    return out.empty() ? "<none>" : out[0].Policy;
  }
};

// Creating a policy under an existing name replaces its rules instead of failing.
TEST_F(KMSPolicyTest, CreateReplacesAndReadsBack) {
  AddPolicy("e", "app", {{cmds::KeyEncrypt, RuleSet{"app-*"}}});
  auto first = get("app");
  EXPECT_EQ(first.Name, "app");
  EXPECT_EQ(first.Allow, (PolicyMap{{cmds::KeyEncrypt, RuleSet{"app-*"}}}));
  EXPECT_TRUE(first.Deny.empty());
  EXPECT_EQ(first.CreatedBy, admin_);

  const PolicyMap allow{{cmds::KeyDecrypt, RuleSet{"a", "b*"}}, {cmds::KeyList, RuleSet{"*"}}};
  const PolicyMap deny{{cmds::KeyDecrypt, RuleSet{"b-secret"}}};
  // This second create of "app" must succeed (MustRun expects 200), and it replaces both the allow
  // and the deny maps.
  AddPolicy("e", "app", allow, deny);
  auto second = get("app");
  EXPECT_EQ(second.Allow, allow);
  EXPECT_EQ(second.Deny, deny);
  EXPECT_GE(second.CreatedAt, first.CreatedAt);

  auto call = MustRun("e", admin_, cmds::PolicyStatus, PolicyRequest{.Name = "app"});
  auto status =
      DecodeFrames<messages::PolicyStatusResponse>(call->Response.Body(), cmds::PolicyStatus);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].Name, "app");
  // PolicyStatus reports the creation time of the replacing policy.
  EXPECT_EQ(status[0].CreatedAt, second.CreatedAt);
  EXPECT_EQ(status[0].CreatedBy, admin_);

  // Get, status and delete all share one 404 message for a missing policy.
  const std::pair<int, std::string> missing{404, "policy does not exist"};
  EXPECT_EQ(Refusal("e", admin_, cmds::PolicyGet, PolicyRequest{.Name = "nope"}), missing);
  EXPECT_EQ(Refusal("e", admin_, cmds::PolicyStatus, PolicyRequest{.Name = "nope"}), missing);
  EXPECT_EQ(Refusal("e", admin_, cmds::PolicyDelete, messages::DeletePolicyRequest{.Name = "nope"}),
            missing);
  EXPECT_EQ(Refusal("gone", admin_, cmds::PolicyGet, PolicyRequest{.Name = "app"}),
            std::make_pair(404, std::string("enclave does not exist")));
}

// Names are validated before any lookup: assignment to an identity never added still fails with
// the name error, not a 404.
TEST_F(KMSPolicyTest, RejectsInvalidNames) {
  const auto want = std::make_pair(
      400, std::string("policy name 'a.b' is empty, too long or contains invalid characters"));
  EXPECT_EQ(Refusal("e", admin_, cmds::PolicyCreate, messages::CreatePolicyRequest{.Name = "a.b"}),
            want);
  EXPECT_EQ(Refusal("e", admin_, cmds::PolicyGet, PolicyRequest{.Name = "a.b"}), want);
  EXPECT_EQ(Refusal("e", admin_, cmds::PolicyDelete, messages::DeletePolicyRequest{.Name = "a.b"}),
            want);
  const auto user = RandomIdentity();
  EXPECT_EQ(Refusal("e", admin_, cmds::PolicyAssign,
                    messages::AssignPolicyRequest{.Identity = user, .Policy = "a.b"}),
            want);
  EXPECT_EQ(Refusal("e", admin_, cmds::PolicyList, messages::ListRequest{.Prefix = "a.b"}),
            std::make_pair(400, std::string("prefix 'a.b' is too long or contains invalid "
                                            "characters")));
}

TEST_F(KMSPolicyTest, AssignReachesUsersAndTheirServiceAccounts) {
  AddPolicy("e", "p", {{cmds::KeyList, RuleSet{"*"}}});
  const auto user = RandomIdentity();
  AddIdentity("e", user, Privilege::User);
  const auto sa1 = RandomIdentity();
  const auto sa2 = RandomIdentity();
  // The User may create its service accounts once it may run IDENTITY:CREATE.
  AddPolicy("e", "creator", {{cmds::IdentityCreate, RuleSet{"*"}}});
  Assign("e", "creator", user);
  // With user as creator and the service-account flag set, sa1 and sa2 become service accounts of
  // user.
  AddIdentityAs("e", user, sa1, Privilege::User, true);
  AddIdentityAs("e", user, sa2, Privilege::User, true);

  // Assigning to the user alone is enough; both of its service accounts report the same policy.
  Assign("e", "p", user);
  EXPECT_EQ(policyOf(user), "p");
  EXPECT_EQ(policyOf(sa1), "p");
  EXPECT_EQ(policyOf(sa2), "p");

  const auto admin = RandomIdentity();
  AddIdentity("e", admin, Privilege::Admin);
  // Only identities with User privilege take a policy, so an Admin is a 409.
  EXPECT_EQ(Refusal("e", admin_, cmds::PolicyAssign,
                    messages::AssignPolicyRequest{.Identity = admin, .Policy = "p"}),
            std::make_pair(409, std::string("identity is not a user")));
  // A service account takes its owner's policy and cannot be assigned one directly.
  EXPECT_EQ(Refusal("e", admin_, cmds::PolicyAssign,
                    messages::AssignPolicyRequest{.Identity = sa1, .Policy = "p"}),
            std::make_pair(409, std::string("identity is a service account")));
  EXPECT_EQ(Refusal("e", admin_, cmds::PolicyAssign,
                    messages::AssignPolicyRequest{.Identity = RandomIdentity(), .Policy = "p"}),
            std::make_pair(404, std::string("identity does not exist")));
  EXPECT_EQ(Refusal("e", admin_, cmds::PolicyAssign,
                    messages::AssignPolicyRequest{.Identity = user, .Policy = "nope"}),
            std::make_pair(404, std::string("policy does not exist")));

  // Deleting the policy leaves its name behind and shuts the User out.
  MustRun("e", user, cmds::KeyList, messages::ListRequest{});
  MustRun("e", admin_, cmds::PolicyDelete, messages::DeletePolicyRequest{.Name = "p"});
  // The identity still names "p" after the policy is gone.
  EXPECT_EQ(policyOf(user), "p");
  EXPECT_EQ(Refusal("e", user, cmds::KeyList, messages::ListRequest{}),
            std::make_pair(403, std::string("access denied: insufficient permissions")));
}

TEST_F(KMSPolicyTest, ListsInPages) {
  // Empty allow maps suffice, since only the names are listed.
  for (const char* name : {"b", "a", "c"}) AddPolicy("e", name, {});
  auto list = [&](const messages::ListRequest& req) {
    auto call = MustRun("e", admin_, cmds::PolicyList, req);
    auto out =
        DecodeFrames<messages::ListPoliciesResponse>(call->Response.Body(), cmds::PolicyList);
    EXPECT_EQ(out.size(), 1u);
    std::vector<std::string> names;
    for (const auto& p : out[0].Items) names.push_back(p.Name);
    return std::make_pair(names, out[0].ContinueAt);
  };
  // A limit of 2 returns "a" and "b" and continues at "c".
  EXPECT_EQ(list({.Limit = 2}),
            std::make_pair(std::vector<std::string>{"a", "b"}, std::string("c")));
  // Starting at "c" with no limit returns the rest, and the empty ContinueAt marks the end.
  EXPECT_EQ(list({.ContinueAt = "c"}),
            std::make_pair(std::vector<std::string>{"c"}, std::string()));
  // The prefix keeps only names that start with it.
  EXPECT_EQ(list({.Prefix = "b"}), std::make_pair(std::vector<std::string>{"b"}, std::string()));
}

}  // namespace
}  // namespace kyrix::server
