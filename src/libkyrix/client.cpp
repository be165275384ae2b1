// The public Client over the internal client library: conversions between the public values
// and the API messages, the per-call context, and listings as page sources.
#include "kyrix/client.h"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "client/client.h"
#include "cmds/command.h"
#include "libkyrix/bridge.h"
#include "libkyrix/status.h"
#include "messages/request.h"
#include "messages/response.h"
#include "messages/rule_set.h"
#include "mtls/identity.h"
#include "mtls/private_key.h"

namespace kyrix {

using libkyrix::InvalidArgument;
using libkyrix::ToStatus;

// Holds the internal client, the time limit of each call and the parent context of every call.
// Client and every page source share it through a shared_ptr, so a Listing keeps the internal
// client alive even after the Client it came from is moved or destroyed.
class Client::Impl {
 public:
  // A zero timeout means no per-call limit. FromInternal always passes zero, and Open passes the
  // caller's timeout only after refusing negative values.
  Impl(std::shared_ptr<client::Client> c, std::chrono::milliseconds timeout, Context parent)
      : client(std::move(c)), timeout_(timeout), parent_(std::move(parent)) {}

  // A fresh context per operation, so the time limit covers the failover of that operation.
  Context Call() const {
    // With no time limit, the parent itself is returned, so only the parent's cancellation bounds
    // the call. For the tool, that parent is the one given to FromInternal.
    if (timeout_.count() <= 0) return parent_;
    return Context::WithTimeout(parent_, timeout_);
  }

  // Public so that pageSource and KYRIX_OPEN_OR_FAIL can reach the internal client directly.
  std::shared_ptr<client::Client> client;

 private:
  std::chrono::milliseconds timeout_;
  Context parent_;
};

// The tool's client gets no time limit of its own: its operations end only when parent ends.
kyrix::Client libkyrix::FromInternal(std::shared_ptr<client::Client> c, Context parent) {
  return kyrix::Client(
      std::make_shared<kyrix::Client::Impl>(std::move(c), std::chrono::milliseconds(0), parent));
}

namespace {

// Returned by every operation and listing of a Client whose impl_ is null, which is the state a
// move leaves behind.
constexpr std::string_view kClosed = "kyrix: the client was moved from";

// time_point_cast converts to Time's tick, so any precision finer than that tick is dropped.
Time toTime(messages::Time t) { return std::chrono::time_point_cast<Time::duration>(t); }

std::string idText(const mtls::Identity& id) { return id.String(); }

// Any value not covered by a case, including one outside the enum, falls through to kDefault
// instead of failing.
KeyType toKeyType(crypto::SecretKeyType t) {
  switch (t) {
    case crypto::SecretKeyType::AES256:
      return KeyType::kAES256;
    case crypto::SecretKeyType::ChaCha20:
      return KeyType::kChaCha20;
  }
  return KeyType::kDefault;
}

// The identity of a request; the empty text is refused here rather than sent as "no identity".
Result<mtls::Identity> parseIdentity(const std::string& text) {
  // Non-empty text goes to mtls::ParseIdentity, and its error, if any, is returned unchanged.
  if (text.empty()) return Fail(Error::New("kyrix: identity is empty"));
  return mtls::ParseIdentity(text);
}

// Each map key must name a command that cmds::Parse accepts, and the first unknown name fails the
// whole conversion. A name with no patterns still creates an entry for its command. If two names
// parse to the same command, their patterns are merged into one rule set through out[*cmd].
Result<messages::PolicyMap> toPolicyMap(const std::map<std::string, std::vector<std::string>>& in) {
  messages::PolicyMap out;
  for (const auto& [name, patterns] : in) {
    auto cmd = cmds::Parse(name);
    if (!cmd) return Fail(cmd.error());
    auto& rules = out[*cmd];
    for (const auto& p : patterns) rules.Add(p);
  }
  return out;
}

// The reverse of toPolicyMap: each command is keyed by its Name() text, and its rules are copied
// as pattern strings in the order the rule set yields them.
std::map<std::string, std::vector<std::string>> fromPolicyMap(const messages::PolicyMap& in) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [cmd, rules] : in) {
    auto& patterns = out[std::string(cmd.Name())];
    for (const auto& p : rules) patterns.push_back(p);
  }
  return out;
}

