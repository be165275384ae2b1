/*
 * Dispatches the kyrix command line either to a sub-command or to the top-level flags. The
 * sub-commands sit in one static name-to-function table: CommandNames lists its keys, and
 * parseCommands resolves the first argument against it, by exact name or by a prefix that only one
 * name starts with. Main sends a first argument that does not start with '-' to that resolver and
 * calls the command with its full name and the remaining arguments. Otherwise only --version and
 * --soft-hsm are known, and with neither set the usage text goes to stderr with status 2.
 */
#include "cli/main.h"

#include <algorithm>
#include <map>

#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/term.h"
#include "kms/hsm.h"
#include "sys/build_info.h"

namespace kyrix::cli {

namespace {

const std::map<std::string, CommandFunc>& subCommands() {
  // Built once on first use; std::map keeps the names sorted, which gives CommandNames its order
  // and lists ambiguous candidates alphabetically.
  static const std::map<std::string, CommandFunc> table = {
      {"server", serverCmd},
      {"help", helpCmd},
      {"env", envCmd},
      {"backup", backupCmd},
      {"restore", restoreCmd},
      {"logs", logsCmd},
      {"pprof", pprofCmd},
      {"identity", identityCmd},
      {"add", addCmd},
      {"rm", rmCmd},
      {"ls", lsCmd},
      {"stat", statCmd},
      {"edit", editCmd},
      {"keygen", keygenCmd},
      {"decrypt", decryptCmd},
      {"add-enclave", addEnclaveCmd},
      {"add-key", addKeyCmd},
      {"add-policy", addPolicyCmd},
      {"add-identity", addIdentityCmd},
      {"rm-enclave", rmEnclaveCmd},
      {"rm-key", rmKeyCmd},
      {"rm-policy", rmPolicyCmd},
      {"rm-identity", rmIdentityCmd},
      {"ls-enclave", lsEnclaveCmd},
      {"ls-key", lsKeyCmd},
      {"ls-policy", lsPolicyCmd},
      {"ls-identity", lsIdentityCmd},
      {"stat-enclave", statEnclaveCmd},
      {"stat-key", statKeyCmd},
      {"stat-policy", statPolicyCmd},
      {"get-policy", getPolicyCmd},
      {"get-identity", getIdentityCmd},
      {"set-policy", setPolicyCmd},
  };
  return table;
}

}  // namespace

std::vector<std::string> CommandNames() {
  std::vector<std::string> names;
  for (const auto& [name, fn] : subCommands()) names.push_back(name);
  return names;
}

namespace {

// The resolved command: the full table name rather than the typed prefix, the arguments after it,
// and the function to call.
struct Invocation {
  std::string Name;
  Args Rest;
  CommandFunc Func = nullptr;
};

// Resolves the first argument to a command, exactly or by an unambiguous prefix.
Result<Invocation> parseCommands(const Args& args) {
  const auto& table = subCommands();
  // args must not be empty; Main calls this only when a first argument exists and does not start
  // with '-'.
  const std::string& first = args.front();
  Invocation inv;
  inv.Rest.assign(args.begin() + 1, args.end());
  // An exact name wins over prefixes, so "ls" runs ls even though "ls-key" and others also start
  // with it.
  if (auto it = table.find(first); it != table.end()) {
    inv.Name = it->first;
    inv.Func = it->second;
    return inv;
  }
  // Otherwise every name that starts with the text is a candidate. "ls-p" resolves to ls-policy
  // alone, "stat-" matches three names and is reported as ambiguous, and an empty argument matches
  // every name.
  std::vector<std::string> candidates;
  for (const auto& [name, fn] : table) {
    if (name.starts_with(first)) candidates.push_back(name);
  }
  if (candidates.empty()) return Fail(Errorf("'{}' is not a sub-command", first));
  if (candidates.size() > 1) {
    return Fail(
        Errorf("'{}' is ambiguous. command candidates: [{}]", first, fmt::join(candidates, " ")));
  }
  inv.Name = candidates.front();
  inv.Func = table.at(inv.Name);
  return inv;
}

void printVersion() {
  auto info = sys::ReadBinaryInfo();
  // Exits if the build info cannot be read; commit and compiler are printed faint beside the
  // version and runtime.
  if (!info) Exit(info.error());
  std::string out =
      fmt::format("Version    {:<22} {}\n", info->Version,
                  Styled(Style::Faint, "commit=" + info->CommitID)) +
      fmt::format("Runtime    {:<22} {}\n", info->Runtime + " " + sys::OS() + "/" + sys::Arch(),
                  Styled(Style::Faint, "compiler=" + info->Compiler));
  Print(stdout, out);
}

void printSoftHSM() {
  auto hsm = kms::GenerateSoftHSM();
  if (!hsm) Exitf("failed to generate soft HSM key: {}", hsm.error());
  std::string key = hsm->String();
  // When stdout is not a terminal, only the key is printed, without the warning text, so it can be
  // captured by another program.
  if (!StdoutIsTerminal()) {
    Print(stdout, key);
    return;
  }
  Print(stdout,
        fmt::format("Your software HSM key:\n\n   {}\n\n"
                    "This is the only time it is shown. Keep it secret and secure!\n\n"
                    "The HSM protects your KMS cluster as unseal mechanism by decrypting the\n"
                    "internal root encryption key ring.\n"
                    "Please store it at a secure location. For example, your password manager.\n"
                    "Without your HSM key you cannot decrypt any data within your KMS cluster.\n",
                    Styled(Style::Bold, key)));
}

}  // namespace

int Main(int argc, char** argv) {
  InitTerminal();
  Args args(argv + 1, argv + argc);

  if (!args.empty() && !args.front().starts_with("-")) {
    auto inv = parseCommands(args);
    if (!inv) Exit(inv.error());
    // Sub-command functions return nothing, so Main returns 0 whenever the command returns.
    inv->Func(inv->Name, inv->Rest);
    return 0;
  }

  bool version = false, softHSM = false;
  FlagSet flags("kyrix");
  flags.Bool("-v,--version", &version, "Print version information");
  flags.Bool("--soft-hsm", &softHSM, "Generate a new software HSM key");
  flags.SetUsage(kToolUsage);
  if (auto err = flags.Parse(args)) Exit(err);
  // --version takes precedence when both flags are given.
  if (version) {
    printVersion();
  } else if (softHSM) {
    printSoftHSM();
  } else {
    Print(stderr, kToolUsage);
    return 2;
  }
  return 0;
}

}  // namespace kyrix::cli
