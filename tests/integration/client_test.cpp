// The client library against real server processes: every KMS operation family, listings over
// several pages, error statuses through host errors, and failover from an unreachable node.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/client.h"
#include "messages/errors.h"
#include "support/node.h"
#include "support/status.h"

// Designated initializers name only the fields a call needs; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kyrix::testing {
namespace {

using client::Client;
namespace msg = messages;

// Turns a Result into its Error, or into a default Error when the call succeeded. The tests treat
// that default as "no error".
template <class T>
Error errOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// Copies a string's characters into SecureBytes, so plaintexts can be compared with decrypted
// results.
SecureBytes bytes(std::string_view s) { return SecureBytes(s.begin(), s.end()); }

// Every test gets a fresh node in a new temporary directory with new cluster secrets, plus a
// client holding the admin key.
class ClientLibrary : public ::testing::Test {
 protected:
  // The node must exist before any client is made, because newClient reads its certificate file.
  void SetUp() override {
    node = std::make_unique<Node>(secrets, tmp.Path());
    ASSERT_OK(node->Start());
    admin = newClient({node->Addr()}, secrets.Admin);
    ASSERT_TRUE(admin);
  }

  // Trusts exactly the node's certificate, which names 127.0.0.1.
  std::shared_ptr<Client> newClient(std::vector<std::string> endpoints,
                                    std::shared_ptr<const mtls::PrivateKey> key) {
    client::Config cfg;
    cfg.Endpoints = std::move(endpoints);
    cfg.APIKey = std::move(key);
    cfg.TLS = client::TLSConfig{.RootCAsFile = node->CertFile()};
    cfg.Proxy = net::ProxySettings{};
    auto c = client::NewClient(std::move(cfg));
    EXPECT_TRUE(c) << c.error();
    // On failure a non-fatal failure is recorded and null is returned, so callers must check the
    // pointer.
    return c ? *c : nullptr;
  }

