// Enclave commands: add-enclave, rm-enclave, ls-enclave, stat-enclave.
#include "cli/client.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/term.h"
#include "client/client.h"

namespace kyrix::cli {

namespace {

// Usage text handed to ClientFlags for add-enclave; the usage strings below play the same role for
// rm-enclave, ls-enclave and stat-enclave.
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

// Only this usage lists --json, matching the kJSON bit that statEnclaveCmd alone adds to its
// ClientFlags.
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

// Creates one enclave with a single CreateEnclave request; a failed request goes to
// ExitRequestError with the enclave name in the message.
void addEnclaveCmd(const std::string& name, const Args& args) {
  ClientFlags flags(name, kAddEnclaveUsage, ClientFlags::kAPIKey);
  flags.ParseOrExit(args, 1, 1);
  // front() needs a non-empty list; the minimum of 1 given to ParseOrExit sets that requirement.
  const std::string& enclave = flags.Args().front();

  auto client = flags.NewClient();
  messages::CreateEnclaveRequest req;
  req.Name = enclave;
  // The Error is tested as a condition and is true only when the request failed, so an empty Error
  // falls through and the command simply returns.
  if (Error err = client->CreateEnclave(InterruptContext(), req)) {
    ExitRequestError(err, fmt::format("failed to create enclave '{}'", enclave));
  }
}

// Deletes the named enclaves over one client, in argument order.
void rmEnclaveCmd(const std::string& name, const Args& args) {
  ClientFlags flags(name, kRmEnclaveUsage, ClientFlags::kAPIKey);
  // SIZE_MAX as the upper bound lets any number of names follow, with at least one.
  flags.ParseOrExit(args, 1, SIZE_MAX);

  auto client = flags.NewClient();
  // The first failed request stops the loop; enclaves deleted before it stay deleted, since
  // nothing here undoes them.
  for (const auto& enclave : flags.Args()) {
    messages::DeleteEnclaveRequest req;
    req.Name = enclave;
    if (Error err = client->DeleteEnclave(InterruptContext(), req)) {
      ExitRequestError(err, fmt::format("failed to delete enclave '{}'", enclave));
    }
  }
}

// Takes zero or one positional, the optional PREFIX from the usage text.
void lsEnclaveCmd(const std::string& name, const Args& args) {
  ClientFlags flags(name, kLsEnclaveUsage, ClientFlags::kAPIKey);
  flags.ParseOrExit(args, 0, 1);

  // PrintListing receives the header columns, ListEnclaves as a member pointer to call on the
  // client, and a formatter for one row.
  PrintListing<messages::EnclaveStatusResponse>(
      flags, {"Date Created", "Name"}, &client::Client::ListEnclaves,
      [](const messages::EnclaveStatusResponse& item) {
        // One line per enclave: the date column first, then the name in blue, in the same order as
        // the two headers.
        return fmt::format("{} {}\n", DateColumn(item.CreatedAt), Styled(Style::Blue, item.Name));
      });
}

void statEnclaveCmd(const std::string& name, const Args& args) {
  // The flag bits are OR-ed together, so this command gets both the API key option and --json.
  ClientFlags flags(name, kStatEnclaveUsage, ClientFlags::kAPIKey | ClientFlags::kJSON);
  flags.ParseOrExit(args, 1, SIZE_MAX);

  auto client = flags.NewClient();
  std::vector<messages::EnclaveStatusRequest> reqs;
  // One request per name, all sent in a single EnclaveStatus call rather than one call each.
  for (const auto& enclave : flags.Args()) reqs.push_back({.Name = enclave});
  // The call returns a result that is either the status list or an error; any error ends the
  // command through Exit.
  auto results = client->EnclaveStatus(InterruptContext(), reqs);
  if (!results) Exit(results.error());
  PrintStatus(flags.JSON, *results, [](const auto& r) {
    // The labels are padded to seven characters each, so the three values start in the same
    // column.
    return fmt::format("{} {}\n{} {}\n{} {}\n", Styled(Style::Blue, "Name   "),
                       Styled(Style::Blue, r.Name), Styled(Style::Faint, "Date   "),
                       StatusDateUTC(r.CreatedAt), Styled(Style::Faint, "Owner  "),
                       r.CreatedBy.String());
  });
}

}  // namespace kyrix::cli
