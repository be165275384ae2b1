// Shared set-up of the command-line tests: a one-node cluster whose certificate the tool trusts
// through its home directory, and runs of the tool against it.
#pragma once

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/node.h"
#include "support/status.h"

namespace kyrix::testing {

// What a run of the tool should end with.
#define EXPECT_RUN_OK(r) \
  EXPECT_EQ((r).Status, 0) << "stdout: " << (r).Stdout << "\nstderr: " << (r).Stderr
#define EXPECT_RUN_ERROR(r, text)                                  \
  do {                                                             \
    EXPECT_EQ((r).Status, 1) << "stdout: " << (r).Stdout;          \
    EXPECT_EQ((r).Stderr, std::string("Error: ") + (text) + "\n"); \
  } while (0)

// A home directory for the tool whose ".kyrix" holds the node's certificate pair, so the tool
// trusts the node the way it trusts a server started on the same machine.
inline std::string TrustingHome(const std::string& base, const Node& node) {
  namespace fs = std::filesystem;
  const fs::path home = fs::path(base) / "home";
  fs::create_directories(home / ".kyrix");
  const fs::path certDir = fs::path(node.CertFile()).parent_path();
  fs::copy_file(certDir / "public.crt", home / ".kyrix" / "public.crt",
                fs::copy_options::overwrite_existing);
  fs::copy_file(certDir / "private.key", home / ".kyrix" / "private.key",
                fs::copy_options::overwrite_existing);
  return home.string();
}

// A fixture with one running node; Run executes the tool as the cluster's administrator.
class CLITest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = std::make_unique<Node>(secrets_, tmp_.Path());
    ASSERT_OK(node_->Start());
    env_ = {{"QUEXA_KMS_SERVER", node_->Addr()},
            {"QUEXA_KMS_API_KEY", secrets_.ClusterKey},
            {"HOME", TrustingHome(tmp_.Path(), *node_)},
            {"TZ", "UTC"}};
  }

  ProcessResult Run(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& extra = {}) {
    auto env = env_;
    for (const auto& [k, v] : extra) env[k] = v;
    return RunKyrix(args, env);
  }

  // Writes text to a file in the test's directory and returns its path.
  std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = tmp_.Path() + "/" + name;
    FILE* f = std::fopen(path.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return path;
  }

  TempDir tmp_;
  ClusterSecrets secrets_ = ClusterSecrets::Generate();
  std::unique_ptr<Node> node_;
  std::map<std::string, std::string> env_;
};

// Runs the tool with standard output and standard error on one terminal (so styles are on) and
// returns what it wrote there, with the terminal's "\r\n" line ends turned back into "\n".
inline ProcessResult RunInTerminal(const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env = {}) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::unsetenv("NO_COLOR");
    ::unsetenv("CLICOLOR");
    ::unsetenv("CLICOLOR_FORCE");
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<std::string> copy = args;
    std::vector<char*> argv{const_cast<char*>(KYRIX_BIN)};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(KYRIX_BIN, argv.data());
    ::_exit(127);
  }
  ProcessResult r;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof(buf));
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once the tool has ended and closed the terminal
  }
  ::close(master);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.Status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n') continue;
    r.Stdout += out[i];
  }
  return r;
}

// Splits text into lines (without their line ends).
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace kyrix::testing