  // Members are destroyed in reverse order: admin, then node, then secrets, then tmp. The node is
  // therefore gone before its directory is removed.
  TempDir tmp;
  ClusterSecrets secrets = ClusterSecrets::Generate();
  std::unique_ptr<Node> node;
  std::shared_ptr<Client> admin;
  Context ctx = Context::Background();
};

TEST_F(ClientLibrary, KeysEncryptDecryptGenerateRoundTrip) {
  ASSERT_OK(admin->CreateEnclave(ctx, {.Name = "tenant"}));
  ASSERT_OK(admin->CreateKey(ctx, "tenant", {.Name = "app"}));

  std::vector<msg::KeyStatusRequest> status = {{.Name = "app"}};
  auto st = admin->KeyStatus(ctx, "tenant", status);
  ASSERT_TRUE(st) << st.error();
  ASSERT_EQ(st->size(), 1u);
  EXPECT_EQ((*st)[0].Name, "app");
  // A freshly created key is at version 1 and records the admin's identity as its creator.
  EXPECT_EQ((*st)[0].Version, 1);
  EXPECT_EQ((*st)[0].CreatedBy, secrets.Admin->Identity());

  // Only the first encryption carries associated data; decrypting it requires the same bytes.
  const std::vector<uint8_t> ad = {1, 2, 3};
  std::vector<msg::EncryptRequest> enc = {
      {.Name = "app", .Plaintext = bytes("first secret"), .AssociatedData = ad},
      {.Name = "app", .Plaintext = bytes("second secret")},
  };
  auto sealed = admin->Encrypt(ctx, "tenant", enc);
  ASSERT_TRUE(sealed) << sealed.error();
  ASSERT_EQ(sealed->size(), 2u);

  // GenerateKey returns a data key both as plaintext and sealed under "app". The plaintext length
  // equals the requested Length of 32.
  std::vector<msg::GenerateKeyRequest> gen = {{.Name = "app", .Length = 32}};
  auto dek = admin->GenerateKey(ctx, "tenant", gen);
  ASSERT_TRUE(dek) << dek.error();
  ASSERT_EQ(dek->size(), 1u);
  EXPECT_EQ((*dek)[0].Plaintext.size(), 32u);

  // One batch decrypts all three, in order.
  std::vector<msg::DecryptRequest> dec = {
      {.Name = "app", .Ciphertext = (*sealed)[0].Ciphertext, .AssociatedData = ad},
      {.Name = "app", .Ciphertext = (*sealed)[1].Ciphertext},
      {.Name = "app", .Ciphertext = (*dek)[0].Ciphertext},
  };
  // Results come back in request order, so index 2 must equal the generated key's plaintext.
  auto opened = admin->Decrypt(ctx, "tenant", dec);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_EQ(opened->size(), 3u);
  EXPECT_EQ((*opened)[0].Plaintext, bytes("first secret"));
  EXPECT_EQ((*opened)[1].Plaintext, bytes("second secret"));
  EXPECT_EQ((*opened)[2].Plaintext, (*dek)[0].Plaintext);

  // Wrong associated data is the server's 400, not a transport failure.
  dec = {{.Name = "app", .Ciphertext = (*sealed)[0].Ciphertext}};
  // This is the first ciphertext sent without its associated data.
  Error bad = errOf(admin->Decrypt(ctx, "tenant", dec));
  ASSERT_TRUE(bad);
  EXPECT_EQ(StatusOf(bad), 400);

  // An imported key works like a generated one.
  SecureBytes raw(32, 7);
  // An imported key is 32 bytes, each of value 7.
  ASSERT_OK(admin->ImportKey(ctx, "tenant", {.Name = "imported", .Key = raw}));
  enc = {{.Name = "imported", .Plaintext = bytes("x")}};
  sealed = admin->Encrypt(ctx, "tenant", enc);
  ASSERT_TRUE(sealed) << sealed.error();
  dec = {{.Name = "imported", .Ciphertext = (*sealed)[0].Ciphertext}};
  opened = admin->Decrypt(ctx, "tenant", dec);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)[0].Plaintext, bytes("x"));

  ASSERT_OK(admin->DeleteKey(ctx, "tenant", {.Name = "imported"}));
  // After deletion, a status request for the key fails with ErrKeyNotFound.
  Error gone = errOf(
      admin->KeyStatus(ctx, "tenant", std::vector<msg::KeyStatusRequest>{{.Name = "imported"}}));
  EXPECT_TRUE(Is(gone, msg::ErrKeyNotFound())) << gone;
}

TEST_F(ClientLibrary, ServerErrorsKeepStatusAndNameTheHost) {
  ASSERT_OK(admin->CreateEnclave(ctx, {.Name = "tenant"}));
  struct Case {
    std::string name;
    std::function<Error()> call;
    Error want;
  };
  // Each case wraps its call in a lambda returning an Error. Calls returning a Result and calls
  // returning a plain Error can then share one table.
  const std::vector<Case> cases = {
      {"existing enclave", [&] { return admin->CreateEnclave(ctx, {.Name = "tenant"}); },
       msg::ErrEnclaveExists()},
      {"missing enclave", [&] { return admin->CreateKey(ctx, "nowhere", {.Name = "k"}); },
       msg::ErrEnclaveNotFound()},
      {"missing key",
       [&] {
         return errOf(
             admin->KeyStatus(ctx, "tenant", std::vector<msg::KeyStatusRequest>{{.Name = "none"}}));
       },
       msg::ErrKeyNotFound()},
      {"missing policy",
       [&] {
         return errOf(
             admin->GetPolicy(ctx, "tenant", std::vector<msg::PolicyRequest>{{.Name = "none"}}));
       },
       msg::ErrPolicyNotFound()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.call();
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, c.want)) << err;
    // StatusOf yields the HTTP status, which must equal the status code carried by the expected
    // error.
    EXPECT_EQ(StatusOf(err), c.want.Code());
    EXPECT_EQ(err.Message(), "\"" + node->Addr() + "\": " + c.want.Message());
    const auto* h = client::HostErrorOf(err);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->Host, "https://" + node->Addr());
  }
  // Creating an existing key name is refused with 409 and ErrKeyExists.
  ASSERT_OK(admin->CreateKey(ctx, "tenant", {.Name = "dup"}));
  Error dup = admin->CreateKey(ctx, "tenant", {.Name = "dup"});
  EXPECT_EQ(StatusOf(dup), 409);
  EXPECT_TRUE(Is(dup, msg::ErrKeyExists())) << dup;
}