// Takes the response by rvalue so the name is moved rather than copied. The creator identity is
// returned as text.
KeyInfo toKeyInfo(messages::KeyStatusResponse&& r) {
  return KeyInfo{std::move(r.Name), r.Version, toKeyType(r.Type), toTime(r.CreatedAt),
                 idText(r.CreatedBy)};
}

EnclaveInfo toEnclaveInfo(messages::EnclaveStatusResponse&& r) {
  return EnclaveInfo{std::move(r.Name), toTime(r.CreatedAt), idText(r.CreatedBy)};
}

PolicyEntry toPolicyEntry(messages::PolicyStatusResponse&& r) {
  return PolicyEntry{std::move(r.Name), toTime(r.CreatedAt), idText(r.CreatedBy)};
}

IdentityInfo toIdentityInfo(messages::IdentityResponse&& r) {
  IdentityInfo out;
  out.identity = idText(r.Identity);
  // The privilege crosses as its numeric value, just as CreateIdentity casts it the other way.
  out.privilege = static_cast<Privilege>(r.Privilege);
  out.policy = std::move(r.Policy);
  out.created_at = toTime(r.CreatedAt);
  out.created_by = idText(r.CreatedBy);
  out.service_account = r.IsServiceAccount;
  for (const auto& a : r.ServiceAccounts) out.service_accounts.push_back(idText(a));
  out.tags = std::move(r.Tags);
  return out;
}

// Exactly one result for one request; anything else is an answer the library cannot use.
template <class T>
StatusOr<T> single(Result<std::vector<T>>&& results) {
  // A transport or server error becomes a Status through ToStatus before the count is looked at.
  if (!results) return ToStatus(results.error());
  // For example, an empty vector gives kInternal with "the server answered 0 results for one
  // request".
  if (results->size() != 1) {
    return kyrix::Status(StatusCode::kInternal, "kyrix: the server answered " +
                                                    std::to_string(results->size()) +
                                                    " results for one request");
  }
  // Safe only because the size was checked to be exactly one.
  return std::move(results->front());
}

// A listing of the internal client as the page source of a public Listing.
template <class Item, class Internal>
class pageSource final : public detail::PageSource<Item> {
 public:
  using ListFn = Result<client::Page<Internal>> (client::Client::*)(const Context&,
                                                                    const messages::ListRequest&);
  using ConvertFn = Item (*)(Internal&&);

  // The request is built once. Enclave, prefix and page size stay fixed for the whole listing, and
  // only ContinueAt changes between fetches.
  pageSource(std::shared_ptr<Client::Impl> impl, ListFn list, ConvertFn convert,
             std::string enclave, const ListOptions& opts)
      : impl_(std::move(impl)), list_(list), convert_(convert) {
    req_.Enclave = std::move(enclave);
    req_.Prefix = opts.prefix;
    req_.Limit = opts.page_size;
  }

  // Each page is fetched under a fresh context from Call, so the time limit applies per page, not
  // to the whole listing. Converted items are appended to items, and next receives the server's
  // continuation mark for the following call.
  kyrix::Status Fetch(const std::string& continueAt, std::vector<Item>& items,
                      std::string& next) override {
    req_.ContinueAt = continueAt;
    // Calls the chosen listing member, for example ListKeys, on the shared internal client.
    auto page = (impl_->client.get()->*list_)(impl_->Call(), req_);
    if (!page) return ToStatus(page.error());
    items.reserve(page->Items.size());
    for (auto& it : page->Items) items.push_back(convert_(std::move(it)));
    next = std::move(page->ContinueAt);
    return {};
  }

 private:
  std::shared_ptr<Client::Impl> impl_;
  ListFn list_;
  ConvertFn convert_;
  messages::ListRequest req_;
};

// A listing that fails at its first step (a moved-from client).
template <class Item>
class failedSource final : public detail::PageSource<Item> {
 public:
  // Fails every fetch the same way, whatever continuation mark it is given.
  kyrix::Status Fetch(const std::string&, std::vector<Item>&, std::string&) override {
    return InvalidArgument(std::string(kClosed));
  }
};

