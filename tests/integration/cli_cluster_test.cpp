// Cluster commands of the tool (add, rm, ls, stat, edit) against real nodes.
#include <regex>

#include "cli_testing.h"
#include "support/status.h"

namespace kyrix::testing {
namespace {

using CLICluster = CLITest;

// The rows under this heading align to its columns, with the node ID right-aligned in the first
// four.
const std::string kHeading = "Node Status  Role     Uptime      Host";

TEST_F(CLICluster, OneNode) {
  auto ls = Run({"ls"});
  EXPECT_RUN_OK(ls);
  auto lines = Lines(ls.Stdout);
  ASSERT_EQ(lines.size(), 2u) << ls.Stdout;
  EXPECT_EQ(lines[0], kHeading);
  // The uptime column is a duration made of digits, '.' and the unit letters h, m, s, µ and n,
  // padded with blanks up to the address.
  const std::regex row("   0 online  Leader   [0-9.hmsµn]+ +" + node_->Addr());
  EXPECT_TRUE(std::regex_match(lines[1], row)) << lines[1];

  auto stat = Run({"stat"});
  EXPECT_RUN_OK(stat);
  // Memory is either 0B or a size with two decimals and an optional unit prefix, for example
  // 1.50GiB.
  const std::regex text("⚫ Node 0 at " + node_->Addr() +
                        "\n"
                        "    Version     .+\n"
                        "    Uptime      [0-9hms]+\n"
                        "    Commit      \\d+\n"
                        "    State       Leader\n"
                        "    Leader      Node 0\n"
                        "    Heartbeat   [0-9.hmsµn]+ ago\n"
                        "    System\n"
                        "       OS       .+\n"
                        "       CPUs     \\d+ .+\n"
                        "       Memory   (0B|\\d+\\.\\d\\d[KMGTP]?i?B)\n"
                        "\n"
                        "Fetched status information for 1 nodes in [0-9.hms]+\n"
                        "All \\[1/1\\] nodes are up ✔\n");
  EXPECT_TRUE(std::regex_match(stat.Stdout, text)) << stat.Stdout;

  // Redirected output: JSON on one line, without a line end.
  auto json = Run({"stat", "--json"});
  EXPECT_RUN_OK(json);
  // The object maps node IDs, as strings, to their status under nodes_up.
  EXPECT_TRUE(json.Stdout.starts_with("{\"nodes_up\":{\"0\":{")) << json.Stdout;
  EXPECT_NE(json.Stdout.find("\"role\":\"Leader\""), std::string::npos);
  EXPECT_EQ(json.Stdout.find('\n'), std::string::npos);

  // Errors from the server carry the quoted address of the node that answered, which here is
  // always the one node.
  const std::string quoted = "\"" + node_->Addr() + "\": ";
  const std::string unused = "127.0.0.1:" + std::to_string(FreePort());
  struct Case {
    std::vector<std::string> args;
    std::string message;  // prefix of the error text
  } cases[] = {
      {{"edit", node_->Addr()}, "no nodes to remove provided"},
      {{"edit", node_->Addr(), "--rm", "x"}, "invalid value \"x\" for flag --rm"},
      {{"edit", node_->Addr(), "--rm", "7,8", "--rm", "9"},
       "failed to edit cluster: " + quoted + "cluster has a leader"},
      // The address is checked before any request, and sent without its scheme.
      {{"add", "127.0.0.1"}, "kms: invalid addr: "},
      {{"add", "https://" + unused}, "failed to add node '" + unused + "': " + quoted},
      {{"add", node_->Addr()},
       "failed to add node '" + node_->Addr() + "': " + quoted +
           "node already part of the cluster"},
      {{"rm", unused},
       "failed to remove node '" + unused + "': " + quoted + "node not part of the cluster"},
      {{"add", "a:1", "b:2"}, "too many arguments"},
      {{"ls", "x"}, "too many arguments"},
  };
  // Each of these failures exits with status 1 and writes an "Error: " message to stderr, whereas
  // "add" with no argument prints the usage and exits with 2.
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.Status, 1) << c.args.back() << ": " << r.Stderr;
    EXPECT_TRUE(r.Stderr.starts_with("Error: " + c.message)) << r.Stderr;
  }
  auto usage = Run({"add"});
  EXPECT_EQ(usage.Status, 2);
  EXPECT_TRUE(usage.Stderr.starts_with("Usage:\n    kyrix add [options] HOST:PORT\n"));
}

// Node IDs of the rows of an `ls` output, with their status columns.
std::vector<std::pair<std::string, std::string>> nodeRows(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> rows;
  auto lines = Lines(out);
  // Starts at 1 to skip the heading. The ID is taken from bytes 0 to 3 and the status from bytes 5
  // to 11, "online " or "offline". Each row must be at least five bytes long, or substr throws.
  for (size_t i = 1; i < lines.size(); ++i) {
    rows.emplace_back(lines[i].substr(0, 4), lines[i].substr(5, 7));
  }
  return rows;
}

TEST_F(CLICluster, JoinLeaveAndNodeDown) {
  Node b(secrets_, tmp_.Path()), c(secrets_, tmp_.Path());
  ASSERT_OK(b.Start());
  ASSERT_OK(c.Start());

  EXPECT_RUN_OK(Run({"add", b.Addr()}));
  EXPECT_RUN_OK(Run({"add", c.Addr()}));
  using Rows = std::vector<std::pair<std::string, std::string>>;
  const Rows allUp = {{"   0", "online "}, {"   1", "online "}, {"   2", "online "}};
  // Polled until all three rows read online, since the status may lag behind the add.
  ASSERT_TRUE(Eventually([&] { return nodeRows(Run({"ls"}).Stdout) == allUp; }))
      << Run({"ls"}).Stdout;
  auto stat = Run({"stat"});
  EXPECT_RUN_OK(stat);
  EXPECT_NE(stat.Stdout.find("\nFetched status information for 3 nodes in "), std::string::npos)
      << stat.Stdout;
  EXPECT_TRUE(stat.Stdout.ends_with("\nAll [3/3] nodes are up ✔\n")) << stat.Stdout;

  // Leaving: the node is no longer listed.
  EXPECT_RUN_OK(Run({"rm", c.Addr()}));
  const Rows twoUp = {{"   0", "online "}, {"   1", "online "}};
  ASSERT_TRUE(Eventually([&] { return nodeRows(Run({"ls"}).Stdout) == twoUp; }))
      << Run({"ls"}).Stdout;

  // A node that is down keeps its row, with its listed address and no role or uptime.
  b.Kill();
  std::string out;
  ASSERT_TRUE(Eventually([&] {
    out = Run({"ls"}).Stdout;
    return nodeRows(out) == Rows{{"   0", "online "}, {"   1", "offline"}};
  })) << out;
  EXPECT_EQ(Lines(out)[2], "   1 offline ----     ----        " + b.Addr());

  auto down = Run({"stat"});
  EXPECT_RUN_OK(down);
  // For an unreachable node, stat prints only its heading line and a blank line, and the fetch
  // count still covers both nodes.
  EXPECT_NE(down.Stdout.find("\n⚫ Node 1 at " + b.Addr() +
                             "\n\nFetched status information for 2 "
                             "nodes in "),
            std::string::npos)
      << down.Stdout;
  // Once a node is down, the closing line gives the up and down counts instead of the all-up form.
  EXPECT_TRUE(down.Stdout.ends_with(
      "\nCurrently, 1/2 nodes are up and 1/2 nodes are down or not reachable\n"))
      << down.Stdout;
}

}  // namespace
}  // namespace kyrix::testing
