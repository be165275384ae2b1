// Policy and identity commands of the tool against a real one-node cluster.
#include <regex>

#include "cli_testing.h"
#include "mtls/private_key.h"

namespace kyrix::testing {
namespace {

// Same enclave set-up as the key tests, plus NewKey to create users whose keys the test holds.
class CLIPolicy : public CLITest {
 protected:
  void SetUp() override {
    CLITest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Run({"add-enclave", "demo"}).Status, 0);
    env_["QUEXA_KMS_ENCLAVE"] = "demo";
  }
  std::string Quoted() const { return "\"" + node_->Addr() + "\": "; }
  // A new API key and its identity.
  static std::pair<std::string, std::string> NewKey() {
    // A P-256 ECDSA key; its text form is passed to -a to act as that user, and its identity is
    // what the server stores.
    auto key = mtls::GenerateKeyECDSA(mtls::Curve::P256);
    return {key->String(), key->Identity().String()};
  }
};

// A timestamp in the form YYYY-MM-DD hh:mm:ss, as printed by get-policy and stat-policy.
const std::string kDate = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";

TEST_F(CLIPolicy, PolicyLifecycle) {
  // Mixes lower- and upper-case command names, an empty object, a list and a string, and an extra
  // "comment" field, so the expected output below shows how these are normalised.
  const std::string file = WriteFile("policy.json", R"({
      "allow": {"KEY:STATUS": {}, "key:generate": ["app-*"], "KEY:DECRYPT": "app-*"},
      "deny": {"KEY:DECRYPT": "app-secret"},
      "comment": "ignored"
  })");
  EXPECT_RUN_OK(Run({"add-policy", "app", file}));
  EXPECT_RUN_OK(
      Run({"add-policy", "allow-only", WriteFile("p2.json", R"({"allow":{"KEY:STATUS":"*"}})")}));

