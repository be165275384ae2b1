// The public client library against real servers: its error codes with the servers' messages,
// every operation family, listings over several pages and failover; and the examples, built out
// of tree against the installed library only and run against a three-node cluster, one of whose
// nodes is killed while the service example runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kyrix/kyrix.h"
#include "mtls/certificate.h"
#include "support/cluster.h"
#include "support/node.h"
#include "support/shell.h"

namespace kyrix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The nodes' certificates in one PEM file: what a program of the cluster's operator trusts.
std::string writeCAFile(TestCluster& c) {
  const std::string path = c.BaseDir() + "/ca.pem";
  std::ofstream out(path);
  for (size_t i = 0; i < c.Size(); ++i) out << ReadAll(c[i].CertFile());
  return path;
}

// Gives a node a self-signed certificate with a subject of its own. OpenSSL looks trusted
// certificates up by subject name, so several self-signed certificates that share one subject
// (as the nodes' default ones do) cannot all be trusted through one file.
Error distinctCertificate(Node& n) {
  mtls::CertificateTemplate tmpl;
  tmpl.CommonName = "kyrix-node-" + std::to_string(n.Port());
  tmpl.NotBefore = std::chrono::system_clock::now() - 1h;
  tmpl.NotAfter = tmpl.NotBefore + 24h;
  tmpl.KeyUsage = mtls::KeyUsageDigitalSignature;
  tmpl.ExtKeyUsages = {mtls::ExtKeyUsage::ServerAuth};
  tmpl.IPAddresses = {"127.0.0.1"};
  const std::string key = (fs::path(n.CertFile()).parent_path() / "private.key").string();
  return mtls::WriteCertificate(n.CertFile(), key, &tmpl);
}

kyrix::Client openClient(TestCluster& c, const std::string& apiKey, const std::string& ca) {
  kyrix::ClientOptions opts;
  opts.endpoints = c.Addrs();
  opts.api_key = apiKey;
  opts.ca_file = ca;
  auto client = kyrix::Client::Open(opts);
  if (!client.ok()) ADD_FAILURE() << client.status();
  return std::move(*client);
}

// A process with its own environment (nothing inherited, so no proxy settings of the test's
// environment apply), its output in files.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& dir, const std::string& name)
      : out_(dir + "/" + name + ".out"), err_(dir + "/" + name + ".err") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    std::vector<std::string> envText = {"PATH=/usr/bin:/bin"};
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    std::vector<std::string> argvCopy = argv;
    for (auto& a : argvCopy) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)Wait();
    }
  }
  int Wait() {
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  std::string Out() const { return ReadAll(out_); }
  std::string Err() const { return ReadAll(err_); }
  std::string Both() const { return "stdout:\n" + Out() + "\nstderr:\n" + Err(); }

 private:
  pid_t pid_ = -1;
  std::string out_, err_;
};

struct Outcome {
  int Status;
  std::string Out;
};

Outcome run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& dir) {
  static int n = 0;
  Process p(argv, env, dir, "run-" + std::to_string(n++));
  const int st = p.Wait();
  return {st, p.Both()};
}

// ---- the library against one real node ----

class PublicClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(cluster.Start(1));
    ca = writeCAFile(cluster);
    admin = openClient(cluster, cluster.Secrets().ClusterKey, ca);
    ASSERT_TRUE(admin.CreateEnclave("shop").ok());
  }

  // A client until SetUp opens the real one (Open connects lazily: this one never sends).
  static kyrix::Client unused() {
    kyrix::ClientOptions o;
    o.api_key = *kyrix::GenerateAPIKey();
    return *kyrix::Client::Open(o);
  }

  TestCluster cluster;
  std::string ca;
  kyrix::Client admin = unused();
};

