// What an operator meets first: output that cannot be written, the server's usage and first
// start, configuration mistakes, host addresses as people write them, and the metrics page
// for classic scrapers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "integration/cli_testing.h"
#include "support/status.h"

namespace kyrix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the tool with standard output on `out` (a path such as /dev/full) and returns its status
// and standard error.
ProcessResult runWithStdout(const std::vector<std::string>& args, const std::string& out,
                            const std::map<std::string, std::string>& env = {}) {
  TempDir tmp;
  const std::string errFile = tmp.Path() + "/err";
  pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
    std::vector<std::string> copy = args;
    std::vector<char*> argv{const_cast<char*>(KYRIX_BIN)};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(KYRIX_BIN, argv.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ProcessResult r;
  r.Status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  std::ifstream in(errFile);
  r.Stderr.assign(std::istreambuf_iterator<char>(in), {});
  return r;
}

TEST(FirstRun, TextOutputThatCannotBeWrittenFails) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const std::vector<std::vector<std::string>> commands = {
      {"identity"},                 // a new API key: an empty key file must not look like success
      {"--soft-hsm"},               // the HSM key
      {"--version"},                // plain text
      {"help", "server"},           // a manual page
      {"env", "QUEXA_KMS_SERVER"},  // NAME='VALUE' lines
      {"identity", "k2:jiX4wxALXuivIc2DL2O5ADCOJoDPKxYPuVlxSCpCvB4"},  // an identity
  };
  for (const auto& args : commands) {
    auto r = runWithStdout(args, "/dev/full");
    EXPECT_EQ(r.Status, 1) << args[0];
    EXPECT_EQ(r.Stderr, "Error: failed to write output: No space left on device\n") << args[0];
  }
  // The same commands into a file succeed.
  TempDir tmp;
  auto r = runWithStdout({"identity"}, tmp.Path() + "/admin.key");
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_GT(fs::file_size(tmp.Path() + "/admin.key"), 3u);
}

TEST(FirstRun, ServerKeepsServingWhenItsBannerCannotBeWritten) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  TempDir tmp;
  const ClusterSecrets secrets = ClusterSecrets::Generate();
  Node node(secrets, tmp.Path());  // for its configuration and certificate
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("QUEXA_KMS_HSM_KEY", secrets.HSMKey.c_str(), 1);
    int full = ::open("/dev/full", O_WRONLY);
    if (full < 0 || ::dup2(full, 1) < 0) ::_exit(126);
    ::execl(KYRIX_BIN, KYRIX_BIN, "server", "--config", node.ConfigFile().c_str(), "--address",
            node.Addr().c_str(), "--host", node.Addr().c_str(), node.DataDir().c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto client = NewClient(nullptr, 2s);
  EXPECT_TRUE(Eventually([&] {
    auto r = Do(*client, "GET", "https://" + node.Addr() + "/v1/health/live");
    return r && r->Status == 200;
  }));
  // Well after the banner was due: still serving.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);
  auto r = Do(*client, "GET", "https://" + node.Addr() + "/v1/health/live");
  EXPECT_TRUE(r && r->Status == 200);
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

TEST(FirstRun, ServerUsageShowsAStartThatWorks) {
  auto r = RunKyrix({"server", "--help"});
  EXPECT_EQ(r.Status, 2);
  // The example names a configuration file (the cluster key of the software HSM is in it).
  EXPECT_NE(r.Stderr.find("$ kyrix server --config ./config.yml ./kms\n"), std::string::npos)
      << r.Stderr;
  EXPECT_EQ(r.Stderr.find("$ kyrix server ./kms\n"), std::string::npos) << r.Stderr;
}

TEST(FirstRun, StartWithoutConfigurationSaysWhatToAdd) {
  TempDir tmp;
  const ClusterSecrets secrets = ClusterSecrets::Generate();
  // No --host: with one, the server would refuse to generate a certificate before it gets
  // this far.
  const std::string address = "127.0.0.1:" + std::to_string(FreePort());
  auto r = RunKyrix({"server", "--address", address, tmp.Path() + "/data"},
                    {{"HOME", tmp.Path()}, {"QUEXA_KMS_HSM_KEY", secrets.HSMKey}});
  EXPECT_EQ(r.Status, 1) << r.Stdout << r.Stderr;
  EXPECT_NE(r.Stderr.find("kms: Ed25519 API keys not supported by FIPS module\n"),
            std::string::npos)
      << r.Stderr;
  EXPECT_NE(r.Stderr.find("Hint: the software HSM cannot derive the cluster key. Create one with "
                          "'kyrix identity',\nname it in a configuration file under 'tls: key:'"),
            std::string::npos)
      << r.Stderr;
  EXPECT_NE(r.Stdout.find("=> Stopping server... Goodbye.\n"), std::string::npos) << r.Stdout;
}

TEST(FirstRun, ConfigurationMistakesAreNamed) {
  TempDir tmp;
  const ClusterSecrets secrets = ClusterSecrets::Generate();

  // A typo is a warning that names it; the server runs.
  Node node(secrets, tmp.Path());
  { std::ofstream(node.ConfigFile(), std::ios::app) << "hearbeat: 1s\nadmin:\n  identiy: x\n"; }
  ASSERT_OK(node.Start());
  EXPECT_NE(node.Stderr().find("WARN  configuration file '" + node.ConfigFile() +
                               "': unknown keys ignored: hearbeat, admin.identiy\n"),
            std::string::npos)
      << node.Stderr();
  node.Stop();

  // A heartbeat below the minimum refuses the start.
  const std::string cfg = tmp.Path() + "/fast.yml";
  std::ofstream(cfg) << "version: v1\nheartbeat: 2ms\n";
  auto r = RunKyrix({"server", "--config", cfg, tmp.Path() + "/data"},
                    {{"QUEXA_KMS_HSM_KEY", secrets.HSMKey}});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Stderr,
            "Error: failed to read configuration file: heartbeat '2ms' is below the minimum of "
            "10ms\n");
}

