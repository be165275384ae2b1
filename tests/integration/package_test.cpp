// The Debian package, as `make package` builds it: its contents and modes, the binary in it,
// the bash completion and manual pages generated from the tool, the service unit as systemd
// reads it, and lintian's verdict (when systemd-analyze and lintian are installed).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ranges>
#include <regex>
#include <string>

#include "support/node.h"
#include "support/shell.h"

namespace kyrix::testing {
namespace {

namespace fs = std::filesystem;

bool have(const std::string& tool) { return sh("command -v " + tool).Status == 0; }

// The fixture shares one set of packages across the suite through static members, so tests must
// only read them; each test queries the .deb files with dpkg-deb or works inside the extracted
// tree under root().
class Package : public ::testing::Test {
 protected:
  // One package for all tests of the suite: building it takes a while.
  static void SetUpTestSuite() {
    // The directory is allocated here and deleted in TearDownTestSuite, so it and everything built
    // into it outlive each single test and are removed once at the end of the suite.
    dir_ = new TempDir;
    // CPackConfig.cmake is taken from the directory that holds the built binary, which is the
    // build tree cpack needs.
    const fs::path build = fs::path(KYRIX_BIN).parent_path();
    // The command's status is not asserted here: a failed build shows up as a missing package, and
    // its output is kept in buildLog_ for that failure message.
    Shell r = sh("cd " + dir_->Path() + " && cpack -G DEB --config " +
                 (build / "CPackConfig.cmake").string() + " -B " + dir_->Path() + "/out");
    // Packages are told apart by file-name prefix only; starts_with keeps "kyrix_" from matching
    // "libkyrix0_", and any file without the .deb extension is skipped.
    for (const auto& e : fs::directory_iterator(dir_->Path() + "/out")) {
      const std::string name = e.path().filename().string();
      if (e.path().extension() != ".deb") continue;
      if (name.starts_with("kyrix_")) deb_ = e.path().string();
      if (name.starts_with("libkyrix0_")) lib_ = e.path().string();
      if (name.starts_with("libkyrix-dev_")) dev_ = e.path().string();
    }
    buildLog_ = r.Output;
    // The server package is unpacked so tests can run its binary and read its files; with no
    // package nothing is extracted and every SetUp fails instead.
    if (!deb_.empty()) sh("dpkg-deb -x " + deb_ + " " + dir_->Path() + "/root");
  }
  static void TearDownTestSuite() { delete dir_; }

  // Only the server package is required for every test; the library and development packages are
  // asserted just in the test that uses them.
  void SetUp() override { ASSERT_FALSE(deb_.empty()) << buildLog_; }

  static std::string root() { return dir_->Path() + "/root"; }

  static TempDir* dir_;
  static std::string deb_, lib_, dev_, buildLog_;
};
TempDir* Package::dir_ = nullptr;
std::string Package::deb_, Package::lib_, Package::dev_, Package::buildLog_;

TEST_F(Package, HoldsTheServiceAndItsFiles) {
  // Each line of a dpkg-deb -c listing gives mode, owner/group, size, date and a path starting
  // with "./", so the patterns below use ".*" to skip size and date.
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
    // regex_search lets each pattern match anywhere in the listing, so the order of entries does
    // not matter but mode and owner must match exactly, e.g. config.yml at 0640 and kyrix.env at
    // 0600.
    EXPECT_TRUE(std::regex_search(list.Output, std::regex(want))) << want << "\n" << list.Output;
  }
  // Exact equality means these two files, in this order, are the only ones dpkg treats as
  // configuration files.
  Shell conffiles = sh("dpkg-deb -I " + deb_ + " conffiles");
  EXPECT_EQ(conffiles.Output, "/etc/kyrix/config.yml\n/etc/kyrix/kyrix.env\n");