TEST_F(PublicClient, ErrorsCarryACodeAndTheServersMessage) {
  ASSERT_TRUE(admin.CreateKey("shop", "orders").ok());
  auto stranger = openClient(cluster, *kyrix::GenerateAPIKey(), ca);
  auto movedFrom = openClient(cluster, cluster.Secrets().ClusterKey, ca);
  auto movedTo = std::move(movedFrom);
  EXPECT_EQ(movedTo.Hosts(), cluster.Addrs());
  EXPECT_TRUE(movedFrom.Hosts().empty());

  struct Case {
    const char* what;
    kyrix::Status got;
    kyrix::StatusCode want;
    const char* message;  // a part of the message
  };
  const Case cases[] = {
      {"missing key", admin.DescribeKey("shop", "nope").status(), kyrix::StatusCode::kNotFound,
       "key does not exist"},
      {"missing enclave", admin.DescribeEnclave("attic").status(), kyrix::StatusCode::kNotFound,
       "enclave"},
      {"taken name", admin.CreateKey("shop", "orders"), kyrix::StatusCode::kConflict, "exists"},
      {"bad name", admin.CreateKey("shop", "no spaces here"), kyrix::StatusCode::kInvalidArgument,
       "key name"},
      {"unknown identity", stranger.CreateKey("shop", "x"), kyrix::StatusCode::kAccessDenied,
       "access denied"},
      {"wrong associated data",
       admin
           .Decrypt("shop", "orders",
                    *admin.Encrypt("shop", "orders", kyrix::SecretBytes{1, 2, 3}, {7}), {8})
           .status(),
       kyrix::StatusCode::kInvalidArgument, "ciphertext"},
      {"bad identity text", admin.CreateIdentity("shop", "h1:nope"),
       kyrix::StatusCode::kInvalidArgument, "identity"},
      {"bad command in a policy",
       admin.CreatePolicy("shop", "p", kyrix::Policy{{{"KEY:FLY", {"*"}}}, {}}),
       kyrix::StatusCode::kInvalidArgument, "KEY:FLY"},
      {"moved-from client", movedFrom.CreateEnclave("x"), kyrix::StatusCode::kInvalidArgument,
       "moved"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.code(), c.want) << c.what << ": " << c.got;
    EXPECT_NE(c.got.message().find(c.message), std::string::npos) << c.what << ": " << c.got;
    if (c.got.http_status() != 0) {
      EXPECT_EQ(c.got.host(), cluster[0].Addr()) << c.what;
    }
  }

  // Nobody listening: unavailable, naming the node.
  kyrix::ClientOptions opts;
  const std::string nowhere = "127.0.0.1:" + std::to_string(FreePort());
  opts.endpoints = {nowhere};
  opts.api_key = cluster.Secrets().ClusterKey;
  auto offline = kyrix::Client::Open(opts);
  ASSERT_TRUE(offline.ok());
  const kyrix::Status s = offline->CreateEnclave("x");
  EXPECT_TRUE(s.IsUnavailable()) << s;
  EXPECT_EQ(s.host(), nowhere);

  // An untrusted server is refused before anything is sent.
  opts.endpoints = cluster.Addrs();
  opts.ca_file.clear();
  auto untrusting = kyrix::Client::Open(opts);
  ASSERT_TRUE(untrusting.ok());
  EXPECT_TRUE(untrusting->CreateEnclave("x").IsUnavailable());
  EXPECT_FALSE(admin.DescribeEnclave("x").ok());

  for (const auto& bad : {"", "k2:short", "not a key"}) {
    opts.api_key = bad;
    EXPECT_TRUE(kyrix::Client::Open(opts).status().IsInvalidArgument()) << bad;
  }
}