  const std::string owner = secrets_.Admin->Identity().String();
  auto get = Run({"get-policy", "app"});
  EXPECT_RUN_OK(get);
  // Names are upper-cased and sorted; the one-element list comes back as a string, the empty
  // object as [], and "comment" is dropped.
  const std::string policy = R"({
    "allow": {
        "KEY:DECRYPT": "app-*",
        "KEY:GENERATE": "app-*",
        "KEY:STATUS": []
    },
    "deny": {
        "KEY:DECRYPT": "app-secret"
    }
}
)";
  // A header block is followed by the JSON, so the output is split at the first '{'.
  const size_t json = get.Stdout.find('{');
  ASSERT_NE(json, std::string::npos) << get.Stdout;
  EXPECT_TRUE(std::regex_match(
      get.Stdout.substr(0, json),
      std::regex("Name     app\nDate     " + kDate + "\nOwner    " + owner + "\n")))
      << get.Stdout;
  EXPECT_EQ(get.Stdout.substr(json), policy);
  // With --json each policy is printed as its own JSON document, in argument order: allow-only
  // first.
  auto getJSON = Run({"get-policy", "--json", "allow-only", "app"});
  EXPECT_RUN_OK(getJSON);
  EXPECT_TRUE(getJSON.Stdout.starts_with(
      "{\n    \"allow\": {\n        \"KEY:STATUS\": \"*\"\n    }\n}\n{\n"))
      << getJSON.Stdout;

  // stat-policy pads its labels one column less than get-policy ("Name    " instead of "Name
  // ").
  auto stat = Run({"stat-policy", "app", "allow-only"});
  EXPECT_RUN_OK(stat);
  EXPECT_TRUE(std::regex_match(
      stat.Stdout,
      std::regex("Name    app\nDate    " + kDate + "\nOwner   " + owner +
                 "\n\nName    allow-only\nDate    " + kDate + "\nOwner   " + owner + "\n")))
      << stat.Stdout;
  auto statJSON = Run({"stat-policy", "--json", "app"});
  EXPECT_TRUE(statJSON.Stdout.starts_with("{\"name\":\"app\",\"created_at\":\""))
      << statJSON.Stdout;

  // The policy table shows the day without a leading zero.
  auto ls = Run({"ls-policy"});
  EXPECT_RUN_OK(ls);
  auto lines = Lines(ls.Stdout);
  ASSERT_EQ(lines.size(), 3u) << ls.Stdout;
  EXPECT_EQ(lines[0], "Date Created Name");
  EXPECT_TRUE(
      std::regex_match(lines[1], std::regex(R"([1-9]\d? [A-Z][a-z]{2} \d\d:\d\d allow-only)")))
      << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" app"));

  // A user governed by the policy, acting with its own key through -a.
  auto [userKey, userID] = NewKey();
  EXPECT_RUN_OK(Run({"add-identity", userID}));
  // app-1 matches "app-*" for KEY:GENERATE, so keygen succeeds as the user; add-key is not allowed
  // by the policy and is denied.
  EXPECT_RUN_OK(Run({"set-policy", "app", userID}));
  EXPECT_RUN_OK(Run({"add-key", "app-1"}));
  EXPECT_RUN_OK(Run({"keygen", "-a", userKey, "app-1"}));
  EXPECT_RUN_ERROR(Run({"add-key", "-a", userKey, "app-2"}),
                   Quoted() + "access denied: insufficient permissions");

  EXPECT_RUN_OK(Run({"rm-policy", "app"}));
  // Once the policy is deleted, deleting it again and assigning it both fail, with the server's
  // message wrapped in the command's own context.
  EXPECT_RUN_ERROR(Run({"rm-policy", "app"}),
                   "failed to delete policy 'app': " + Quoted() + "policy does not exist");
  EXPECT_RUN_ERROR(Run({"set-policy", "app", userID}),
                   "failed to assign policy 'app': " + Quoted() + "policy does not exist");

  // KEY:FOO is not a known command, so this policy is refused.
  const std::string bad = WriteFile("bad.json", R"({"allow": {"KEY:FOO": "*"}})");
  struct Case {
    std::vector<std::string> args;
    std::string message;  // prefix of the error text
  } cases[] = {
      {{"add-policy", "p"}, "no policy file provided"},
      {{"add-policy", "p", "f", "x"}, "too many arguments"},
      {{"add-policy", "p", tmp_.Path() + "/missing.json"},
       "failed to read policy: open " + tmp_.Path() + "/missing.json: "},
      {{"add-policy", "p", WriteFile("notjson.json", "{")}, "invalid policy: "},
      {{"add-policy", "p", bad}, "invalid policy: kms: invalid cmd 'KEY:FOO'"},
      {{"set-policy", "p"}, "no identity provided"},
      {{"set-policy", "p", "h1:x", "y"}, "too many arguments"},
      {{"set-policy", "p", "nonsense"}, "mtls: "},
      {{"rm-policy", "a", "b"}, "too many arguments"},
  };
  // Here the message is only a prefix of standard error.
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.Status, 1) << c.args.back();
    EXPECT_TRUE(r.Stderr.starts_with("Error: " + c.message)) << r.Stderr;
  }
}

