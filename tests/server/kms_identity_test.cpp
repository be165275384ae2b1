// Identity operations of the KMS endpoint.

#include <gtest/gtest.h>

// Designated initializers name only the fields a case is about; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <map>
#include <string>
#include <vector>

#include "server/kms_testing.h"

namespace kyrix::server {
namespace {

using messages::CreateIdentityRequest;
using messages::IdentityRequest;
using messages::IdentityResponse;
using messages::Privilege;
using testing::DecodeFrames;
using testing::RandomIdentity;

class KMSIdentityTest : public testing::KMSTest {
 protected:
  void SetUp() override {
    KMSTest::SetUp();
    CreateEnclave("e");
  }

  // Looks up id as the administrator and expects a single frame. An empty response stands in when
  // the frame count is wrong.
  IdentityResponse status(const mtls::Identity& id) {
    auto call = MustRun("e", admin_, cmds::IdentityStatus, IdentityRequest{.Identity = id});
    auto out = DecodeFrames<IdentityResponse>(call->Response.Body(), cmds::IdentityStatus);
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? IdentityResponse{} : out[0];
  }

  messages::ListIdentitiesResponse list(const messages::ListRequest& req) {
    auto call = MustRun("e", admin_, cmds::IdentityList, req);
    auto out =
        DecodeFrames<messages::ListIdentitiesResponse>(call->Response.Body(), cmds::IdentityList);
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? messages::ListIdentitiesResponse{} : out[0];
  }
};

TEST_F(KMSIdentityTest, CreateDefaultsToUserWithoutPolicy) {
  const auto id = RandomIdentity();
  CreateIdentityRequest req;
  req.Identity = id;
  // A tag value containing '/' and '.' is accepted as given.
  req.Tags = {{"env", "prod/eu.1"}};
  MustRun("e", admin_, cmds::IdentityCreate, req);

  // With only an identity and tags set, the stored identity is a User with no policy and no
  // service account, created by the administrator.
  auto got = status(id);
  EXPECT_EQ(got.Identity, id);
  EXPECT_EQ(got.Privilege, Privilege::User);
  EXPECT_EQ(got.Policy, "");
  EXPECT_EQ(got.CreatedBy, admin_);
  EXPECT_FALSE(got.IsServiceAccount);
  EXPECT_EQ(got.Tags, (std::map<std::string, std::string>{{"env", "prod/eu.1"}}));

  // Listings show everything but the tags.
  auto page = list({});
  // Listing entries carry identity, privilege and creator but come back with an empty tag map.
  ASSERT_EQ(page.Items.size(), 1u);
  EXPECT_EQ(page.Items[0].Identity, id);
  EXPECT_EQ(page.Items[0].Privilege, Privilege::User);
  EXPECT_EQ(page.Items[0].CreatedBy, admin_);
  EXPECT_TRUE(page.Items[0].Tags.empty());
}

TEST_F(KMSIdentityTest, RejectsInvalidIdentitiesAndTags) {
  const std::pair<int, std::string> zero{
      400, "identity name '' is empty, too long or contains invalid characters"};
  // A default-constructed identity is refused with the empty-name message by create, delete and
  // status alike.
  EXPECT_EQ(Refusal("e", admin_, cmds::IdentityCreate, CreateIdentityRequest{}), zero);
  EXPECT_EQ(Refusal("e", admin_, cmds::IdentityDelete, messages::DeleteIdentityRequest{}), zero);
  EXPECT_EQ(Refusal("e", admin_, cmds::IdentityStatus, IdentityRequest{}), zero);

  std::map<std::string, std::string> many;
  // Thirty-three tags exceed the limit on tag count.
  for (int i = 0; i < 33; ++i) many["t" + std::to_string(i)] = "v";
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
      {many, "too many tags"},
      {{{"env", ""}}, "value for tag env is empty"},
      {{{"bad key", "v"}}, "tag bad key contains invalid characters"},
  };
  // Each case uses a fresh random identity, so only its tags can cause the refusal.
  for (const auto& [tags, message] : cases) {
    CreateIdentityRequest req;
    req.Identity = RandomIdentity();
    req.Tags = tags;
    EXPECT_EQ(Refusal("e", admin_, cmds::IdentityCreate, req), std::make_pair(400, message));
  }
  // Unlike the enclave listing's message, this prefix message does not mention "empty".
  EXPECT_EQ(Refusal("e", admin_, cmds::IdentityList, messages::ListRequest{.Prefix = "a.b"}),
            std::make_pair(400, std::string("prefix 'a.b' is too long or contains invalid "
                                            "characters")));
}

TEST_F(KMSIdentityTest, ServiceAccountsFollowTheirCreator) {
  const auto owner = RandomIdentity();
  AddIdentity("e", owner, Privilege::Admin);
  const auto sa1 = RandomIdentity();
  const auto sa2 = RandomIdentity();
  AddIdentityAs("e", owner, sa1, Privilege::User, true);
  // The second account asks for no privilege and is stored as User. The owner's status lists both
  // accounts in the order they were created.
  AddIdentityAs("e", owner, sa2, Privilege{0}, true);

  auto got = status(owner);
  EXPECT_EQ(got.ServiceAccounts, (std::vector<mtls::Identity>{sa1, sa2}));
  auto account = status(sa2);
  EXPECT_TRUE(account.IsServiceAccount);
  EXPECT_EQ(account.Privilege, Privilege::User);
  EXPECT_EQ(account.CreatedBy, owner);

  // The administrator is not registered in the enclave and so owns no service accounts.
  CreateIdentityRequest orphan;
  orphan.Identity = RandomIdentity();
  orphan.IsServiceAccount = true;
  // The administrator has no entry in "e" to own a service account, so the request gets 403.
  EXPECT_EQ(Refusal("e", admin_, cmds::IdentityCreate, orphan).first, 403);

  // Deleting the owner removes its service accounts with it. All three then read 404, and a second
  // delete of the owner also gets 404.
  MustRun("e", admin_, cmds::IdentityDelete, messages::DeleteIdentityRequest{.Identity = owner});
  const std::pair<int, std::string> missing{404, "identity does not exist"};
  for (const auto& id : {owner, sa1, sa2}) {
    EXPECT_EQ(Refusal("e", admin_, cmds::IdentityStatus, IdentityRequest{.Identity = id}), missing);
  }
  EXPECT_EQ(Refusal("e", admin_, cmds::IdentityDelete,
                    messages::DeleteIdentityRequest{.Identity = owner}),
            missing);
}

TEST_F(KMSIdentityTest, ListsInPages) {
  std::vector<mtls::Identity> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(RandomIdentity());
    AddIdentity("e", ids.back(), Privilege::User);
  }
  // Sorted by string form, since pages come back in that order; ContinueAt is the string of the
  // next page's first identity.
  std::sort(ids.begin(), ids.end(),
            [](const auto& a, const auto& b) { return a.String() < b.String(); });
  auto page = list({.Limit = 2});
  ASSERT_EQ(page.Items.size(), 2u);
  EXPECT_EQ(page.Items[0].Identity, ids[0]);
  EXPECT_EQ(page.Items[1].Identity, ids[1]);
  EXPECT_EQ(page.ContinueAt, ids[2].String());
  page = list({.ContinueAt = page.ContinueAt, .Limit = 2});
  ASSERT_EQ(page.Items.size(), 1u);
  EXPECT_EQ(page.Items[0].Identity, ids[2]);
  EXPECT_EQ(page.ContinueAt, "");

  // The administrator naming a missing enclave gets 404 "enclave does not exist" from the listing
  // itself.
  EXPECT_EQ(Refusal("gone", admin_, cmds::IdentityList, messages::ListRequest{}),
            std::make_pair(404, std::string("enclave does not exist")));
}

}  // namespace
}  // namespace kyrix::server