class OperatorCLI : public CLITest {};

TEST_F(OperatorCLI, HostsWithATrailingSlashWork) {
  for (const std::string& server : {"https://" + node_->Addr() + "/", node_->Addr() + "//"}) {
    auto r = Run({"add-enclave", "slash"}, {{"QUEXA_KMS_SERVER", server}});
    EXPECT_RUN_OK(r);
    r = Run({"ls-enclave"}, {{"QUEXA_KMS_SERVER", server}});
    EXPECT_RUN_OK(r);
    EXPECT_NE(r.Stdout.find("slash"), std::string::npos) << r.Stdout;
    r = Run({"rm-enclave", "slash"}, {{"QUEXA_KMS_SERVER", server}});
    EXPECT_RUN_OK(r);
  }
  // A database transfer and a host given on the command line join the same way.
  const std::string file = tmp_.Path() + "/backup.db";
  auto r = Run({"backup", "--compress", "off", file},
               {{"QUEXA_KMS_SERVER", "https://" + node_->Addr() + "/"}});
  EXPECT_RUN_OK(r);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"pprof", "--cpu=false", node_->Addr() + "/"},
        {"pprof", "--stat", node_->Addr() + "/"},
        {"pprof", "-o", "_", "https://" + node_->Addr() + "/"}}) {
    r = Run(args);
    EXPECT_RUN_OK(r);
  }
}

TEST_F(OperatorCLI, ClientCommandOutputThatCannotBeWrittenFails) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  ASSERT_EQ(Run({"add-enclave", "full"}).Status, 0);
  auto env = env_;
  auto r = runWithStdout({"ls-enclave"}, "/dev/full", env);
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Stderr, "Error: failed to write output: No space left on device\n");
}

TEST_F(OperatorCLI, MetricsForClassicScrapers) {
  auto admin = NewClient(secrets_.Admin);
  const std::string url = "https://" + node_->Addr() + "/v1/health/metrics";
  auto open = Do(*admin, "GET", url);
  ASSERT_TRUE(open) << open.error();
  EXPECT_EQ(open->Header.Get("Content-Type"),
            "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_TRUE(open->Body.ends_with("# EOF\n"));
  EXPECT_NE(open->Body.find("# TYPE cluster info\n"), std::string::npos);

  auto classic = Do(*admin, "GET", url, {}, {{"Accept", "text/plain; version=0.0.4"}});
  ASSERT_TRUE(classic) << classic.error();
  EXPECT_EQ(classic->Header.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(classic->Body.find("# EOF"), std::string::npos);
  EXPECT_EQ(classic->Body.find("# UNIT"), std::string::npos);
  EXPECT_NE(classic->Body.find("# TYPE cluster_info gauge\ncluster_info{cluster_id=\""),
            std::string::npos)
      << classic->Body;

  // Prometheus's own checker accepts the classic page (and refuses the OpenMetrics one, whose
  // info type it does not know).
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed";
  }
  const std::string page = tmp_.Path() + "/classic.txt", om = tmp_.Path() + "/om.txt";
  std::ofstream(page) << classic->Body;
  std::ofstream(om) << open->Body;
  EXPECT_EQ(std::system(("promtool check metrics < " + page + " >/dev/null 2>&1").c_str()), 0)
      << classic->Body;
  EXPECT_NE(std::system(("promtool check metrics < " + om + " >/dev/null 2>&1").c_str()), 0);
}

}  // namespace
}  // namespace kyrix::testing