TEST_F(PublicClient, KeysEncryptionAndRotation) {
  ASSERT_TRUE(admin.CreateKey("shop", "orders").ok());
  const kyrix::Bytes aad = {'o', 'r', 'd', 'e', 'r', '-', '1'};
  auto sealed = admin.Encrypt("shop", "orders", kyrix::SecretBytes{'h', 'i'}, aad);
  ASSERT_TRUE(sealed.ok()) << sealed.status();
  EXPECT_EQ(sealed->version, 1);
  auto dk = admin.GenerateDataKey("shop", "orders", aad);
  ASSERT_TRUE(dk.ok()) << dk.status();
  EXPECT_EQ(dk->plaintext.size(), 32u);

  ASSERT_TRUE(admin.RotateKey("shop", "orders").ok());
  auto latest = admin.DescribeKey("shop", "orders");
  ASSERT_TRUE(latest.ok());
  EXPECT_EQ(latest->version, 2);
  EXPECT_EQ(latest->type, kyrix::KeyType::kAES256);
  EXPECT_EQ(latest->created_by, *kyrix::IdentityOf(cluster.Secrets().ClusterKey));
  auto first = admin.DescribeKey("shop", "orders", 1);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->version, 1);

  // Both older ciphertexts still open, in one batch, with the version they were sealed by.
  auto opened = admin.DecryptBatch("shop", "orders", {*sealed, dk->sealed}, aad);
  ASSERT_TRUE(opened.ok()) << opened.status();
  ASSERT_EQ(opened->size(), 2u);
  EXPECT_EQ((*opened)[0], (kyrix::SecretBytes{'h', 'i'}));
  EXPECT_EQ((*opened)[1], dk->plaintext);
  auto resealed = admin.Encrypt("shop", "orders", dk->plaintext, aad);
  ASSERT_TRUE(resealed.ok());
  EXPECT_EQ(resealed->version, 2);

  // Without its version the old ciphertext is tried with the latest key, and refused.
  kyrix::Ciphertext unversioned = *sealed;
  unversioned.version = 0;
  EXPECT_TRUE(admin.Decrypt("shop", "orders", unversioned, aad).status().IsInvalidArgument());

  ASSERT_TRUE(admin.DeleteKeyVersion("shop", "orders", 1).ok());
  EXPECT_TRUE(admin.Decrypt("shop", "orders", *sealed, aad).status().IsNotFound());
  EXPECT_TRUE(admin.Decrypt("shop", "orders", *resealed, aad).ok());

  kyrix::SecretBytes material(32, 0x42);
  ASSERT_TRUE(admin.ImportKey("shop", "imported", material).ok());
  auto imp = admin.Encrypt("shop", "imported", kyrix::SecretBytes{1}, {});
  ASSERT_TRUE(imp.ok()) << imp.status();
  ASSERT_TRUE(admin.DeleteKey("shop", "imported").ok());
  EXPECT_TRUE(admin.DescribeKey("shop", "imported").status().IsNotFound());
}

TEST_F(PublicClient, ListingsWalkEveryPage) {
  std::set<std::string> want;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "k" + std::to_string(i);
    ASSERT_TRUE(admin.CreateKey("shop", name).ok());
    want.insert(name);
  }
  ASSERT_TRUE(admin.CreateKey("shop", "other").ok());
  kyrix::ListOptions opts;
  opts.prefix = "k";
  opts.page_size = 2;
  auto keys = admin.ListKeys("shop", opts);
  std::set<std::string> got;
  for (kyrix::KeyInfo k; keys.Next(k);) got.insert(k.name);
  EXPECT_TRUE(keys.status().ok()) << keys.status();
  EXPECT_EQ(got, want);

  ASSERT_TRUE(admin.CreateEnclave("attic").ok());
  auto enclaves = admin.ListEnclaves();
  std::set<std::string> names;
  for (kyrix::EnclaveInfo e; enclaves.Next(e);) names.insert(e.name);
  EXPECT_TRUE(names.contains("shop") && names.contains("attic")) << names.size();
  ASSERT_TRUE(admin.DeleteEnclave("attic").ok());

  // A listing of an enclave that does not exist fails, and says so once.
  auto none = admin.ListKeys("nowhere");
  kyrix::KeyInfo k;
  EXPECT_FALSE(none.Next(k));
  EXPECT_TRUE(none.status().IsNotFound()) << none.status();
}

