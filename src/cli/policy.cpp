// Policy commands: add-policy, rm-policy, ls-policy, stat-policy, get-policy, set-policy.
#include <nlohmann/json.hpp>

#include "cli/client.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/term.h"
#include "client/client.h"

namespace kyrix::cli {

namespace {

constexpr const char* kAddPolicyUsage =
    "Usage:\n"
    "    kyrix add-policy [options] NAME FILE\n"
    "\n"
    "Options:\n"
    "    -k, --insecure           Skip server certificate verification.\n"
    "    -e, --enclave ENCLAVE    Operate within an enclave.\n"
    "    -h, --help               Print command line options.\n"
    "\n"
    "Examples:\n"
    "    $ cat policy.json\n"
    "    {\n"
    "        \"allow\": {\n"
    "            \"KEY:STATUS\": {},\n"
    "            \"KEY:GENERATE\": { \"app-*\": {} },\n"
    "            \"KEY:DECRYPT\": { \"app-*\": {} }\n"
    "        }\n"
    "    }\n"
    "    $ kyrix add-policy my-app policy.json\n";

constexpr const char* kRmPolicyUsage =
    "Usage:\n"
    "    kyrix rm-policy [options] NAME\n"
    "\n"
    "Options:\n"
    "    -k, --insecure           Skip server certificate verification.\n"
    "    -a, --api-key KEY        API key to authenticate to the KMS cluster.\n"
    "    -e, --enclave ENCLAVE    Operate within an enclave.\n"
    "    -h, --help               Print command line options.\n"
    "\n"
    "Examples:\n"
    "    $ kyrix rm-policy my-app\n";

constexpr const char* kLsPolicyUsage =
    "Usage:\n"
    "    kyrix ls-policy [options] [PREFIX]\n"
    "\n"
    "Options:\n"
    "    -k, --insecure           Skip server certificate verification.\n"
    "    -a, --api-key KEY        API key to authenticate to the KMS cluster.\n"
    "    -e, --enclave ENCLAVE    Operate within an enclave.\n"
    "    -h, --help               Print command line options.\n"
    "\n"
    "Examples:\n"
    "    $ kyrix ls-policy\n"
    "    $ kyrix ls-policy my-\n";

constexpr const char* kStatPolicyUsage =
    "Usage:\n"
    "    kyrix stat-policy [options] NAME...\n"
    "\n"
    "Options:\n"
    "    -k, --insecure           Skip server certificate verification.\n"
    "    -a, --api-key KEY        API key to authenticate to the KMS cluster.\n"
    "    -e, --enclave ENCLAVE    Operate within an enclave.\n"
    "        --json               Print output in JSON format.\n"
    "    -h, --help               Print command line options.\n"
    "\n"
    "Examples:\n"
    "    $ kyrix stat-policy my-app\n";

constexpr const char* kGetPolicyUsage =
    "Usage:\n"
    "    kyrix get-policy [options] NAME...\n"
    "\n"
    "Options:\n"
    "    -k, --insecure           Skip server certificate verification.\n"
    "    -a, --api-key KEY        API key to authenticate to the KMS cluster.\n"
    "    -e, --enclave ENCLAVE    Operate within an enclave.\n"
    "        --json               Print the policy in JSON format.\n"
    "    -h, --help               Print command line options.\n"
    "\n"
    "Examples:\n"
    "    $ kyrix get-policy my-app\n";

constexpr const char* kSetPolicyUsage =
    "Usage:\n"
    "    kyrix set-policy [options] POLICY IDENTITY\n"
    "\n"
    "Options:\n"
    "    -k, --insecure           Skip server certificate verification.\n"
    "    -a, --api-key KEY        API key to authenticate to the KMS cluster.\n"
    "    -e, --enclave ENCLAVE    Operate within an enclave.\n"
    "    -h, --help               Print command line options.\n"
    "\n"
    "Examples:\n"
    "    $ kyrix set-policy my-app h1:f8CzwzY-KLmWn1wgB1GN-n0ZpL9zP4y2NaeQ7EL5UvA\n";

// The policy file: one object with the optional members "allow" and "deny"; others are ignored.
Result<messages::CreatePolicyRequest> parsePolicy(const std::string& text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::New(e.what()));
  }
  if (!doc.is_object()) return Fail(Error::New("policy must be a JSON object"));
  messages::CreatePolicyRequest req;
  for (auto [member, target] : {std::pair{"allow", &req.Allow}, std::pair{"deny", &req.Deny}}) {
    auto it = doc.find(member);
    if (it == doc.end()) continue;
    auto m = messages::PolicyMapFromJSON(*it);
    if (!m) return Fail(m.error());
    *target = std::move(*m);
  }
  return req;
}

