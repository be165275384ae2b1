// Policy commands: add-policy, rm-policy, ls-policy, stat-policy, get-policy, set-policy.
#include <nlohmann/json.hpp>

#include "cli/client.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/term.h"
#include "client/client.h"

namespace kyrix::cli {

namespace {

// Usage text for add-policy; unlike the other policy commands it lists no --api-key option,
// matching the ClientFlags bits that addPolicyCmd passes.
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
    // nlohmann::json reports malformed input by throwing; the exception's message is returned as
    // an Error instead.
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::New(e.what()));
  }
  if (!doc.is_object()) return Fail(Error::New("policy must be a JSON object"));
  messages::CreatePolicyRequest req;
  // Each member name is paired with the request field it fills, so allow and deny share one path.
  // A missing member leaves its field at its default, and the first map that fails to convert ends
  // the parse.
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
    // Empty maps are skipped, so a policy with neither allow nor deny prints as {}.
    if (m->empty()) continue;
    auto j = messages::PolicyMapToJSON(*m);
    if (!j) return Fail(j.error());
    doc[member] = *j;
  }
  // dump throws a type_error for strings that are not valid UTF-8; that is returned as an Error
  // rather than escaping the function.
  try {
    return doc.dump(4);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::New(e.what()));
  }
}

}  // namespace

void addPolicyCmd(const std::string& name, const Args& args) {
  ClientFlags flags(name, kAddPolicyUsage, ClientFlags::kEnclave);
  // Up to two arguments are allowed here, so a missing FILE is reported with its own message on
  // the next line.
  flags.ParseOrExit(args, 1, 2);
  if (flags.Args().size() < 2) Exit("no policy file provided");
  const std::string& policyName = flags.Args()[0];

  // The file is read and parsed before the client is created, so a bad policy fails without any
  // request.
  auto text = ReadFile(flags.Args()[1]);
  if (!text) Exitf("failed to read policy: {}", text.error());
  auto req = parsePolicy(*text);
  if (!req) Exitf("invalid policy: {}", req.error());
  // parsePolicy never sets the name; it always comes from the first argument.
  req->Name = policyName;

  auto client = flags.NewClient();
  if (Error err = client->CreatePolicy(InterruptContext(), flags.Enclave, *req))
    ExitRequestError(err);
}

void rmPolicyCmd(const std::string& name, const Args& args) {
  ClientFlags flags(name, kRmPolicyUsage, ClientFlags::kAPIKey | ClientFlags::kEnclave);
  flags.ParseOrExit(args, 1, 1);
  const std::string& policy = flags.Args().front();

  auto client = flags.NewClient();
  messages::DeletePolicyRequest req;
  req.Name = policy;
  if (Error err = client->DeletePolicy(InterruptContext(), flags.Enclave, req)) {
    // The second argument adds the policy name to the request error that is printed.
    ExitRequestError(err, fmt::format("failed to delete policy '{}'", policy));
  }
}

void lsPolicyCmd(const std::string& name, const Args& args) {
  ClientFlags flags(name, kLsPolicyUsage, ClientFlags::kAPIKey | ClientFlags::kEnclave);
  flags.ParseOrExit(args, 0, 1);

  // PrintListing receives the column titles, the client method that lists policies, and a
  // formatter that renders one row as creation date and blue name.
  PrintListing<messages::PolicyStatusResponse>(
      flags, {"Date Created", "Name"}, &client::Client::ListPolicies,
      [](const messages::PolicyStatusResponse& item) {
        return fmt::format("{} {}\n", DateColumn(item.CreatedAt, true),
                           Styled(Style::Blue, item.Name));
      });
}

void statPolicyCmd(const std::string& name, const Args& args) {
  ClientFlags flags(name, kStatPolicyUsage,
                    ClientFlags::kAPIKey | ClientFlags::kEnclave | ClientFlags::kJSON);
  // SIZE_MAX removes the upper bound, so any number of names can go into one request.
  flags.ParseOrExit(args, 1, SIZE_MAX);

  auto client = flags.NewClient();
  std::vector<messages::PolicyRequest> reqs;
  // One PolicyRequest per name, in command-line order; PrintStatus receives flags.JSON together
  // with the results.
  for (const auto& policy : flags.Args()) reqs.push_back({.Name = policy});
  auto results = client->PolicyStatus(InterruptContext(), flags.Enclave, reqs);
  if (!results) Exit(results.error());
  PrintStatus(flags.JSON, *results, [](const auto& r) {
    return fmt::format("{} {}\n{} {}\n{} {}\n", Styled(Style::Blue, "Name   "),
                       Styled(Style::Blue, r.Name), Styled(Style::Faint, "Date   "),
                       StatusDate(r.CreatedAt), Styled(Style::Faint, "Owner  "),
                       r.CreatedBy.String());
  });
}

void getPolicyCmd(const std::string& name, const Args& args) {
  ClientFlags flags(name, kGetPolicyUsage,
                    ClientFlags::kAPIKey | ClientFlags::kEnclave | ClientFlags::kJSON);
  flags.ParseOrExit(args, 1, SIZE_MAX);

  auto client = flags.NewClient();
  std::vector<messages::PolicyRequest> reqs;
  for (const auto& policy : flags.Args()) reqs.push_back({.Name = policy});
  auto results = client->GetPolicy(InterruptContext(), flags.Enclave, reqs);
  if (!results) ExitRequestError(results.error());
  for (size_t i = 0; i < results->size(); ++i) {
    const auto& r = (*results)[i];
    auto policy = policyJSON(r);
    if (!policy) Exitf("failed to encode policy: {}", policy.error());
    // With --json, only each policy document is printed, one after another, without name, date or
    // owner.
    if (flags.JSON) {
      Print(stdout, *policy + "\n");
      continue;
    }
    // From the second policy on, a blank line separates the entries.
    Print(stdout, fmt::format("{}{} {}\n{} {}\n{} {}\n{}\n", i > 0 ? "\n" : "",
                              Styled(Style::Blue, "Name    "), Styled(Style::Blue, r.Name),
                              Styled(Style::Faint, "Date    "), StatusDate(r.CreatedAt),
                              Styled(Style::Faint, "Owner   "), r.CreatedBy.String(), *policy));
  }
}

void setPolicyCmd(const std::string& name, const Args& args) {
  ClientFlags flags(name, kSetPolicyUsage, ClientFlags::kAPIKey | ClientFlags::kEnclave);
  flags.ParseOrExit(args, 1, 2);
  // As in add-policy, the parser allows two arguments and the second is then required; the
  // identity is parsed before the client is created.
  if (flags.Args().size() < 2) Exit("no identity provided");
  const std::string& policy = flags.Args()[0];
  auto id = mtls::ParseIdentity(flags.Args()[1]);
  if (!id) Exit(id.error());

  auto client = flags.NewClient();
  messages::AssignPolicyRequest req;
  req.Identity = *id;
  req.Policy = policy;
  if (Error err = client->AssignPolicy(InterruptContext(), flags.Enclave, req)) {
    ExitRequestError(err, fmt::format("failed to assign policy '{}'", policy));
  }
}

}  // namespace kyrix::cli