  // The packaged binary runs.
  Shell version = sh(root() + "/usr/bin/kyrix --version");
  EXPECT_EQ(version.Status, 0) << version.Output;
  // The binary is run from the extracted tree, not from the build directory, so this checks the
  // copy that was packaged.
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
    // The typed line is word-split into COMP_WORDS, and a line ending in a space gets an empty
    // last word to complete; COMP_CWORD points at the last word. For "kyrix ls-" that is
    // COMP_WORDS=(kyrix ls-) and COMP_CWORD=1, then _kyrix fills COMPREPLY.
    const std::string script = "source " + completion + "; COMP_WORDS=(" + c.line + "); [[ \"" +
                               c.line +
                               "\" == *' ' ]] && COMP_WORDS+=(''); "
                               "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _kyrix; "
                               "printf '%s\\n' \"${COMPREPLY[@]}\" | sort | paste -sd' '";
    // The script runs inside single quotes, so each quote in it is rewritten as '\'' (close,
    // escaped quote, reopen) to survive the outer shell.
    Shell r = sh("bash -c '" + std::regex_replace(script, std::regex("'"), "'\\''") + "'");
    // An empty COMPREPLY still makes printf emit one newline, so the ambiguous case expects
    // exactly "\n".
    EXPECT_EQ(r.Output, std::string(c.want) + "\n") << c.line;
  }
}

TEST_F(Package, ManualPagesRender) {
  for (const char* page : {"man1/kyrix.1.gz", "man1/kyrix-server.1.gz", "man1/kyrix-keygen.1.gz",
                           "man7/kyrix-enclaves.7.gz"}) {
    const std::string file = root() + "/usr/share/man/" + page;
    ASSERT_TRUE(fs::exists(file)) << page;
    // Without groff the test only checks that each page exists.
    if (!have("groff")) continue;
    // -z discards the formatted page and -ww enables all warnings, so the empty Output expected
    // below holds only if groff printed nothing.
    Shell r = sh("zcat " + file + " | groff -man -Tutf8 -ww -z");
    EXPECT_EQ(r.Status, 0) << page << r.Output;
    EXPECT_EQ(r.Output, "") << page;
  }
  // The raw roff source is searched because hyphens appear there escaped as "\-".
  Shell r = sh("zcat " + root() + "/usr/share/man/man1/kyrix-server.1.gz");
  EXPECT_NE(r.Output.find(".SH NAME\nkyrix\\-server \\- start a KMS server\n"), std::string::npos)
      << r.Output;
}

