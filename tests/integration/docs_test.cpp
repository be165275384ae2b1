// The command examples of README.md and docs/ run against a real development server, so the
// documentation cannot drift from the program.
//
// A fenced block preceded by the line "<!-- doc-test: NAME -->" is a tested block. The tested
// blocks of one page run in order, in one bash script with -e and -o pipefail, in a fresh
// directory that looks like a clone after `make build`: build/kyrix, docs/ and scripts/ are
// there. Before them, the development server of `make run` (scripts/run-dev) is started in that
// directory on a free port; pages other than the README begin with its settings loaded
// (source .kyrix-dev/env), as their introduction asks the reader to.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/node.h"
#include "support/shell.h"

namespace kyrix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tested blocks of a Markdown page, in order.
std::vector<std::string> testedBlocks(const std::string& page) {
  std::vector<std::string> blocks;
  std::istringstream in(page);
  std::string line;
  bool marked = false, inBlock = false, tested = false;
  std::string block;
  while (std::getline(in, line)) {
    if (inBlock) {
      if (line.starts_with("```")) {
        inBlock = false;
        if (tested) blocks.push_back(block);
        block.clear();
      } else {
        block += line + "\n";
      }
      continue;
    }
    if (line.starts_with("```")) {
      inBlock = true;
      tested = marked;
      marked = false;
      continue;
    }
    static const std::regex marker(R"(^<!-- doc-test: [a-z0-9-]+ -->\s*$)");
    if (std::regex_match(line, marker)) {
      marked = true;
    } else if (!line.empty()) {
      marked = false;  // the marker belongs to the block right below it
    }
  }
  return blocks;
}

std::vector<std::string> pages() {
  std::vector<std::string> out = {"README.md"};
  std::vector<std::string> docs;
  for (const auto& e : fs::directory_iterator(fs::path(KYRIX_SOURCE_DIR) / "docs")) {
    if (e.path().extension() == ".md") docs.push_back("docs/" + e.path().filename().string());
  }
  std::sort(docs.begin(), docs.end());
  out.insert(out.end(), docs.begin(), docs.end());
  return out;
}

// Whether a loopback TCP port can be bound now.
bool portFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A port for the development server whose next two ports are free as well: the cluster page
// starts two more nodes there.
int serverPort() {
  for (int i = 0; i < 50; ++i) {
    const int p = FreePort();
    if (p < 65000 && portFree(p + 1) && portFree(p + 2)) return p;
  }
  return FreePort();
}

struct BashRun {
  int Status = -1;
  std::string Output;
};

// Runs bash with script in dir, standard output and error together.
BashRun bash(const std::string& dir, const std::string& script,
             const std::map<std::string, std::string>& env) {
  const std::string scriptFile = dir + "/.doc-test.sh", outFile = dir + "/.doc-test.out";
  std::ofstream(scriptFile) << script;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);  // its own group, so the nodes a page starts in the background end with it
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    FILE* out = std::freopen(outFile.c_str(), "w", stdout);
    if (out == nullptr || ::dup2(::fileno(stdout), 2) < 0) ::_exit(126);
    ::execl("/bin/bash", "bash", "-e", "-o", "pipefail", scriptFile.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ::kill(-pid, SIGKILL);
  BashRun r;
  r.Status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.Output = ReadAll(outFile);
  return r;
}

class DocsTest : public ::testing::TestWithParam<std::string> {};

TEST(Docs, MarkersAreFound) {
  // A page whose markers no longer match would silently test nothing.
  EXPECT_GE(testedBlocks(ReadAll(fs::path(KYRIX_SOURCE_DIR) / "README.md")).size(), 3u);
  EXPECT_EQ(testedBlocks("<!-- doc-test: a -->\n```sh\necho 1\n```\n\n```sh\necho 2\n```\n"
                         "<!-- doc-test: b -->\ntext\n```sh\necho 3\n```\n"),
            std::vector<std::string>{"echo 1\n"});
}

TEST_P(DocsTest, CommandsRun) {
  const std::string page = GetParam();
  const auto blocks = testedBlocks(ReadAll(fs::path(KYRIX_SOURCE_DIR) / page));
  if (blocks.empty()) GTEST_SKIP() << page << " has no tested blocks";

  TempDir tmp;
  const fs::path work = fs::path(tmp.Path()) / "clone";
  fs::create_directories(work / "build");
  fs::create_directories(fs::path(tmp.Path()) / "home");
  fs::create_symlink(KYRIX_BIN, work / "build" / "kyrix");
  fs::create_directory_symlink(fs::path(KYRIX_SOURCE_DIR) / "docs", work / "docs");
  fs::create_directory_symlink(fs::path(KYRIX_SOURCE_DIR) / "scripts", work / "scripts");

  const std::string addr = "127.0.0.1:" + std::to_string(serverPort());
  std::map<std::string, std::string> env = {
      {"HOME", tmp.Path() + "/home"}, {"KYRIX_DEV_ADDR", addr}, {"TZ", "UTC"}, {"NO_COLOR", "1"}};

  // The server of `make run`, in the background of its own process.
  pid_t server = ::fork();
  if (server == 0) {
    if (::chdir(work.c_str()) != 0) ::_exit(126);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    const std::string log = tmp.Path() + "/server.log";
    if (std::freopen(log.c_str(), "w", stdout) == nullptr) ::_exit(126);
    ::dup2(::fileno(stdout), 2);
    ::execl("/bin/bash", "bash", "scripts/run-dev", "build/kyrix", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  } stop{server};

  auto client = NewClient(nullptr, 2s);
  ASSERT_TRUE(Eventually([&] {
    auto r = Do(*client, "GET", "https://" + addr + "/v1/health/live");
    return r && r->Status == 200;
  })) << ReadAll(tmp.Path() + "/server.log");

  std::string script;
  if (page != "README.md") script += "source .kyrix-dev/env\n";
  for (const auto& b : blocks) script += b;
  BashRun r = bash(work.string(), script, env);
  EXPECT_EQ(r.Status, 0) << page << ":\n"
                         << r.Output << "\n--- script:\n"
                         << script << "\n--- server:\n"
                         << ReadAll(tmp.Path() + "/server.log");
}

INSTANTIATE_TEST_SUITE_P(Pages, DocsTest, ::testing::ValuesIn(pages()),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                           std::string n = p.param;
                           for (auto& c : n) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

}  // namespace
}  // namespace kyrix::testing