// The policy as printed by get-policy: "allow" and "deny" (each left out when empty), command
// names in ascending order, indented by four blanks.
Result<std::string> policyJSON(const messages::PolicyResponse& p) {
  nlohmann::json doc = nlohmann::json::object();  // "allow" sorts before "deny"
  for (auto [member, m] : {std::pair{"allow", &p.Allow}, std::pair{"deny", &p.Deny}}) {
    if (m->empty()) continue;
    auto j = messages::PolicyMapToJSON(*m);
    if (!j) return Fail(j.error());
    doc[member] = *j;
  }
  try {
    return doc.dump(4);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::New(e.what()));
  }
}

}  // namespace

void addPolicyCmd(const std::string& name, const Args& args) {
  ClientOptions opts;
  std::string enclave;
  FlagSet flags(name);
  flagsInsecure(flags, &opts.Insecure);
  flagsEnclave(flags, &enclave);
  flags.SetUsage(kAddPolicyUsage);
  if (Error err = flags.Parse(args)) Exit(err);
  CheckArgs(flags, 1, 2);
  if (flags.Args().size() < 2) Exit("no policy file provided");
  const std::string& policyName = flags.Args()[0];

  auto text = ReadFile(flags.Args()[1]);
  if (!text) Exitf("failed to read policy: {}", text.error());
  auto req = parsePolicy(*text);
  if (!req) Exitf("invalid policy: {}", req.error());
  req->Name = policyName;

  auto client = NewClient(opts);
  if (Error err = client->CreatePolicy(InterruptContext(), enclave, *req)) ExitRequestError(err);
}

void rmPolicyCmd(const std::string& name, const Args& args) {
  ClientOptions opts;
  std::string enclave;
  FlagSet flags(name);
  flagsInsecure(flags, &opts.Insecure);
  flagsAPIKey(flags, &opts.APIKey);
  flagsEnclave(flags, &enclave);
  flags.SetUsage(kRmPolicyUsage);
  if (Error err = flags.Parse(args)) Exit(err);
  CheckArgs(flags, 1, 1);
  const std::string& policy = flags.Args().front();

  auto client = NewClient(opts);
  messages::DeletePolicyRequest req;
  req.Name = policy;
  if (Error err = client->DeletePolicy(InterruptContext(), enclave, req)) {
    if (Interrupted(err)) ExitRequestError(err);
    Exitf("failed to delete policy '{}': {}", policy, err);
  }
}

void lsPolicyCmd(const std::string& name, const Args& args) {
  ClientOptions opts;
  std::string enclave;
  FlagSet flags(name);
  flagsInsecure(flags, &opts.Insecure);
  flagsAPIKey(flags, &opts.APIKey);
  flagsEnclave(flags, &enclave);
  flags.SetUsage(kLsPolicyUsage);
  if (Error err = flags.Parse(args)) Exit(err);
  CheckArgs(flags, 0, 1);

  auto client = NewClient(opts);
  messages::ListRequest req;
  req.Enclave = enclave;
  if (!flags.Args().empty()) req.Prefix = flags.Args().front();
  TableWriter table(Styled(Style::Underline, "Date Created") + " " +
                    Styled(Style::Underline, "Name") + "\n");
  PrintListing<messages::PolicyStatusResponse>(
      table, req,
      [&client](const Context& ctx, const messages::ListRequest& r) {
        return client->ListPolicies(ctx, r);
      },
      [](const messages::PolicyStatusResponse& item) {
        return fmt::format("{} {}\n", DateColumn(item.CreatedAt, true),
                           Styled(Style::Blue, item.Name));
      });
}