TEST_F(PublicClient, PoliciesAndIdentitiesGrantAndRefuse) {
  ASSERT_TRUE(admin.CreateKey("shop", "app-orders").ok());
  ASSERT_TRUE(admin.CreateKey("shop", "app-master").ok());
  kyrix::Policy policy;
  policy.allow = {{"KEY:GENERATE", {"app-*"}}, {"key:decrypt", {"app-*"}}};
  policy.deny = {{"KEY:GENERATE", {"app-master"}}};
  ASSERT_TRUE(admin.CreatePolicy("shop", "app", policy).ok());
  auto got = admin.GetPolicy("shop", "app");
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->policy.allow.at("KEY:DECRYPT"), std::vector<std::string>{"app-*"});
  EXPECT_EQ(got->policy.deny.at("KEY:GENERATE"), std::vector<std::string>{"app-master"});

  const std::string appKey = *kyrix::GenerateAPIKey();
  const std::string appID = *kyrix::IdentityOf(appKey);
  kyrix::IdentityOptions io;
  io.tags = {{"team", "payments"}};
  ASSERT_TRUE(admin.CreateIdentity("shop", appID, io).ok());
  auto app = openClient(cluster, appKey, ca);
  // No policy yet: nothing is allowed.
  EXPECT_TRUE(app.GenerateDataKey("shop", "app-orders").status().IsAccessDenied());
  ASSERT_TRUE(admin.AssignPolicy("shop", "app", appID).ok());
  EXPECT_TRUE(app.GenerateDataKey("shop", "app-orders").ok());
  EXPECT_TRUE(app.GenerateDataKey("shop", "app-master").status().IsAccessDenied());
  EXPECT_TRUE(app.CreateKey("shop", "app-new").IsAccessDenied());

  auto info = admin.DescribeIdentity("shop", appID);
  ASSERT_TRUE(info.ok()) << info.status();
  EXPECT_EQ(info->policy, "app");
  EXPECT_EQ(info->privilege, kyrix::Privilege::kUser);
  EXPECT_EQ(info->tags, io.tags);

  std::set<std::string> ids;
  auto list = admin.ListIdentities("shop");
  for (kyrix::IdentityInfo i; list.Next(i);) ids.insert(i.identity);
  EXPECT_TRUE(ids.contains(appID));
  std::set<std::string> policies;
  auto plist = admin.ListPolicies("shop");
  for (kyrix::PolicyEntry p; plist.Next(p);) policies.insert(p.name);
  EXPECT_EQ(policies, std::set<std::string>{"app"});

  ASSERT_TRUE(admin.DeleteIdentity("shop", appID).ok());
  EXPECT_TRUE(app.GenerateDataKey("shop", "app-orders").status().IsAccessDenied());
  ASSERT_TRUE(admin.DeletePolicy("shop", "app").ok());
  EXPECT_TRUE(admin.GetPolicy("shop", "app").status().IsNotFound());
}

// ---- the installed library and the examples ----