// Writes that arrive together on one node are committed together: each is still applied
// exactly once, in some order, refused on its own when it conflicts, and durable once answered.
TEST_F(ClientLibrary, ConcurrentWritesEachApplyOnceAndSurviveRestart) {
  ASSERT_OK(admin->CreateEnclave(ctx, {.Name = "tenant"}));
  ASSERT_OK(admin->CreateKey(ctx, "tenant", {.Name = "shared"}));
  // 8 threads each try all 20 names. In their first 5 iterations they also add a version to
  // "shared".
  constexpr int kThreads = 8, kNames = 20, kVersions = 5;
  std::vector<std::shared_ptr<Client>> clients;
  // Each thread has its own Client rather than sharing admin.
  for (int t = 0; t < kThreads; ++t) clients.push_back(newClient({node->Addr()}, secrets.Admin));
  // created[i] counts successful creations of "k-i"; it is atomic because every thread increments
  // it.
  std::vector<std::atomic<int>> created(kNames);
  std::atomic<int> conflicts{0}, versions{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value so each thread keeps its own index; everything else is shared by
    // reference.
    threads.emplace_back([&, t] {
      Client& c = *clients[t];
      for (int i = 0; i < kNames; ++i) {
        // Every thread creates every name; exactly one may succeed.
        Error err = c.CreateKey(ctx, "tenant", {.Name = "k-" + std::to_string(i)});
        if (!err) {
          ++created[i];
        } else if (Is(err, msg::ErrKeyExists())) {
          ++conflicts;
        } else {
          ++failures;
        }
        // This adds 8 × 5 = 40 versions to "shared" in total.
        if (i < kVersions) {
          Error v = c.CreateKey(ctx, "tenant", {.Name = "shared", .AddVersion = true});
          (v ? failures : versions)++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < kNames; ++i) EXPECT_EQ(created[i].load(), 1) << "k-" << i;
  // Each of the 20 names has 7 losing threads, giving 140 conflicts.
  EXPECT_EQ(conflicts.load(), kNames * (kThreads - 1));
  EXPECT_EQ(versions.load(), kThreads * kVersions);

  // Every answered change is on disk: the restarted node holds all of them, and its commit
  // number counts each applied change once.
  ASSERT_EQ(node->Stop(), 0);
  ASSERT_OK(node->Start());
  admin = newClient({node->Addr()}, secrets.Admin);
  // The "k-" prefix leaves out "shared", so exactly the 20 created names are listed.
  client::Iter<msg::KeyStatusResponse> it(
      [&](const Context& c, const msg::ListRequest& r) { return admin->ListKeys(c, r); },
      {.Enclave = "tenant", .Prefix = "k-"});
  int listed = 0;
  for (auto k = it.Next(ctx); k; k = it.Next(ctx)) ++listed;
  EXPECT_EQ(listed, kNames);
  std::vector<msg::KeyStatusRequest> status = {{.Name = "shared"}};
  auto st = admin->KeyStatus(ctx, "tenant", status);
  ASSERT_TRUE(st) << st.error();
  ASSERT_EQ(st->size(), 1u);
  // The version starts at 1, plus 40 added versions, giving 41.
  EXPECT_EQ((*st)[0].Version, 1 + kThreads * kVersions);
  auto cluster = admin->ClusterStatus(ctx);
  ASSERT_TRUE(cluster) << cluster.error();
  ASSERT_EQ(cluster->NodesUp.size(), 1u);
  // The enclave and "shared" count 2, the 20 names add 20 and the versions add 40, giving 62.
  // Refused duplicates add nothing.
  EXPECT_EQ(cluster->NodesUp.begin()->second.Commit, uint64_t{2 + kNames + kThreads * kVersions});
}

TEST_F(ClientLibrary, IterWalksListingsOverSeveralPages) {
  ASSERT_OK(admin->CreateEnclave(ctx, {.Name = "tenant"}));
  std::vector<std::string> names = {"key-a", "key-b", "key-c", "key-d", "key-e", "other"};
  for (const auto& n : names) ASSERT_OK(admin->CreateKey(ctx, "tenant", {.Name = n}));

  int pages = 0;
  client::Iter<msg::KeyStatusResponse> it(
      [&](const Context& c, const msg::ListRequest& r) {
        ++pages;
        return admin->ListKeys(c, r);
      },
      {.Enclave = "tenant", .Prefix = "key-", .Limit = 2});
  std::vector<std::string> got;
  for (;;) {
    auto k = it.Next(ctx);
    if (!k) {
      // A walk that runs out of items ends with the EndOfList error, not with a server error.
      EXPECT_TRUE(Is(k.error(), client::EndOfList())) << k.error();
      break;
    }
    got.push_back(k->Name);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"key-a", "key-b", "key-c", "key-d", "key-e"}));
  EXPECT_GE(pages, 3);

  // Restart from the middle.
  auto from = it.SeekTo(ctx, {.Enclave = "tenant", .ContinueAt = "key-d", .Limit = 2});
  // SeekTo returns the first item at ContinueAt.
  ASSERT_TRUE(from) << from.error();
  EXPECT_EQ(from->Name, "key-d");

  auto enclaves = admin->ListEnclaves(ctx, {});
  ASSERT_TRUE(enclaves) << enclaves.error();
  ASSERT_EQ(enclaves->Items.size(), 1u);
  EXPECT_EQ(enclaves->Items[0].Name, "tenant");
  // The single enclave fits in one page, so no continuation is returned.
  EXPECT_TRUE(enclaves->ContinueAt.empty());

  // A failing listing ends the walk with the server's error.
  client::Iter<msg::KeyStatusResponse> missing(
      [&](const Context& c, const msg::ListRequest& r) { return admin->ListKeys(c, r); },
      {.Enclave = "nowhere"});
  // The error of the very first page is returned by the first Next.
  auto first = missing.Next(ctx);
  ASSERT_FALSE(first);
  EXPECT_TRUE(Is(first.error(), msg::ErrEnclaveNotFound())) << first.error();
}

TEST_F(ClientLibrary, PoliciesAndIdentitiesGovernAUser) {
  ASSERT_OK(admin->CreateEnclave(ctx, {.Name = "tenant"}));
  ASSERT_OK(admin->CreateKey(ctx, "tenant", {.Name = "app"}));

  msg::CreatePolicyRequest policy{.Name = "reader"};
  // The policy lets its holder query the status of "app" and encrypt with it, nothing else.
  policy.Allow[cmds::KeyStatus] = msg::RuleSet{"app"};
  policy.Allow[cmds::KeyEncrypt] = msg::RuleSet{"app"};
  ASSERT_OK(admin->CreatePolicy(ctx, "tenant", policy));
  auto got = admin->GetPolicy(ctx, "tenant", std::vector<msg::PolicyRequest>{{.Name = "reader"}});
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Allow, policy.Allow);

  // The user's identity comes from a new P-256 ECDSA key. It is registered with User privilege and
  // given the reader policy.
  auto userKey =
      std::make_shared<mtls::ECDSAPrivateKey>(*mtls::GenerateKeyECDSA(mtls::Curve::P256));
  ASSERT_OK(admin->CreateIdentity(
      ctx, "tenant", {.Identity = userKey->Identity(), .Privilege = msg::Privilege::User}));
  ASSERT_OK(
      admin->AssignPolicy(ctx, "tenant", {.Identity = userKey->Identity(), .Policy = "reader"}));

  auto ids = admin->GetIdentity(
      ctx, "tenant", std::vector<msg::IdentityRequest>{{.Identity = userKey->Identity()}});
  ASSERT_TRUE(ids) << ids.error();
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_EQ((*ids)[0].Policy, "reader");
  EXPECT_EQ((*ids)[0].Privilege, msg::Privilege::User);

  auto listed = admin->ListIdentities(ctx, {.Enclave = "tenant"});
  ASSERT_TRUE(listed) << listed.error();
  bool found = false;
  for (const auto& i : listed->Items) found = found || i.Identity == userKey->Identity();
  EXPECT_TRUE(found);
  auto policies = admin->ListPolicies(ctx, {.Enclave = "tenant"});
  ASSERT_TRUE(policies) << policies.error();
  ASSERT_EQ(policies->Items.size(), 1u);
  EXPECT_EQ(policies->Items[0].Name, "reader");

  auto user = newClient({node->Addr()}, userKey);
  ASSERT_TRUE(user);
  auto st = user->KeyStatus(ctx, "tenant", std::vector<msg::KeyStatusRequest>{{.Name = "app"}});
  EXPECT_TRUE(st) << st.error();
  // Key creation is not among the policy's allowed commands, so it is denied.
  Error denied = user->CreateKey(ctx, "tenant", {.Name = "mine"});
  EXPECT_TRUE(Is(denied, msg::ErrAccessDenied())) << denied;

  // The identity and policy are deleted before the enclave, which is then reported as not found.
  ASSERT_OK(admin->DeleteIdentity(ctx, "tenant", {.Identity = userKey->Identity()}));
  ASSERT_OK(admin->DeletePolicy(ctx, "tenant", {.Name = "reader"}));
  ASSERT_OK(admin->DeleteEnclave(ctx, {.Name = "tenant"}));
  auto left = admin->EnclaveStatus(ctx, std::vector<msg::EnclaveStatusRequest>{{.Name = "tenant"}});
  EXPECT_TRUE(Is(errOf(left), msg::ErrEnclaveNotFound()));
}

TEST_F(ClientLibrary, ClusterStatusAndFailover) {
  // The first endpoint refuses connections: every request still reaches the node.
  uint16_t closed = FreePort();
  auto c =
      newClient({"127.0.0.1:" + std::to_string(closed), "https://" + node->Addr()}, secrets.Admin);
  ASSERT_TRUE(c);
  // All 8 requests must succeed, so the refusing endpoint never surfaces as an error.
  for (int i = 0; i < 8; ++i) {
    auto st = c->ClusterStatus(ctx);
    ASSERT_TRUE(st) << "request " << i << ": " << st.error();
    ASSERT_EQ(st->NodesUp.size(), 1u);
    EXPECT_EQ(st->NodesUp.begin()->second.Host, node->Addr());
    EXPECT_TRUE(st->NodesDown.empty());
  }

  // Once the node is gone the error names a node and carries the transport's failure.
  node->Stop();
  Error err = errOf(c->ClusterStatus(ctx));
  ASSERT_TRUE(err);
  ASSERT_NE(client::HostErrorOf(err), nullptr);
  // A transport failure carries no HTTP status, so StatusOf falls back to the default of 0 given
  // here.
  EXPECT_EQ(StatusOf(err, 0), 0);
  // The message starts with a quoted loopback host, whichever of the two nodes it names.
  EXPECT_TRUE(err.Message().starts_with("\"127.0.0.1:")) << err;
}

}  // namespace
}  // namespace kyrix::testing