void statPolicyCmd(const std::string& name, const Args& args) {
  ClientOptions opts;
  std::string enclave;
  bool json = false;
  FlagSet flags(name);
  flagsInsecure(flags, &opts.Insecure);
  flagsAPIKey(flags, &opts.APIKey);
  flagsEnclave(flags, &enclave);
  flagsJSON(flags, &json);
  flags.SetUsage(kStatPolicyUsage);
  if (Error err = flags.Parse(args)) Exit(err);
  CheckArgs(flags, 1, SIZE_MAX);

  auto client = NewClient(opts);
  std::vector<messages::PolicyRequest> reqs;
  for (const auto& policy : flags.Args()) reqs.push_back({.Name = policy});
  auto results = client->PolicyStatus(InterruptContext(), enclave, reqs);
  if (!results) Exit(results.error());
  for (size_t i = 0; i < results->size(); ++i) {
    const auto& r = (*results)[i];
    if (json) {
      if (Error err = FprintJSON(stdout, r, i + 1 < results->size() ? "\n" : "")) Exit(err);
      continue;
    }
    Print(stdout, fmt::format("{}{} {}\n{} {}\n{} {}\n", i > 0 ? "\n" : "",
                              Styled(Style::Blue, "Name   "), Styled(Style::Blue, r.Name),
                              Styled(Style::Faint, "Date   "), StatusDate(r.CreatedAt),
                              Styled(Style::Faint, "Owner  "), r.CreatedBy.String()));
  }
}

void getPolicyCmd(const std::string& name, const Args& args) {
  ClientOptions opts;
  std::string enclave;
  bool json = false;
  FlagSet flags(name);
  flagsInsecure(flags, &opts.Insecure);
  flagsAPIKey(flags, &opts.APIKey);
  flagsEnclave(flags, &enclave);
  flagsJSON(flags, &json);
  flags.SetUsage(kGetPolicyUsage);
  if (Error err = flags.Parse(args)) Exit(err);
  CheckArgs(flags, 1, SIZE_MAX);

  auto client = NewClient(opts);
  std::vector<messages::PolicyRequest> reqs;
  for (const auto& policy : flags.Args()) reqs.push_back({.Name = policy});
  auto results = client->GetPolicy(InterruptContext(), enclave, reqs);
  if (!results) ExitRequestError(results.error());
  for (size_t i = 0; i < results->size(); ++i) {
    const auto& r = (*results)[i];
    auto policy = policyJSON(r);
    if (!policy) Exitf("failed to encode policy: {}", policy.error());
    if (json) {
      Print(stdout, *policy + "\n");
      continue;
    }
    Print(stdout, fmt::format("{}{} {}\n{} {}\n{} {}\n{}\n", i > 0 ? "\n" : "",
                              Styled(Style::Blue, "Name    "), Styled(Style::Blue, r.Name),
                              Styled(Style::Faint, "Date    "), StatusDate(r.CreatedAt),
                              Styled(Style::Faint, "Owner   "), r.CreatedBy.String(), *policy));
  }
}

void setPolicyCmd(const std::string& name, const Args& args) {
  ClientOptions opts;
  std::string enclave;
  FlagSet flags(name);
  flagsInsecure(flags, &opts.Insecure);
  flagsAPIKey(flags, &opts.APIKey);
  flagsEnclave(flags, &enclave);
  flags.SetUsage(kSetPolicyUsage);
  if (Error err = flags.Parse(args)) Exit(err);
  CheckArgs(flags, 1, 2);
  if (flags.Args().size() < 2) Exit("no identity provided");
  const std::string& policy = flags.Args()[0];
  auto id = mtls::ParseIdentity(flags.Args()[1]);
  if (!id) Exit(id.error());

  auto client = NewClient(opts);
  messages::AssignPolicyRequest req;
  req.Identity = *id;
  req.Policy = policy;
  if (Error err = client->AssignPolicy(InterruptContext(), enclave, req)) {
    if (Interrupted(err)) ExitRequestError(err);
    Exitf("failed to assign policy '{}': {}", policy, err);
  }
}

}  // namespace kyrix::cli
