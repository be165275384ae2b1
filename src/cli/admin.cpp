// Cluster commands: add, rm, ls, stat, edit.
#include <charconv>
#include <set>

#include "cli/client.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/term.h"
#include "client/client.h"
#include "kms/addr.h"

namespace kyrix::cli {

namespace {

// Usage text handed to ClientFlags for add. The texts below do the same for rm, ls, stat and edit.
constexpr const char* kAddUsage =
    "Usage:\n"
    "    kyrix add [options] HOST:PORT\n"
    "\n"
    "Options:\n"
    "    -k, --insecure           Skip server certificate verification.\n"
    "    -a, --api-key KEY        API key to authenticate to the KMS cluster.\n"
    "    -h, --help               Print command line options.\n"
    "\n"
    "Examples:\n"
    "    $ kyrix add 10.1.2.3:7373\n";

// rm is built with kInsecureOnly, so this text lists no --api-key option and names an environment
// variable instead.
constexpr const char* kRmUsage =
    "Usage:\n"
    "    kyrix rm [options] HOST:PORT\n"
    "\n"
    "Options:\n"
    "    -k, --insecure           Skip server certificate verification.\n"
    "    -h, --help               Print command line options.\n"
    "\n"
    "The API key is taken from $QUEXA_KMS_API_KEY.\n"
    "\n"
    "Examples:\n"
    "    $ kyrix rm 10.1.2.3:7373\n";

constexpr const char* kLsUsage =
    "Usage:\n"
    "    kyrix ls [options]\n"
    "\n"
    "Options:\n"
    "    -k, --insecure           Skip server certificate verification.\n"
    "    -a, --api-key KEY        API key to authenticate to the KMS cluster.\n"
    "    -h, --help               Print command line options.\n"
    "\n"
    "Examples:\n"
    "    $ kyrix ls\n";

constexpr const char* kStatUsage =
    "Usage:\n"
    "    kyrix stat [options]\n"
    "\n"
    "Options:\n"
    "    -k, --insecure           Skip server certificate verification.\n"
    "    -a, --api-key KEY        API key to authenticate to the KMS cluster.\n"
    "        --json               Print output in JSON format.\n"
    "    -h, --help               Print command line options.\n"
    "\n"
    "Examples:\n"
    "    $ kyrix stat\n";

constexpr const char* kEditUsage =
    "Usage:\n"
    "    kyrix edit [options] HOST:PORT\n"
    "\n"
    "Options:\n"
    "        --rm ID              Remove the node with this ID from the cluster definition of\n"
    "                             the node at HOST:PORT. May be repeated or comma-separated.\n"
    "    -k, --insecure           Skip server certificate verification.\n"
    "    -a, --api-key KEY        API key to authenticate to the KMS cluster.\n"
    "    -h, --help               Print command line options.\n"
    "\n"
    "Examples:\n"
    "    $ kyrix edit 10.1.2.3:7373 --rm 2,3\n";

// The address each node ID has in the cluster definition; the leader's view wins, since the
// leader is the one that changes the definition.
std::map<int64_t, std::string> clusterAddrs(const messages::ClusterStatusResponse& st) {
  // Each up node's view is merged with emplace, so for an ID known to several nodes, the first
  // node in NodesUp order keeps its address until the leader's view overwrites it.
  std::map<int64_t, std::string> addrs;
  // Stays -1 when no up node reports the Leader role.
  int64_t leader = -1;
  for (const auto& [id, node] : st.NodesUp) {
    if (node.Role == "Leader") leader = id;
    for (const auto& [nid, addr] : node.Nodes) addrs.emplace(nid, addr);
  }
  if (auto it = st.NodesUp.find(leader); it != st.NodesUp.end()) {
    // Assignment, not emplace, so the leader's addresses replace those taken from other nodes.
    for (const auto& [nid, addr] : it->second.Nodes) addrs[nid] = addr;
  }
  return addrs;
}

messages::ClusterStatusResponse clusterStatus(const ClientOptions& opts) {
  auto client = NewClient(opts);
  auto st = client->ClusterStatus(InterruptContext());
  // The dereference below relies on ExitRequestError not returning.
  if (!st) ExitRequestError(st.error());
  return std::move(*st);
}

// Drops the remainder below unit. For example, 1,234,567,890 ns truncated to 1 ms gives
// 1,234,000,000 ns, so no sub-millisecond digits are printed.
std::chrono::nanoseconds truncate(std::chrono::nanoseconds d, std::chrono::nanoseconds unit) {
  return d - d % unit;
}

}  // namespace

void addCmd(const std::string& name, const Args& args) {
  ClientFlags flags(name, kAddUsage, ClientFlags::kAPIKey);
  // The counts bound the positional arguments; the single one is HOST:PORT.
  flags.ParseOrExit(args, 1, 1);
  auto addr = kms::ParseAddr(flags.Args().front());
  if (!addr) Exit(addr.error());
  // The canonical String form of the parsed address is sent, not the raw argument, so the request
  // and the error message carry the same host text.
  const std::string host = addr->String();

  auto client = flags.NewClient();
  messages::AddClusterNodeRequest req;
  req.Host = host;
  // A non-empty Error means failure, and the message names the canonical host.
  if (Error err = client->AddNode(InterruptContext(), req)) {
    ExitRequestError(err, fmt::format("failed to add node '{}'", host));
  }
}

void rmCmd(const std::string& name, const Args& args) {
  // kInsecureOnly leaves out the API-key flag, matching the rm usage text.
  ClientFlags flags(name, kRmUsage, ClientFlags::kInsecureOnly);
  flags.ParseOrExit(args, 1, 1);
  auto addr = kms::ParseAddr(flags.Args().front());
  if (!addr) Exit(addr.error());
  const std::string host = addr->String();

  auto client = flags.NewClient();
  messages::RemoveClusterNodeRequest req;
  req.Host = host;
  if (Error err = client->RemoveNode(InterruptContext(), req)) {
    ExitRequestError(err, fmt::format("failed to remove node '{}'", host));
  }
}

void lsCmd(const std::string& name, const Args& args) {
  ClientFlags flags(name, kLsUsage, ClientFlags::kAPIKey);
  flags.ParseOrExit(args, 0, 0);

  const auto st = clusterStatus(flags.Options);
  const auto addrs = clusterAddrs(st);
  // The table shows the union of up and down IDs in ascending order, since std::set sorts them.
  std::set<int64_t> ids;
  for (const auto& [id, node] : st.NodesUp) ids.insert(id);
  for (const auto& [id, err] : st.NodesDown) ids.insert(id);

  // Header labels are padded to the row column widths. For example, "Status " has seven
  // characters, to line up with "online " and "offline".
  std::string out = Styled(Style::Underline, "Node") + " " + Styled(Style::Underline, "Status ") +
                    " " + Styled(Style::Underline, "Role    ") + " " +
                    Styled(Style::Underline, "Uptime     ") + " " +
                    Styled(Style::Underline, "Host") + "\n";
  for (int64_t id : ids) {
    if (auto up = st.NodesUp.find(id); up != st.NodesUp.end()) {
      const auto& node = up->second;
      out += fmt::format("{:>4} {} {:<8} {:<11} {}\n", id, Styled(Style::Green, "online "),
                         node.Role, DurationText(node.UpTime), Styled(Style::Blue, node.Host));
      continue;
    }
    // A down node sends no status, so its host comes from the cluster definitions of up nodes, or
    // stays empty if none of them lists it.
    auto addr = addrs.find(id);
    out += fmt::format("{:>4} {} {:<8} {:<11} {}\n", id, Styled(Style::Red, "offline"), "----",
                       "----", Styled(Style::Blue, addr != addrs.end() ? addr->second : ""));
  }
  Print(stdout, out);
}

void statCmd(const std::string& name, const Args& args) {
  ClientFlags flags(name, kStatUsage, ClientFlags::kAPIKey | ClientFlags::kJSON);
  flags.ParseOrExit(args, 0, 0);

  // The measured time covers creating the client and the status request; it is printed in the
  // summary.
  const auto start = std::chrono::steady_clock::now();
  const auto st = clusterStatus(flags.Options);
  const auto took = std::chrono::steady_clock::now() - start;
  // JSON output is the raw status response, without the summary lines.
  if (flags.JSON) {
    if (Error err = FprintJSON(stdout, st)) Exit(err);
    return;
  }

  std::string out;
  for (const auto& [id, node] : st.NodesUp) {
    out += fmt::format("{}{} at {}\n", Styled(Style::Green, "⚫"),
                       Styled(Style::Blue, fmt::format(" Node {}", id)),
                       Styled(Style::Blue, node.Host));
    out += fmt::format("    Version     {}\n", node.Version);
    out += fmt::format("    Uptime      {}\n",
                       DurationText(truncate(node.UpTime, std::chrono::seconds(1))));
    out += fmt::format("    Commit      {}\n", node.Commit);
    out += fmt::format("    State       {}\n", node.Role);
    // A negative LeaderID means the node knows no leader.
    out += fmt::format("    Leader      {}\n",
                       node.LeaderID < 0 ? "none" : fmt::format("Node {}", node.LeaderID));
    out += fmt::format("    Heartbeat   {} ago\n",
                       DurationText(truncate(node.LastHeartbeat, std::chrono::milliseconds(1))));
    out += "    System\n";
    out += fmt::format("       OS       {}\n", node.OS);
    out += fmt::format("       CPUs     {} {}\n", node.CPUs, node.CPUArch);
    // The memory shown is heap plus stack in use.
    out +=
        fmt::format("       Memory   {}\n", MemorySizeText(node.HeapMemInUse + node.StackMemInUse));
    out += "\n";
  }
  if (!st.NodesDown.empty()) {
    // Addresses are computed only when some node is down.
    const auto addrs = clusterAddrs(st);
    for (const auto& [id, err] : st.NodesDown) {
      auto addr = addrs.find(id);
      out += Styled(Style::Red,
                    fmt::format("⚫ Node {} at {}", id, addr != addrs.end() ? addr->second : "")) +
             "\n";
    }
    out += "\n";
  }
  // For example, 3 up and 1 down gives total 4 and prints "3/4 nodes are up and 1/4 nodes are down
  // or not reachable".
  const size_t up = st.NodesUp.size(), down = st.NodesDown.size(), total = up + down;
  out +=
      fmt::format("Fetched status information for {} nodes in {}\n", total,
                  DurationText(truncate(std::chrono::duration_cast<std::chrono::nanoseconds>(took),
                                        std::chrono::milliseconds(1))));
  if (down > 0) {
    out += fmt::format("Currently, {}/{} nodes are up and {}/{} nodes are down or not reachable\n",
                       up, total, down, total);
  } else {
    out += fmt::format("All [{}/{}] nodes are up ✔\n", up, up);
  }
  Print(stdout, out);
}

void editCmd(const std::string& name, const Args& args) {
  std::vector<std::string> remove;
  ClientFlags flags(name, kEditUsage, ClientFlags::kAPIKey);
  // Each collected value is parsed below as one node ID.
  flags.StringList("--rm", &remove, "Remove the node with this ID");
  flags.ParseOrExit(args, 1, 1);
  messages::EditClusterRequest req;
  // The host is sent as typed, unlike add and rm, which send the parsed canonical form.
  req.Host = flags.Args().front();
  for (const auto& text : remove) {
    int64_t id = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // The whole text must parse as a non-negative int64. "2x" fails the end check, "-1" fails id <
    // 0, and empty or overflowing text fails from_chars.
    if (ec != std::errc() || end != text.data() + text.size() || id < 0) {
      Exitf("invalid value \"{}\" for flag --rm: not a node ID", text);
    }
    req.Remove.push_back(id);
  }
  // At least one ID is required before the server is contacted.
  if (req.Remove.empty()) Exit("no nodes to remove provided");

  // The client is pointed only at this host, so the edit goes to the named node and not to
  // whatever hosts the options held before.
  flags.Options.Hosts = {req.Host};
  auto client = flags.NewClient();
  if (Error err = client->EditCluster(InterruptContext(), req)) {
    ExitRequestError(err, "failed to edit cluster");
  }
}

}  // namespace kyrix::cli
