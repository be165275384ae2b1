// Enclave commands, client set-up and trust of the tool against a real one-node cluster.
#include <regex>

#include "cli_testing.h"

namespace kyrix::testing {
namespace {

using CLIEnclave = CLITest;

TEST_F(CLIEnclave, CreateListStatusDelete) {
  EXPECT_RUN_OK(Run({"add-enclave", "tenant-1"}));
  EXPECT_RUN_OK(Run({"add-enclave", "tenant-2"}));
  EXPECT_RUN_OK(Run({"add-enclave", "other"}));

  auto again = Run({"add-enclave", "tenant-1"});
  EXPECT_RUN_ERROR(again, "failed to create enclave 'tenant-1': \"" + node_->Addr() +
                              "\": enclave already exists");

  // Heading, then one row per enclave with its creation time of today.
  auto ls = Run({"ls-enclave", "tenant-"});
  EXPECT_RUN_OK(ls);
  auto lines = Lines(ls.Stdout);
  ASSERT_EQ(lines.size(), 3u) << ls.Stdout;
  EXPECT_EQ(lines[0], "Date Created Name");
  const std::regex today(R"(\d\d [A-Z][a-z][a-z] \d\d:\d\d )");
  EXPECT_TRUE(std::regex_match(lines[1].substr(0, 13), today)) << lines[1];
  EXPECT_EQ(lines[1].substr(13), "tenant-1");
  EXPECT_EQ(lines[2].substr(13), "tenant-2");
  EXPECT_EQ(Lines(Run({"ls-enclave"}).Stdout).size(), 4u);
  // An empty listing prints nothing, not even the heading.
  auto none = Run({"ls-enclave", "nothing"});
  EXPECT_RUN_OK(none);
  EXPECT_EQ(none.Stdout, "");

  const std::string owner = secrets_.Admin->Identity().String();
  auto stat = Run({"stat-enclave", "tenant-1", "other"});
  EXPECT_RUN_OK(stat);
  const std::regex block(
      "Name    tenant-1\nDate    \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC\nOwner   " + owner +
      "\n\nName    other\nDate    \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC\nOwner   " + owner +
      "\n");
  EXPECT_TRUE(std::regex_match(stat.Stdout, block)) << stat.Stdout;

  // JSON: one object per line, no line end after the last.
  auto json = Run({"stat-enclave", "--json", "tenant-1", "other"});
  EXPECT_RUN_OK(json);
  auto objs = Lines(json.Stdout);
  ASSERT_EQ(objs.size(), 2u) << json.Stdout;
  EXPECT_TRUE(objs[0].starts_with("{\"name\":\"tenant-1\",\"created_at\":\"")) << objs[0];
  EXPECT_TRUE(objs[1].ends_with("\"created_by\":\"" + owner + "\"}")) << objs[1];
  EXPECT_FALSE(json.Stdout.ends_with("\n"));

  // On a terminal the JSON is indented by four blanks.
  auto indented = RunInTerminal({"stat-enclave", "--json", "other"}, env_);
  EXPECT_RUN_OK(indented);
  EXPECT_TRUE(std::regex_match(
      indented.Stdout, std::regex("\\{\n    \"name\": \"other\",\n    \"created_at\": \"[^\"]+\",\n"
                                  "    \"created_by\": \"" +
                                  owner + "\"\n\\}")))
      << indented.Stdout;

  auto missing = Run({"stat-enclave", "nope"});
  EXPECT_RUN_ERROR(missing, "\"" + node_->Addr() + "\": enclave does not exist");

  // rm-enclave stops at the first failure; the ones before it are gone.
  auto rm = Run({"rm-enclave", "tenant-1", "nope", "tenant-2"});
  EXPECT_RUN_ERROR(
      rm, "failed to delete enclave 'nope': \"" + node_->Addr() + "\": enclave does not exist");
  auto left = Run({"ls-enclave", "tenant-"});
  ASSERT_EQ(Lines(left.Stdout).size(), 2u) << left.Stdout;
  EXPECT_TRUE(left.Stdout.ends_with(" tenant-2\n"));
  EXPECT_RUN_OK(Run({"rm-enclave", "tenant-2", "other"}));
  EXPECT_EQ(Run({"ls-enclave"}).Stdout, "");
}

TEST_F(CLIEnclave, TrustAndAPIKeys) {
  // Without the node's certificate in the tool's directory the server is not trusted, unless
  // verification is switched off.
  TempDir emptyHome;
  auto untrusted = Run({"ls-enclave"}, {{"HOME", emptyHome.Path()}});
  EXPECT_EQ(untrusted.Status, 1);
  EXPECT_TRUE(untrusted.Stderr.starts_with("Error: \"" + node_->Addr() + "\": "))
      << untrusted.Stderr;
  EXPECT_RUN_OK(Run({"ls-enclave", "-k"}, {{"HOME", emptyHome.Path()}}));

  // -a wins over the environment's key; a key the cluster does not know is refused.
  const std::string stranger = RunKyrix({"identity"}).Stdout;
  auto refused = Run({"ls-enclave"}, {{"QUEXA_KMS_API_KEY", stranger}});
  EXPECT_RUN_ERROR(refused, "\"" + node_->Addr() + "\": access denied: insufficient permissions");
  EXPECT_RUN_OK(Run({"ls-enclave", "-a", secrets_.ClusterKey}, {{"QUEXA_KMS_API_KEY", stranger}}));
  // rm has no -a: it always uses the environment's key.
  auto rmOpt = Run({"rm", "-a", secrets_.ClusterKey, "127.0.0.1:1"});
  EXPECT_EQ(rmOpt.Status, 1);

  // Host list: white space, prefixes and several entries; a closed port fails over to the node.
  const std::string closed = "127.0.0.1:" + std::to_string(FreePort());
  for (int i = 0; i < 3; ++i) {
    EXPECT_RUN_OK(Run({"ls-enclave"},
                      {{"QUEXA_KMS_SERVER", " https://" + closed + " , http://" + node_->Addr()}}));
  }
}

}  // namespace
}  // namespace kyrix::testing
