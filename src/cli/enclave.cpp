// Enclave commands: add-enclave, rm-enclave, ls-enclave, stat-enclave.
#include "cli/client.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/term.h"
#include "client/client.h"

namespace kyrix::cli {

namespace {

constexpr const char* kAddEnclaveUsage =
    "Usage:\n"
    "    kyrix add-enclave [options] NAME\n"
    "\n"
    "Options:\n"
    "    -k, --insecure           Skip server certificate verification.\n"
    "    -a, --api-key KEY        API key to authenticate to the KMS cluster.\n"
    "    -h, --help               Print command line options.\n"
    "\n"
    "Examples:\n"
    "    $ kyrix add-enclave tenant-1\n";

constexpr const char* kRmEnclaveUsage =
    "Usage:\n"
    "    kyrix rm-enclave [options] NAME...\n"
    "\n"
    "Options:\n"
    "    -k, --insecure           Skip server certificate verification.\n"
    "    -a, --api-key KEY        API key to authenticate to the KMS cluster.\n"
    "    -h, --help               Print command line options.\n"
    "\n"
    "Examples:\n"
    "    $ kyrix rm-enclave tenant-1 tenant-2\n";

constexpr const char* kLsEnclaveUsage =
    "Usage:\n"
    "    kyrix ls-enclave [options] [PREFIX]\n"
    "\n"
    "Options:\n"
    "    -k, --insecure           Skip server certificate verification.\n"
    "    -a, --api-key KEY        API key to authenticate to the KMS cluster.\n"
    "    -h, --help               Print command line options.\n"
    "\n"
    "Examples:\n"
    "    $ kyrix ls-enclave\n"
    "    $ kyrix ls-enclave tenant-\n";

constexpr const char* kStatEnclaveUsage =
    "Usage:\n"
    "    kyrix stat-enclave [options] NAME...\n"
    "\n"
    "Options:\n"
    "    -k, --insecure           Skip server certificate verification.\n"
    "    -a, --api-key KEY        API key to authenticate to the KMS cluster.\n"
    "        --json               Print output in JSON format.\n"
    "    -h, --help               Print command line options.\n"
    "\n"
    "Examples:\n"
    "    $ kyrix stat-enclave tenant-1\n";

}  // namespace

void addEnclaveCmd(const std::string& name, const Args& args) {
  ClientOptions opts;
  FlagSet flags(name);
  flagsAPIKey(flags, &opts.APIKey);
  flagsInsecure(flags, &opts.Insecure);
  flags.SetUsage(kAddEnclaveUsage);
  if (Error err = flags.Parse(args)) Exit(err);
  CheckArgs(flags, 1, 1);
  const std::string& enclave = flags.Args().front();

  auto client = NewClient(opts);
  messages::CreateEnclaveRequest req;
  req.Name = enclave;
  if (Error err = client->CreateEnclave(InterruptContext(), req)) {
    if (Interrupted(err)) ExitRequestError(err);
    Exitf("failed to create enclave '{}': {}", enclave, err);
  }
}

void rmEnclaveCmd(const std::string& name, const Args& args) {
  ClientOptions opts;
  FlagSet flags(name);
  flagsAPIKey(flags, &opts.APIKey);
  flagsInsecure(flags, &opts.Insecure);
  flags.SetUsage(kRmEnclaveUsage);
  if (Error err = flags.Parse(args)) Exit(err);
  CheckArgs(flags, 1, SIZE_MAX);

  auto client = NewClient(opts);
  for (const auto& enclave : flags.Args()) {
    messages::DeleteEnclaveRequest req;
    req.Name = enclave;
    if (Error err = client->DeleteEnclave(InterruptContext(), req)) {
      if (Interrupted(err)) ExitRequestError(err);
      Exitf("failed to delete enclave '{}': {}", enclave, err);
    }
  }
}

void lsEnclaveCmd(const std::string& name, const Args& args) {
  ClientOptions opts;
  FlagSet flags(name);
  flagsAPIKey(flags, &opts.APIKey);
  flagsInsecure(flags, &opts.Insecure);
  flags.SetUsage(kLsEnclaveUsage);
  if (Error err = flags.Parse(args)) Exit(err);
  CheckArgs(flags, 0, 1);

  auto client = NewClient(opts);
  messages::ListRequest req;
  if (!flags.Args().empty()) req.Prefix = flags.Args().front();
  TableWriter table(Styled(Style::Underline, "Date Created") + " " +
                    Styled(Style::Underline, "Name") + "\n");
  PrintListing<messages::EnclaveStatusResponse>(
      table, req,
      [&client](const Context& ctx, const messages::ListRequest& r) {
        return client->ListEnclaves(ctx, r);
      },
      [](const messages::EnclaveStatusResponse& item) {
        return fmt::format("{} {}\n", DateColumn(item.CreatedAt), Styled(Style::Blue, item.Name));
      });
}

void statEnclaveCmd(const std::string& name, const Args& args) {
  ClientOptions opts;
  bool json = false;
  FlagSet flags(name);
  flagsAPIKey(flags, &opts.APIKey);
  flagsInsecure(flags, &opts.Insecure);
  flagsJSON(flags, &json);
  flags.SetUsage(kStatEnclaveUsage);
  if (Error err = flags.Parse(args)) Exit(err);
  CheckArgs(flags, 1, SIZE_MAX);

  auto client = NewClient(opts);
  std::vector<messages::EnclaveStatusRequest> reqs;
  for (const auto& enclave : flags.Args()) reqs.push_back({.Name = enclave});
  auto results = client->EnclaveStatus(InterruptContext(), reqs);
  if (!results) Exit(results.error());
  for (size_t i = 0; i < results->size(); ++i) {
    const auto& r = (*results)[i];
    if (json) {
      if (Error err = FprintJSON(stdout, r, i + 1 < results->size() ? "\n" : "")) Exit(err);
      continue;
    }
    Print(stdout, fmt::format("{}{} {}\n{} {}\n{} {}\n", i > 0 ? "\n" : "",
                              Styled(Style::Blue, "Name   "), Styled(Style::Blue, r.Name),
                              Styled(Style::Faint, "Date   "), StatusDateUTC(r.CreatedAt),
                              Styled(Style::Faint, "Owner  "), r.CreatedBy.String()));
  }
}

}  // namespace kyrix::cli