// Listing carries no status of its own, so a moved-from client yields a listing whose first fetch
// fails with kClosed instead of failing here.
template <class Item, class Internal>
Listing<Item> makeListing(const std::shared_ptr<Client::Impl>& impl,
                          typename pageSource<Item, Internal>::ListFn list,
                          Item (*convert)(Internal&&), std::string enclave,
                          const ListOptions& opts) {
  if (!impl) return Listing<Item>(std::make_shared<failedSource<Item>>());
  return Listing<Item>(
      std::make_shared<pageSource<Item, Internal>>(impl, list, convert, std::move(enclave), opts));
}

// Splits on commas, trims spaces and tabs from each part and drops empty parts. For example, " a,
// ,b\t" gives ["a", "b"], and "" or ",," gives an empty vector.
std::vector<std::string> splitHosts(std::string_view text) {
  std::vector<std::string> hosts;
  for (;;) {
    const size_t comma = text.find(',');
    std::string_view h = text.substr(0, comma);
    while (!h.empty() && (h.front() == ' ' || h.front() == '\t')) h.remove_prefix(1);
    while (!h.empty() && (h.back() == ' ' || h.back() == '\t')) h.remove_suffix(1);
    if (!h.empty()) hosts.emplace_back(h);
    // The last part has no comma after it. Stopping here keeps remove_prefix from being called
    // with npos + 1.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return hosts;
}

}  // namespace

// Must open the body of any operation that returns a Status or StatusOr. It refuses a moved-from
// client, then declares c and ctx for the rest of the function. Because ctx is made once, a single
// time limit covers the whole operation, failover included.
#define KYRIX_OPEN_OR_FAIL()                                \
  if (!impl_) return InvalidArgument(std::string(kClosed)); \
  client::Client& c = *impl_->client;                       \
  const Context ctx = impl_->Call()

// QUEXA_KMS_SERVER is optional: when it is unset, endpoints keep their default. When it is set but
// names no host after splitting, for example ", ", the call fails. The API key is required, and an
// empty value counts as unset.
StatusOr<ClientOptions> ClientOptions::FromEnvironment() {
  ClientOptions opts;
  if (const char* s = std::getenv("QUEXA_KMS_SERVER"); s != nullptr) {
    opts.endpoints = splitHosts(s);
    if (opts.endpoints.empty()) return InvalidArgument("kyrix: 'QUEXA_KMS_SERVER' names no node");
  }
  const char* key = std::getenv("QUEXA_KMS_API_KEY");
  if (key == nullptr || *key == '\0') {
    return InvalidArgument("kyrix: no API key: 'QUEXA_KMS_API_KEY' is not set");
  }
  opts.api_key = key;
  return opts;
}