TEST(Examples, BuiltAgainstTheInstalledLibraryRunAgainstAThreeNodeCluster) {
  TempDir tmp;
  const std::string prefix = tmp.Path() + "/prefix", dir = tmp.Path() + "/work";
  fs::create_directories(dir);
  const std::string build = fs::path(KYRIX_BIN).parent_path().string();

  // Install the library's two components (the tool's would write to /etc) and build the
  // examples from their own directory, seeing nothing of this tree but the installed files.
  for (const char* component : {"libs", "dev"}) {
    Outcome r =
        run({"/usr/bin/cmake", "--install", build, "--prefix", prefix, "--component", component},
            {}, dir);
    ASSERT_EQ(r.Status, 0) << r.Out;
  }
  // The library directory: lib, or the platform's multiarch directory below it.
  std::string libdir;
  for (const auto& e : fs::recursive_directory_iterator(prefix)) {
    if (e.path().filename() == "libkyrix.so.0") libdir = e.path().parent_path().string();
  }
  ASSERT_TRUE(libdir.starts_with(prefix + "/lib")) << libdir;
  for (const std::string& f :
       {prefix + "/include/kyrix/kyrix.h", prefix + "/include/kyrix/version.h",
        libdir + "/cmake/kyrix/kyrixConfig.cmake", libdir + "/pkgconfig/kyrix.pc"}) {
    EXPECT_TRUE(fs::exists(f)) << f;
  }
  EXPECT_EQ(fs::read_symlink(libdir + "/libkyrix.so"), "libkyrix.so.0");
  EXPECT_FALSE(fs::exists(prefix + "/bin/kyrix"));

  fs::copy(prefix + "/share/doc/libkyrix-dev/examples", dir + "/examples");
  // A library built with sanitizers needs programs built with the same ones.
  std::string flags;
#if defined(__SANITIZE_THREAD__)
  flags = "-fsanitize=thread";
#elif defined(__SANITIZE_ADDRESS__)
  flags = "-fsanitize=address,undefined";
#endif
  Outcome cfg = run(
      {"/usr/bin/cmake", "-S", dir + "/examples", "-B", dir + "/ex", "-G", "Ninja",
       "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_CXX_FLAGS=" + flags},
      {}, dir);
  ASSERT_EQ(cfg.Status, 0) << cfg.Out;
  Outcome make = run({"/usr/bin/cmake", "--build", dir + "/ex"}, {}, dir);
  ASSERT_EQ(make.Status, 0) << make.Out;
  // They run with the installed library.
  Outcome ldd = run({"/usr/bin/ldd", dir + "/ex/service"}, {}, dir);
  EXPECT_NE(ldd.Out.find(libdir + "/libkyrix.so.0"), std::string::npos) << ldd.Out;
  // pkg-config finds the same library.
  Outcome pc = run({"/bin/sh", "-c",
                    "c++ -std=c++17 -Wall -Wextra -Werror " + flags +
                        " -o rotate-pc examples/rotate.cpp "
                        "$(pkg-config --cflags --libs kyrix) -Wl,-rpath," +
                        libdir},
                   {{"PKG_CONFIG_PATH", libdir + "/pkgconfig"}}, dir);
  ASSERT_EQ(pc.Status, 0) << pc.Out;

  TestCluster cluster;
  ASSERT_FALSE(cluster.Start(3, distinctCertificate));
  ASSERT_TRUE(cluster.Settle());
  const std::string ca = writeCAFile(cluster);
  const std::string adminKey = cluster.Secrets().ClusterKey;
  auto admin = openClient(cluster, adminKey, ca);
  // Each node on its own is trusted through the one CA file.
  for (size_t i = 0; i < cluster.Size(); ++i) {
    kyrix::ClientOptions one;
    one.endpoints = {cluster[i].Addr()};
    one.api_key = adminKey;
    one.ca_file = ca;
    auto c = kyrix::Client::Open(one);
    ASSERT_TRUE(c.ok());
    auto enclaves = c->ListEnclaves();
    kyrix::EnclaveInfo e;
    (void)enclaves.Next(e);
    EXPECT_TRUE(enclaves.status().ok()) << enclaves.status();
  }
  ASSERT_TRUE(admin.CreateEnclave("shop").ok());
  ASSERT_TRUE(admin.CreateKey("shop", "files").ok());

  std::string servers;
  for (const auto& a : cluster.Addrs()) servers += (servers.empty() ? "" : ",") + a;
  const std::map<std::string, std::string> asAdmin = {
      {"QUEXA_KMS_SERVER", servers}, {"QUEXA_KMS_API_KEY", adminKey}, {"KYRIX_CA_FILE", ca}};

  // Envelope encryption: the data is sealed locally, its data key beside it.
  const std::string secret = std::string(100000, 'x') + "the end";
  std::ofstream(dir + "/report.txt") << secret;
  std::ofstream(dir + "/notes.txt") << "short";
  for (const char* f : {"report.txt", "notes.txt"}) {
    Outcome seal = run({dir + "/ex/envelope", "seal", "shop", "files", f}, asAdmin, dir);
    ASSERT_EQ(seal.Status, 0) << seal.Out;
  }
  const std::string sealed = ReadAll(dir + "/report.txt.enc");
  EXPECT_EQ(sealed.size(), secret.size() + 28);
  EXPECT_EQ(sealed.find("the end"), std::string::npos);
  EXPECT_NE(ReadAll(dir + "/report.txt.enc.key").find("version 1\n"), std::string::npos);
  Outcome open = run({dir + "/ex/envelope", "open", "shop", "files", "report.txt.enc", "out.txt"},
                     asAdmin, dir);
  ASSERT_EQ(open.Status, 0) << open.Out;
  EXPECT_EQ(ReadAll(dir + "/out.txt"), secret);
  // The data key is bound to its file: moved beside another file, it is not opened.
  fs::copy_file(dir + "/report.txt.enc", dir + "/copy.enc");
  fs::copy_file(dir + "/report.txt.enc.key", dir + "/copy.enc.key");
  Outcome moved =
      run({dir + "/ex/envelope", "open", "shop", "files", "copy.enc", "copy.txt"}, asAdmin, dir);
  EXPECT_EQ(moved.Status, 1) << moved.Out;
  EXPECT_NE(moved.Out.find("invalid argument"), std::string::npos) << moved.Out;
  EXPECT_FALSE(fs::exists(dir + "/copy.txt"));
  fs::remove(dir + "/copy.enc");
  fs::remove(dir + "/copy.enc.key");

  // Rotation re-wraps both stored data keys; after the old version is gone they still open.
  Outcome rotate = run({dir + "/rotate-pc", "shop", "files", "."}, asAdmin, dir);
  ASSERT_EQ(rotate.Status, 0) << rotate.Out;
  EXPECT_NE(rotate.Out.find("re-wrapped 2 data keys"), std::string::npos) << rotate.Out;
  EXPECT_NE(ReadAll(dir + "/notes.txt.enc.key").find("version 2\n"), std::string::npos);
  ASSERT_TRUE(admin.DeleteKeyVersion("shop", "files", 1).ok());
  fs::remove(dir + "/out.txt");
  open = run({dir + "/ex/envelope", "open", "shop", "files", "report.txt.enc", "out.txt"}, asAdmin,
             dir);
  ASSERT_EQ(open.Status, 0) << open.Out;
  EXPECT_EQ(ReadAll(dir + "/out.txt"), secret);
  Outcome again = run({dir + "/ex/rotate", "shop", "files", "."}, asAdmin, dir);
  ASSERT_EQ(again.Status, 0) << again.Out;

  // The service, under its own identity that may only generate and decrypt, keeps serving
  // while the node that leads the cluster is killed.
  const std::string serviceKey = *kyrix::GenerateAPIKey();
  ASSERT_TRUE(admin.CreateIdentity("shop", *kyrix::IdentityOf(serviceKey)).ok());
  ASSERT_TRUE(admin
                  .CreatePolicy(
                      "shop", "service",
                      kyrix::Policy{{{"KEY:GENERATE", {"files"}}, {"KEY:DECRYPT", {"files"}}}, {}})
                  .ok());
  ASSERT_TRUE(admin.AssignPolicy("shop", "service", *kyrix::IdentityOf(serviceKey)).ok());
  Process service(
      {dir + "/ex/service", "shop", "files"},
      {{"QUEXA_KMS_SERVER", servers}, {"QUEXA_KMS_API_KEY", serviceKey}, {"KYRIX_CA_FILE", ca}},
      dir, "service");
  // The highest "served N" line so far.
  auto served = [&] {
    static const std::regex line(R"(served (\d+))");
    long n = 0;
    const std::string out = service.Out();
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
      n = std::max(n, std::stol((*it)[1]));
    }
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return served() >= 50; }, 60s)) << service.Both();
  cluster[0].Kill();
  const long atKill = served();
  ASSERT_TRUE(Eventually([&] { return served() >= atKill + 100; }, 60s)) << service.Both();
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0) << service.Both();
  EXPECT_NE(service.Out().find("stopped after"), std::string::npos) << service.Both();
  EXPECT_EQ(service.Err(), "");
}

}  // namespace
}  // namespace kyrix::testing
