/*
 * Holds the tool-level usage text and the help command, which prints a page of HelpTopics chosen
 * by exact name first and otherwise by unique prefix, and lists the candidate names when a prefix
 * fits several. The usage text, extended with the help topics, serves both -h and a help call
 * without a topic.
 */
#include "cli/help.h"

#include <vector>

#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/term.h"

namespace kyrix::cli {

// This text is also the first part of helpUsage below, so help shows it with the topic list
// appended.
const char* const kToolUsage =
    "Usage:\n"
    "    kyrix [options] <command>\n"
    "\n"
    "Commands:\n"
    "    server                   Start a KMS server.\n"
    "\n"
    "    env                      Print environment variables.\n"
    "    logs                     Print server logs.\n"
    "    identity                 Generate an API key or compute identities.\n"
    "\n"
    "    add                      Add a server to the cluster.\n"
    "    rm                       Remove a server from the cluster.\n"
    "    ls                       List the servers of the cluster.\n"
    "    stat                     Print cluster status.\n"
    "    edit                     Edit the cluster configuration of one server.\n"
    "    backup                   Save a database backup of a server.\n"
    "    restore                  Restore a server's database from a backup.\n"
    "\n"
    "    keygen                   Generate a new data encryption key.\n"
    "    decrypt                  Decrypt an encrypted message.\n"
    "\n"
    "Options:\n"
    "    -v, --version            Print version information.\n"
    "        --soft-hsm           Generate a new software HSM key. The HSM unseals the\n"
    "                             root encryption key of a KMS cluster.\n"
    "    -h, --help               Print command line options.\n"
    "\n"
    "Use 'kyrix help <command>' or 'kyrix help <topic>' for more information.\n"
    "Use 'kyrix help all' to list all commands.\n";

namespace {
// Adds the concept topics to the tool usage, for help's -h and for help without arguments.
std::string helpUsage() {
  return std::string(kToolUsage) +
         "\n"
         "Available help topics:\n"
         "    enclave                  Namespace isolation and multi-tenancy.\n"
         "    iam                      Identity and access management.\n";
}
}  // namespace

void helpCmd(const std::string& name, const Args& args) {
  FlagSet flags(name);
  std::string usage = helpUsage();
  flags.SetUsage(usage);
  if (auto err = flags.Parse(args)) Exit(err);
  // Without a topic, the same text goes to standard error with status 2, just as -h does.
  if (flags.Args().empty()) {
    Print(stderr, usage);
    std::exit(2);
  }
  const std::string& topic = flags.Args().front();
  const auto& topics = HelpTopics();
  // The exact key is tried first, so "add" shows its own page even though it is also a prefix of
  // add-enclave, add-identity and add-key.
  if (auto it = topics.find(topic); it != topics.end()) {
    Print(stdout, it->second);
    return;
  }
  std::vector<std::string> matches;
  for (const auto& [t, page] : topics) {
    // The map is ordered, so the matches come out sorted. An empty argument is a prefix of every
    // key and lists them all.
    if (t.starts_with(topic)) matches.push_back(t);
  }
  if (matches.empty()) Exitf("no help for '{}' available", topic);
  // Example: "enclave" is no key but matches only "enclaves", so that page prints; "add-" matches
  // add-enclave, add-identity and add-key, which are listed.
  if (matches.size() == 1) {
    Print(stdout, topics.at(matches.front()));
    return;
  }
  std::string out = "Help for the following commands and concepts is available:\n\n";
  for (const auto& m : matches) out += "\t" + m + "\n";
  Print(stdout, out);
}

}  // namespace kyrix::cli