// Every option is checked before the internal client is built: a missing or unparsable key and
// negative durations are refused. Any error from client::NewClient is also reported as
// kInvalidArgument.
StatusOr<Client> Client::Open(const ClientOptions& options) {
  if (options.api_key.empty()) return InvalidArgument("kyrix: no API key given");
  auto key = mtls::ParsePrivateKey(options.api_key);
  if (!key) return InvalidArgument("kyrix: invalid API key: " + key.error().Message());
  if (options.timeout.count() < 0 || options.failure_window.count() < 0) {
    return InvalidArgument("kyrix: negative timeout or failure window");
  }
  client::Config cfg;
  cfg.Endpoints = options.endpoints;
  cfg.APIKey = std::move(*key);
  client::TLSConfig tls;
  tls.RootCAsFile = options.ca_file;
  tls.InsecureSkipVerify = options.insecure_skip_verify;
  tls.ServerName = options.server_name;
  cfg.TLS = std::move(tls);
  cfg.FailureWindow = options.failure_window;
  auto c = client::NewClient(std::move(cfg));
  if (!c) return InvalidArgument(c.error().Message());
  return Client(std::make_shared<Impl>(std::move(*c), options.timeout, Context::Background()));
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

// A moved-from client reports no hosts rather than an error.
std::vector<std::string> Client::Hosts() const {
  if (!impl_) return {};
  return impl_->client->Hosts();
}

// ---- enclaves ----

Status Client::CreateEnclave(const std::string& name) {
  KYRIX_OPEN_OR_FAIL();
  return ToStatus(c.CreateEnclave(ctx, messages::CreateEnclaveRequest{name}));
}

Status Client::DeleteEnclave(const std::string& name) {
  KYRIX_OPEN_OR_FAIL();
  return ToStatus(c.DeleteEnclave(ctx, messages::DeleteEnclaveRequest{name}));
}

StatusOr<EnclaveInfo> Client::DescribeEnclave(const std::string& name) {
  KYRIX_OPEN_OR_FAIL();
  const messages::EnclaveStatusRequest req{name};
  // The request is sent as a one-element batch, and single() insists on exactly one answer.
  auto r = single(c.EnclaveStatus(ctx, std::span(&req, 1)));
  if (!r.ok()) return r.status();
  return toEnclaveInfo(std::move(*r));
}

Listing<EnclaveInfo> Client::ListEnclaves(const ListOptions& options) {
  return makeListing<EnclaveInfo, messages::EnclaveStatusResponse>(
      impl_, &client::Client::ListEnclaves, &toEnclaveInfo, std::string(), options);
}

// ---- keys ----

namespace {

Result<crypto::SecretKeyType> wireKeyType(KeyType t) {
  switch (t) {
    case KeyType::kDefault:
      return crypto::SecretKeyType{};
    case KeyType::kAES256:
      return crypto::SecretKeyType::AES256;
    case KeyType::kChaCha20:
      return crypto::SecretKeyType::ChaCha20;
  }
  return Fail(Error::New("kyrix: unknown key type"));
}

}  // namespace

// CreateKey and RotateKey send the same request and differ only in the final flag, which RotateKey
// sets.
Status Client::CreateKey(const std::string& enclave, const std::string& name, KeyType type) {
  KYRIX_OPEN_OR_FAIL();
  auto t = wireKeyType(type);
  if (!t) return ToStatus(t.error());
  return ToStatus(c.CreateKey(ctx, enclave, messages::CreateKeyRequest{name, *t, false}));
}

Status Client::RotateKey(const std::string& enclave, const std::string& name, KeyType type) {
  KYRIX_OPEN_OR_FAIL();
  auto t = wireKeyType(type);
  if (!t) return ToStatus(t.error());
  return ToStatus(c.CreateKey(ctx, enclave, messages::CreateKeyRequest{name, *t, true}));
}

Status Client::ImportKey(const std::string& enclave, const std::string& name,
                         const SecretBytes& key, KeyType type) {
  KYRIX_OPEN_OR_FAIL();
  auto t = wireKeyType(type);
  if (!t) return ToStatus(t.error());
  messages::ImportKeyRequest req;
  req.Name = name;
  req.Type = *t;
  // The key bytes are copied into the request, since the wire message holds its own buffer.
  req.Key.assign(key.begin(), key.end());
  return ToStatus(c.ImportKey(ctx, enclave, req));
}

Status Client::DeleteKeyVersion(const std::string& enclave, const std::string& name,
                                std::int64_t version) {
  KYRIX_OPEN_OR_FAIL();
  // This check follows the open check, so a moved-from client reports kClosed even when the
  // version is negative.
  if (version < 0) return InvalidArgument("kyrix: negative key version");
  return ToStatus(c.DeleteKey(ctx, enclave, messages::DeleteKeyRequest{name, version, false}));
}

Status Client::DeleteKey(const std::string& enclave, const std::string& name) {
  KYRIX_OPEN_OR_FAIL();
  // Deleting the whole key sends version 0 with the flag set. DeleteKeyVersion sends the given
  // version with the flag clear.
  return ToStatus(c.DeleteKey(ctx, enclave, messages::DeleteKeyRequest{name, 0, true}));
}

StatusOr<KeyInfo> Client::DescribeKey(const std::string& enclave, const std::string& name,
                                      std::int64_t version) {
  KYRIX_OPEN_OR_FAIL();
  if (version < 0) return InvalidArgument("kyrix: negative key version");
  const messages::KeyStatusRequest req{name, version};
  auto r = single(c.KeyStatus(ctx, enclave, std::span(&req, 1)));
  if (!r.ok()) return r.status();
  return toKeyInfo(std::move(*r));
}

Listing<KeyInfo> Client::ListKeys(const std::string& enclave, const ListOptions& options) {
  return makeListing<KeyInfo, messages::KeyStatusResponse>(impl_, &client::Client::ListKeys,
                                                           &toKeyInfo, enclave, options);
}

// ---- cryptography ----

StatusOr<Ciphertext> Client::Encrypt(const std::string& enclave, const std::string& key,
                                     const SecretBytes& plaintext, const Bytes& associated_data) {
  KYRIX_OPEN_OR_FAIL();
  messages::EncryptRequest req;
  req.Name = key;
  req.Plaintext.assign(plaintext.begin(), plaintext.end());
  req.AssociatedData = associated_data;
  auto r = single(c.Encrypt(ctx, enclave, std::span(&req, 1)));
  if (!r.ok()) return r.status();
  return Ciphertext{r->Version, std::move(r->Ciphertext)};
}

// Every ciphertext becomes one request with the same key and associated data. A negative version
// anywhere fails the whole batch before anything is sent. Plaintexts are matched to ciphertexts by
// position.
StatusOr<std::vector<SecretBytes>> Client::DecryptBatch(const std::string& enclave,
                                                        const std::string& key,
                                                        const std::vector<Ciphertext>& ciphertexts,
                                                        const Bytes& associated_data) {
  KYRIX_OPEN_OR_FAIL();
  std::vector<messages::DecryptRequest> reqs;
  reqs.reserve(ciphertexts.size());
  for (const auto& ct : ciphertexts) {
    if (ct.version < 0) return InvalidArgument("kyrix: negative key version");
    reqs.push_back(messages::DecryptRequest{key, ct.version, ct.bytes, associated_data});
  }
  auto r = c.Decrypt(ctx, enclave, reqs);
  if (!r) return ToStatus(r.error());
  // For example, 3 ciphertexts answered with 2 results give kInternal "the server answered 2
  // results for 3 requests".
  if (r->size() != reqs.size()) {
    return kyrix::Status(StatusCode::kInternal, "kyrix: the server answered " +
                                                    std::to_string(r->size()) + " results for " +
                                                    std::to_string(reqs.size()) + " requests");
  }
  std::vector<SecretBytes> out;
  out.reserve(r->size());
  for (auto& d : *r) out.emplace_back(d.Plaintext.begin(), d.Plaintext.end());
  return out;
}

// A single decryption is a batch of one, so it gets the same version check and the same
// result-count check.
StatusOr<SecretBytes> Client::Decrypt(const std::string& enclave, const std::string& key,
                                      const Ciphertext& ciphertext, const Bytes& associated_data) {
  auto r = DecryptBatch(enclave, key, {ciphertext}, associated_data);
  if (!r.ok()) return r.status();
  // DecryptBatch succeeded with one request, so exactly one plaintext is present.
  return std::move(r->front());
}

StatusOr<DataKey> Client::GenerateDataKey(const std::string& enclave, const std::string& key,
                                          const Bytes& associated_data, std::int64_t length) {
  KYRIX_OPEN_OR_FAIL();
  // Zero and negative lengths are refused locally. Any upper bound is left to the server.
  if (length <= 0) return InvalidArgument("kyrix: data key length must be positive");
  messages::GenerateKeyRequest req;
  req.Name = key;
  req.AssociatedData = associated_data;
  req.Length = length;
  auto r = single(c.GenerateKey(ctx, enclave, std::span(&req, 1)));
  if (!r.ok()) return r.status();
  DataKey out;
  out.plaintext.assign(r->Plaintext.begin(), r->Plaintext.end());
  out.sealed = Ciphertext{r->Version, std::move(r->Ciphertext)};
  return out;
}

// ---- policies ----

Status Client::CreatePolicy(const std::string& enclave, const std::string& name,
                            const Policy& policy) {
  // Both the allow and the deny map are converted before anything is sent, so a bad command name
  // in either one sends no request.
  KYRIX_OPEN_OR_FAIL();
  messages::CreatePolicyRequest req;
  req.Name = name;
  auto allow = toPolicyMap(policy.allow);
  if (!allow) return ToStatus(allow.error());
  auto deny = toPolicyMap(policy.deny);
  if (!deny) return ToStatus(deny.error());
  req.Allow = std::move(*allow);
  req.Deny = std::move(*deny);
  return ToStatus(c.CreatePolicy(ctx, enclave, req));
}

Status Client::DeletePolicy(const std::string& enclave, const std::string& name) {
  KYRIX_OPEN_OR_FAIL();
  return ToStatus(c.DeletePolicy(ctx, enclave, messages::DeletePolicyRequest{name}));
}

StatusOr<PolicyInfo> Client::GetPolicy(const std::string& enclave, const std::string& name) {
  KYRIX_OPEN_OR_FAIL();
  const messages::PolicyRequest req{name};
  auto r = single(c.GetPolicy(ctx, enclave, std::span(&req, 1)));
  if (!r.ok()) return r.status();
  PolicyInfo out;
  out.name = std::move(r->Name);
  out.policy.allow = fromPolicyMap(r->Allow);
  out.policy.deny = fromPolicyMap(r->Deny);
  out.created_at = toTime(r->CreatedAt);
  out.created_by = idText(r->CreatedBy);
  return out;
}

Status Client::AssignPolicy(const std::string& enclave, const std::string& policy,
                            const std::string& identity) {
  KYRIX_OPEN_OR_FAIL();
  auto id = parseIdentity(identity);
  if (!id) return ToStatus(id.error());
  return ToStatus(c.AssignPolicy(ctx, enclave, messages::AssignPolicyRequest{*id, policy}));
}

Listing<PolicyEntry> Client::ListPolicies(const std::string& enclave, const ListOptions& options) {
  return makeListing<PolicyEntry, messages::PolicyStatusResponse>(
      impl_, &client::Client::ListPolicies, &toPolicyEntry, enclave, options);
}

// ---- identities ----

Status Client::CreateIdentity(const std::string& enclave, const std::string& identity,
                              const IdentityOptions& options) {
  KYRIX_OPEN_OR_FAIL();
  auto id = parseIdentity(identity);
  if (!id) return ToStatus(id.error());
  // Only the four known privileges pass, which keeps an arbitrary integer from reaching the cast
  // below.
  if (options.privilege != Privilege::kUnspecified && options.privilege != Privilege::kSysAdmin &&
      options.privilege != Privilege::kAdmin && options.privilege != Privilege::kUser) {
    return InvalidArgument("kyrix: unknown privilege");
  }
  messages::CreateIdentityRequest req;
  req.Identity = *id;
  req.Privilege = static_cast<messages::Privilege>(options.privilege);
  req.IsServiceAccount = options.service_account;
  req.Tags = options.tags;
  return ToStatus(c.CreateIdentity(ctx, enclave, req));
}

Status Client::DeleteIdentity(const std::string& enclave, const std::string& identity) {
  KYRIX_OPEN_OR_FAIL();
  auto id = parseIdentity(identity);
  if (!id) return ToStatus(id.error());
  return ToStatus(c.DeleteIdentity(ctx, enclave, messages::DeleteIdentityRequest{*id}));
}

StatusOr<IdentityInfo> Client::DescribeIdentity(const std::string& enclave,
                                                const std::string& identity) {
  KYRIX_OPEN_OR_FAIL();
  auto id = parseIdentity(identity);
  if (!id) return ToStatus(id.error());
  const messages::IdentityRequest req{*id};
  auto r = single(c.GetIdentity(ctx, enclave, std::span(&req, 1)));
  if (!r.ok()) return r.status();
  return toIdentityInfo(std::move(*r));
}

Listing<IdentityInfo> Client::ListIdentities(const std::string& enclave,
                                             const ListOptions& options) {
  return makeListing<IdentityInfo, messages::IdentityResponse>(
      impl_, &client::Client::ListIdentities, &toIdentityInfo, enclave, options);
}

// ---- API keys ----

StatusOr<std::string> GenerateAPIKey() {
  // A new ECDSA P-256 private key, returned in its text form. Any key-generation failure is
  // reported as kInternal.
  auto key = mtls::GenerateKeyECDSA(mtls::Curve::P256);
  if (!key) return kyrix::Status(StatusCode::kInternal, key.error().Message());
  return key->MarshalText();
}

// Works locally from the key alone: it parses the key and returns the identity text of the key,
// without contacting any server.
StatusOr<std::string> IdentityOf(const std::string& api_key) {
  auto key = mtls::ParsePrivateKey(api_key);
  if (!key) return InvalidArgument("kyrix: invalid API key: " + key.error().Message());
  return (*key)->Identity().String();
}

}  // namespace kyrix
