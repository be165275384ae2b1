// The Debian package, as `make package` builds it: its contents and modes, the binary in it,
// the bash completion and manual pages generated from the tool, the service unit as systemd
// reads it, and lintian's verdict (when systemd-analyze and lintian are installed).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "support/node.h"

namespace kyrix::testing {
namespace {

namespace fs = std::filesystem;

struct Shell {
  int Status = -1;
  std::string Output;  // standard output and error
};

Shell sh(const std::string& command) {
  Shell r;
  FILE* p = ::popen(("( " + command + " ) 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.Output.append(buf, n);
  const int st = ::pclose(p);
  r.Status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool have(const std::string& tool) { return sh("command -v " + tool).Status == 0; }

class Package : public ::testing::Test {
 protected:
  // One package for all tests of the suite: building it takes a while.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const fs::path build = fs::path(KYRIX_BIN).parent_path();
    Shell r = sh("cd " + dir_->Path() + " && cpack -G DEB --config " +
                 (build / "CPackConfig.cmake").string() + " -B " + dir_->Path() + "/out");
    for (const auto& e : fs::directory_iterator(dir_->Path() + "/out")) {
      if (e.path().extension() == ".deb") deb_ = e.path().string();
    }
    buildLog_ = r.Output;
    if (!deb_.empty()) sh("dpkg-deb -x " + deb_ + " " + dir_->Path() + "/root");
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override { ASSERT_FALSE(deb_.empty()) << buildLog_; }

  static std::string root() { return dir_->Path() + "/root"; }

  static TempDir* dir_;
  static std::string deb_, buildLog_;
};
TempDir* Package::dir_ = nullptr;
std::string Package::deb_, Package::buildLog_;

TEST_F(Package, HoldsTheServiceAndItsFiles) {
  Shell list = sh("dpkg-deb -c " + deb_);
  ASSERT_EQ(list.Status, 0) << list.Output;
  // mode, owner and path of each file that matters
  for (const char* want : {
           R"(-rwxr-xr-x root/root .* \./usr/bin/kyrix)",
           R"(-rw-r--r-- root/root .* \./usr/lib/systemd/system/kyrix\.service)",
           R"(-rw-r--r-- root/root .* \./usr/lib/sysusers\.d/kyrix\.conf)",
           R"(-rw-r----- root/root .* \./etc/kyrix/config\.yml)",
           R"(-rw------- root/root .* \./etc/kyrix/kyrix\.env)",
           R"(-rw-r--r-- root/root .* \./usr/share/bash-completion/completions/kyrix)",
           R"(-rw-r--r-- root/root .* \./usr/share/man/man1/kyrix\.1\.gz)",
           R"(-rw-r--r-- root/root .* \./usr/share/man/man1/kyrix-server\.1\.gz)",
           R"(-rw-r--r-- root/root .* \./usr/share/man/man7/kyrix-iam\.7\.gz)",
           R"(-rw-r--r-- root/root .* \./usr/share/doc/kyrix/copyright)",
           R"(-rw-r--r-- root/root .* \./usr/share/doc/kyrix/docs/configuration\.md)",
           R"(-rw-r--r-- root/root .* \./usr/share/lintian/overrides/kyrix)",
       }) {
    EXPECT_TRUE(std::regex_search(list.Output, std::regex(want))) << want << "\n" << list.Output;
  }
  Shell conffiles = sh("dpkg-deb -I " + deb_ + " conffiles");
  EXPECT_EQ(conffiles.Output, "/etc/kyrix/config.yml\n/etc/kyrix/kyrix.env\n");

  // The packaged binary runs.
  Shell version = sh(root() + "/usr/bin/kyrix --version");
  EXPECT_EQ(version.Status, 0) << version.Output;
  EXPECT_TRUE(version.Output.starts_with("Version")) << version.Output;
}

TEST_F(Package, CompletionCompletesCommandsOptionsAndTopics) {
  const std::string completion = root() + "/usr/share/bash-completion/completions/kyrix";
  const struct {
    const char* line;  // the words typed so far; the last one is completed
    const char* want;  // the completions, space-separated and sorted
  } cases[] = {
      {"kyrix ser", "server"},
      {"kyrix add-k", "add-key"},
      {"kyrix ls-", "ls-enclave ls-identity ls-key ls-policy"},
      {"kyrix --so", "--soft-hsm"},
      {"kyrix add-key --", "--api-key --enclave --help --import --insecure --type --version"},
      {"kyrix add-ke --e", "--enclave"},  // a prefix names the command
      {"kyrix server --c", "--config"},
      {"kyrix logs --s", "--short --since"},
      {"kyrix help enc", "enclaves"},
      {"kyrix add -", "--api-key --help --insecure -a -h -k"},
      {"kyrix a -", ""},  // ambiguous: no options
  };
  for (const auto& c : cases) {
    const std::string script = "source " + completion + "; COMP_WORDS=(" + c.line + "); [[ \"" +
                               c.line +
                               "\" == *' ' ]] && COMP_WORDS+=(''); "
                               "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _kyrix; "
                               "printf '%s\\n' \"${COMPREPLY[@]}\" | sort | paste -sd' '";
    Shell r = sh("bash -c '" + std::regex_replace(script, std::regex("'"), "'\\''") + "'");
    EXPECT_EQ(r.Output, std::string(c.want) + "\n") << c.line;
  }
}

TEST_F(Package, ManualPagesRender) {
  for (const char* page : {"man1/kyrix.1.gz", "man1/kyrix-server.1.gz", "man1/kyrix-keygen.1.gz",
                           "man7/kyrix-enclaves.7.gz"}) {
    const std::string file = root() + "/usr/share/man/" + page;
    ASSERT_TRUE(fs::exists(file)) << page;
    if (!have("groff")) continue;
    Shell r = sh("zcat " + file + " | groff -man -Tutf8 -ww -z");
    EXPECT_EQ(r.Status, 0) << page << r.Output;
    EXPECT_EQ(r.Output, "") << page;
  }
  Shell r = sh("zcat " + root() + "/usr/share/man/man1/kyrix-server.1.gz");
  EXPECT_NE(r.Output.find(".SH NAME\nkyrix\\-server \\- start a KMS server\n"), std::string::npos)
      << r.Output;
}

TEST_F(Package, UnitVerifies) {
  if (!have("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  // The unit as installed, but pointing at the extracted binary: verify checks that the
  // command exists. The manual page is checked above, not through man(1).
  const std::string unit = dir_->Path() + "/unit/kyrix.service";
  fs::create_directories(dir_->Path() + "/unit");
  std::ifstream in(root() + "/usr/lib/systemd/system/kyrix.service");
  std::string text(std::istreambuf_iterator<char>(in), {});
  text = std::regex_replace(text, std::regex("ExecStart=/usr/bin/kyrix"),
                            "ExecStart=" + root() + "/usr/bin/kyrix");
  std::ofstream(unit) << text;
  Shell r = sh("systemd-analyze verify --man=no " + unit);
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_EQ(r.Output, "");
  for (const char* setting :
       {"User=kyrix\n", "StateDirectory=kyrix\n", "ProtectSystem=strict\n", "NoNewPrivileges=yes\n",
        "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n", "Restart=on-failure\n"}) {
    EXPECT_NE(text.find(setting), std::string::npos) << setting;
  }
}

TEST_F(Package, LintianFindsNothing) {
  if (!have("lintian")) GTEST_SKIP() << "lintian is not installed";
  Shell r = sh("lintian --fail-on error,warning " + deb_);
  EXPECT_EQ(r.Status, 0) << r.Output;
}

}  // namespace
}  // namespace kyrix::testing