// Three fresh keys: an administrator, a user and a service account owned by the administrator.
TEST_F(CLIPolicy, Identities) {
  auto [adminKey, adminID] = NewKey();
  auto [userKey, userID] = NewKey();
  auto [svcKey, svcID] = NewKey();

  EXPECT_RUN_OK(Run({"add-identity", "--admin", adminID}));
  // Tags split at their first colon (the server refuses a colon in a value).
  EXPECT_RUN_ERROR(Run({"add-identity", userID, "--tag", "a:b:c"}),
                   "failed to create identity '" + userID + "': " + Quoted() +
                       "tag value b:c contains invalid characters");
  // An API key argument stands for its identity.
  EXPECT_RUN_OK(Run({"add-identity", userKey, "--tag", "team:ops", "--tag", "a:b,long:x"}));
  // Created through -a with the administrator's key, so the service account's owner is adminID and
  // the administrator shows one sub-account.
  EXPECT_RUN_OK(Run({"add-identity", "--service", "-a", adminKey, svcID}));

  const std::string owner = secrets_.Admin->Identity().String();
  // Tags are listed sorted by name with names padded to the longest ("long"), and "a:b,long:x"
  // gave two tags split at the comma; the policy line stays empty.
  auto user = Run({"get-identity", userID});
  EXPECT_RUN_OK(user);
  EXPECT_TRUE(std::regex_match(user.Stdout, std::regex("Identity     " + userID +
                                                       "\nPrivilege    User\nPolicy       \nDate"
                                                       "         " +
                                                       kDate + "\nOwner        " + owner +
                                                       "\nTags         a    : b\n"
                                                       "             long : x\n"
                                                       "             team : ops\n")))
      << user.Stdout;

  auto both = Run({"get-identity", adminID, svcID});
  EXPECT_RUN_OK(both);
  auto lines = Lines(both.Stdout);
  // The administrator's block has six lines (SubAccounts included), then one empty line, then the
  // service account's five lines.
  ASSERT_EQ(lines.size(), 12u) << both.Stdout;
  EXPECT_EQ(lines[1], "Privilege    Admin");
  EXPECT_EQ(lines[5], "SubAccounts  1");
  EXPECT_EQ(lines[6], "");
  EXPECT_EQ(lines[8], "Privilege    User [service account]");
  EXPECT_EQ(lines[11], "Owner        " + adminID);

  auto json = Run({"get-identity", "--json", userID, svcID});
  EXPECT_RUN_OK(json);
  auto objs = Lines(json.Stdout);
  ASSERT_EQ(objs.size(), 2u);
  // In JSON a user's privilege is the number 3.
  EXPECT_TRUE(objs[0].starts_with("{\"identity\":\"" + userID + "\",\"privilege\":3,")) << objs[0];
  EXPECT_NE(objs[1].find("\"is_service_account\":true"), std::string::npos) << objs[1];
  EXPECT_TRUE(json.Stdout.ends_with("}\n"));

  auto ls = Run({"ls-identity"});
  EXPECT_RUN_OK(ls);
  lines = Lines(ls.Stdout);
  ASSERT_EQ(lines.size(), 4u) << ls.Stdout;
  EXPECT_EQ(lines[0], "Privilege Date Created Identity");
  std::vector<std::string> rows(lines.begin() + 1, lines.end());
  // The rows are sorted here so the check does not depend on the listing order; "Admin" then sorts
  // first.
  std::sort(rows.begin(), rows.end());
  EXPECT_TRUE(std::regex_match(
      rows[0], std::regex("Admin     \\d\\d [A-Z][a-z]{2} \\d\\d:\\d\\d " + adminID)))
      << rows[0];
  EXPECT_TRUE(rows[1].starts_with("User      ")) << rows[1];

  // Deleting an identity takes its service accounts along.
  EXPECT_RUN_OK(Run({"rm-identity", adminID, userID}));
  // The service account is gone with its owner, the administrator.
  EXPECT_RUN_ERROR(Run({"get-identity", svcID}), Quoted() + "identity does not exist");
  EXPECT_RUN_ERROR(Run({"rm-identity", userID}), "failed to delete identity " + userID + ": " +
                                                     Quoted() + "identity does not exist");
  // Deleting the administrator and the user left no identities at all.
  EXPECT_EQ(Run({"ls-identity"}).Stdout, "");

  struct Case {
    std::vector<std::string> args;
    std::string message;  // prefix of the error text
  } cases[] = {
      {{"add-identity", "--admin", "--service", userID},
       "'--admin' and '--service' are incompatible. Service accounts always inherit the "
       "privileges of the identity creating them"},
      {{"add-identity", userID, "--tag", "team"}, "invalid tag team: missing tag value"},
      {{"add-identity"}, "failed to generate API key: mtls: ed25519 not supported by FIPS module"},
      {{"add-identity", userID, "foo"}, "'foo' does not seem to be an identity"},
      {{"add-identity", "k2:bad"}, "'***' does not seem to be an identity"},
      {{"add-identity", "h1:bad"}, "failed to create identity 'h1:bad': mtls: "},
      {{"get-identity", "h1:bad"}, "identity h1:bad: mtls: "},
      {{"rm-identity", "h1:bad"}, "failed to delete identity h1:bad: mtls: "},
      {{"ls-identity", "a", "b"}, "too many arguments"},
      {{"add-identity", "--unknown"}, ""},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.Status, 1) << c.args.back();
    EXPECT_TRUE(r.Stderr.starts_with("Error: " + c.message)) << r.Stderr;
  }
  // Nothing was created by the refused commands.
  EXPECT_EQ(Run({"ls-identity"}).Stdout, "");
}

}  // namespace
}  // namespace kyrix::testing