TEST_F(Package, UnitVerifies) {
  if (!have("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  // The unit as installed, but pointing at the extracted binary: verify checks that the
  // command exists. The manual page is checked above, not through man(1).
  const std::string unit = dir_->Path() + "/unit/kyrix.service";
  // The copy goes next to the extracted tree because verify checks that the ExecStart command
  // exists, and /usr/bin/kyrix may not be installed on the test machine.
  fs::create_directories(dir_->Path() + "/unit");
  std::ifstream in(root() + "/usr/lib/systemd/system/kyrix.service");
  std::string text(std::istreambuf_iterator<char>(in), {});
  text = std::regex_replace(text, std::regex("ExecStart=/usr/bin/kyrix"),
                            "ExecStart=" + root() + "/usr/bin/kyrix");
  // The temporary stream is flushed and closed at the end of this statement, before
  // systemd-analyze reads the file.
  std::ofstream(unit) << text;
  // --man=no stops verify from looking up the unit's manual pages with man(1).
  Shell r = sh("systemd-analyze verify --man=no " + unit);
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_EQ(r.Output, "");
  for (const char* setting :
       {"User=kyrix\n", "StateDirectory=kyrix\n", "ProtectSystem=strict\n", "NoNewPrivileges=yes\n",
        "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n", "Restart=on-failure\n"}) {
    // Each setting is searched with its trailing newline, so a longer value on the same line does
    // not count as a match.
    EXPECT_NE(text.find(setting), std::string::npos) << setting;
  }
}

// The client library beside the server: libkyrix0 with the shared library and its soname,
// libkyrix-dev with headers, CMake package and pkg-config file, depending on exactly it.
TEST_F(Package, LibraryAndDevelopmentPackages) {
  // The library and development packages are required only here, and a missing one reports the
  // build log.
  ASSERT_FALSE(lib_.empty()) << buildLog_;
  ASSERT_FALSE(dev_.empty()) << buildLog_;
  Shell lib = sh("dpkg-deb -c " + lib_);
  for (
      const char* want : {
          R"(-rw-r--r-- root/root .* \./usr/lib/(x86_64-linux-gnu/)?libkyrix\.so\.0\.\d+\.\d+)",
          R"(lrwxrwxrwx root/root .* \./usr/lib/(x86_64-linux-gnu/)?libkyrix\.so\.0 -> libkyrix\.so\.0\.)",
          R"(-rw-r--r-- root/root .* \./usr/share/doc/libkyrix0/copyright)",
      }) {
    EXPECT_TRUE(std::regex_search(lib.Output, std::regex(want))) << want << "\n" << lib.Output;
  }
  // Headers belong only in the development package.
  EXPECT_EQ(lib.Output.find("/include/"), std::string::npos) << lib.Output;
  // With ECMAScript syntax ^ anchors at the start of the whole output, so the first line of the
  // shlibs file must name library, soname version and a versioned dependency.
  EXPECT_TRUE(std::regex_search(sh("dpkg-deb -I " + lib_ + " shlibs").Output,
                                std::regex(R"(^libkyrix 0 libkyrix0 \(>= )")));
  // The trigger runs ldconfig after installation without making dpkg wait for it.
  EXPECT_NE(sh("dpkg-deb -I " + lib_ + " triggers").Output.find("activate-noawait ldconfig\n"),
            std::string::npos);

  Shell dev = sh("dpkg-deb -c " + dev_);
  for (const char* want : {
           R"(\./usr/include/kyrix/kyrix\.h)",
           R"(\./usr/include/kyrix/version\.h)",
           R"(\./usr/lib/(x86_64-linux-gnu/)?libkyrix\.so -> libkyrix\.so\.0)",
           R"(\./usr/lib/(x86_64-linux-gnu/)?cmake/kyrix/kyrixConfig\.cmake)",
           R"(\./usr/lib/(x86_64-linux-gnu/)?pkgconfig/kyrix\.pc)",
           R"(\./usr/share/doc/libkyrix-dev/client\.md)",
           R"(\./usr/share/doc/libkyrix-dev/examples/envelope\.cpp)",
       }) {
    EXPECT_TRUE(std::regex_search(dev.Output, std::regex(want))) << want << "\n" << dev.Output;
  }
  std::string version = sh("dpkg-deb -f " + lib_ + " Version").Output;
  // dpkg-deb -f prints the field followed by a newline, which is cut off before composing the
  // expected exact-version dependency.
  EXPECT_EQ(sh("dpkg-deb -f " + dev_ + " Depends").Output,
            "libkyrix0 (= " + version.substr(0, version.find('\n')) + ")\n");

  // The shared library from the package: its soname, and nothing exported but the public API.
  sh("dpkg-deb -x " + lib_ + " " + dir_->Path() + "/lib");
  // find picks the real file rather than its symlinks; readelf shows the SONAME entry, nm lists
  // defined dynamic symbols demangled, and grep drops lines ending in " KYRIX_0".
  Shell so = sh("f=$(find " + dir_->Path() +
                "/lib -name 'libkyrix.so.0.*'); "
                "readelf -d $f | grep SONAME; nm -D --defined-only -C $f | grep -v ' KYRIX_0$'");
  // readelf prints the soname in square brackets, e.g. "Library soname: [libkyrix.so.0]".
  EXPECT_NE(so.Output.find("[libkyrix.so.0]"), std::string::npos) << so.Output;
  for (const std::string_view line :
       std::views::split(so.Output, '\n') |
           std::views::transform([](auto r) { return std::string_view(r.begin(), r.end()); })) {
    // The empty piece after the final newline and the readelf line are skipped; every other line
    // is an exported symbol that must lie in kyrix:: but outside kyrix::client::.
    if (line.empty() || line.find("SONAME") != std::string_view::npos) continue;
    EXPECT_NE(line.find(" kyrix::"), std::string_view::npos) << line;
    EXPECT_EQ(line.find("kyrix::client::"), std::string_view::npos) << line;
  }
}

TEST_F(Package, LintianFindsNothing) {
  if (!have("lintian")) GTEST_SKIP() << "lintian is not installed";
  // lintian exits non-zero on any error or warning tag across the three packages; the overrides
  // file shipped in the server package is part of what it reads.
  Shell r = sh("lintian --fail-on error,warning " + deb_ + " " + lib_ + " " + dev_);
  EXPECT_EQ(r.Status, 0) << r.Output;
}

}  // namespace
}  // namespace kyrix::testing
