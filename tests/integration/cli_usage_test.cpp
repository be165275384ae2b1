// Usage texts, client set-up errors and interruption of the tool's client commands.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "cli_testing.h"

namespace kyrix::testing {
namespace {

// The client subcommands checked for help output. Each is run with a placeholder argument before
// the flag, so the flag must take effect even when positional arguments come first.
const char* const kClientCommands[] = {
    "add",          "rm",          "ls",          "stat",         "edit",
    "keygen",       "decrypt",     "add-enclave", "add-key",      "add-policy",
    "add-identity", "rm-enclave",  "rm-key",      "rm-policy",    "rm-identity",
    "ls-enclave",   "ls-key",      "ls-policy",   "ls-identity",  "stat-enclave",
    "stat-key",     "stat-policy", "get-policy",  "get-identity", "set-policy",
};

// Help output goes only to stderr, with exit status 2. It names the full command and contains an
// Options section; stdout must stay empty.
TEST(CLIUsage, HelpOptionPrintsUsageWithStatus2) {
  for (const char* cmd : kClientCommands) {
    for (const char* opt : {"-h", "--help"}) {
      auto r = RunKyrix({cmd, "x", opt});
      EXPECT_EQ(r.Status, 2) << cmd;
      EXPECT_EQ(r.Stdout, "") << cmd;
      // The space after the command name keeps a short command from matching a longer one's usage:
      // "kyrix add " does not match the text for "kyrix add-enclave ".
      EXPECT_TRUE(r.Stderr.starts_with(std::string("Usage:\n    kyrix ") + cmd + " ")) << r.Stderr;
      EXPECT_NE(r.Stderr.find("\nOptions:\n"), std::string::npos) << cmd;
    }
  }
  // The identity command is checked only for its status, not for its usage text.
  auto identity = RunKyrix({"identity", "--help"});
  EXPECT_EQ(identity.Status, 2);
  // Prefixes reach the commands too.
  auto prefix = RunKyrix({"keyg", "-h"});
  EXPECT_EQ(prefix.Status, 2);
  // "keyg" resolves to keygen, so the usage names the full command rather than the prefix typed.
  EXPECT_TRUE(prefix.Stderr.starts_with("Usage:\n    kyrix keygen ")) << prefix.Stderr;
}

TEST(CLIUsage, ClientSetUpErrors) {
  // A freshly generated identity key. It serves as the valid key in the cases that must get past
  // key parsing to reach the server-address check.
  const std::string key = RunKyrix({"identity"}).Stdout;
  ASSERT_TRUE(key.starts_with("k2:"));
  // Every case runs with HOME pointing at this empty directory rather than the user's own.
  TempDir home;
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, {"ls-enclave"}, "no API key provided. Consider setting $QUEXA_KMS_API_KEY'"},
      {{{"QUEXA_KMS_API_KEY", ""}}, {"ls-enclave"}, "invalid API key: mtls: invalid private key"},
      {{{"QUEXA_KMS_API_KEY", "k1:abc"}},
       {"ls-enclave"},
       "invalid API key: mtls: ed25519 not supported by FIPS module"},
      {{{"QUEXA_KMS_API_KEY", "k1:abc"}},
       {"ls-enclave", "-a", "x2:nope"},
       "invalid API key: mtls: invalid private key"},
      {{{"QUEXA_KMS_API_KEY", key}, {"QUEXA_KMS_SERVER", ""}},
       {"ls-enclave"},
       "'QUEXA_KMS_SERVER' contains no URLs"},
      {{{"QUEXA_KMS_API_KEY", key}, {"QUEXA_KMS_SERVER", " , "}},
       {"stat"},
       "'QUEXA_KMS_SERVER' contains no URLs"},
      // rm has no -a: the environment's key is the only one.
      {{}, {"rm", "127.0.0.1:1"}, "no API key provided. Consider setting $QUEXA_KMS_API_KEY'"},
  };
  for (auto& c : cases) {
    c.env["HOME"] = home.Path();
    if (!c.env.contains("QUEXA_KMS_API_KEY")) {
      // RunKyrix inherits the environment; make sure the key is absent, not just empty.
      ::unsetenv("QUEXA_KMS_API_KEY");
    }
    auto r = RunKyrix(c.args, c.env);
    EXPECT_RUN_ERROR(r, c.message);
  }
}

// A TCP listener that accepts connections and never answers, so a client hangs in its TLS
// handshake until it gives up or is interrupted.
class SilentServer {
 public:
  // The address is zero-initialised, so sin_port is 0 and the kernel picks a free loopback port.
  // getsockname then reads that port back into port_.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 16);
    // getsockname needs len to start as the buffer size.
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Accepted connections stay open until here, so a connected client keeps waiting for a reply
  // rather than seeing the connection close.
  ~SilentServer() {
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  // Host and port without a scheme, the form placed into QUEXA_KMS_SERVER.
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits until a client connected.
  bool Accept() {
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    // A non-blocking accept returns -1 at once when no client is queued, so Eventually can poll
    // it. The first accepted socket is kept in conns_ and ends the wait.
    return Eventually([&] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return false;
      conns_.push_back(c);
      return true;
    });
  }

 private:
  // The listening socket.
  int fd_ = -1;
  uint16_t port_ = 0;
  // Accepted sockets, closed only by the destructor.
  std::vector<int> conns_;
};

// Runs the tool in the background, interrupts it once it has connected, and returns how it
// ended.
ProcessResult interrupted(const std::vector<std::string>& args) {
  SilentServer server;
  TempDir tmp;
  // The key is generated in the parent before forking, so the child only execs the tool.
  const std::string key = RunKyrix({"identity"}).Stdout;
  const std::string out = tmp.Path() + "/out", err = tmp.Path() + "/err";
  // The child redirects stdout and stderr into files and sets the server, key and HOME. These
  // settings exist only in its own environment, leaving the test process untouched.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    ::setenv("QUEXA_KMS_SERVER", server.Addr().c_str(), 1);
    ::setenv("QUEXA_KMS_API_KEY", key.c_str(), 1);
    ::setenv("HOME", tmp.Path().c_str(), 1);
    // execv takes non-const char*, so the arguments are copied and their writable buffers are
    // passed.
    std::vector<std::string> copy = args;
    std::vector<char*> argv{const_cast<char*>(KYRIX_BIN)};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(KYRIX_BIN, argv.data());
    ::_exit(127);
  }
  // Reading the captured output files after waitpid means both files are complete.
  ProcessResult r;
  // SIGINT is sent only after the tool has connected, so it is interrupted mid-request. If Accept
  // fails, the expectation fails but the signal is still sent.
  EXPECT_TRUE(server.Accept());
  ::kill(pid, SIGINT);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A normal exit gives its exit code; death by signal gives 128 plus the signal number. A tool
  // killed by SIGINT (2) would report 130, not the 2 expected when it handles the interrupt
  // itself.
  r.Status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  // A file that cannot be opened reads as an empty string.
  auto read = [](const std::string& path) {
    std::string s;
    FILE* f = std::fopen(path.c_str(), "r");
    char buf[4096];
    size_t n;
    while (f && (n = std::fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    if (f) std::fclose(f);
    return s;
  };
  r.Stdout = read(out);
  r.Stderr = read(err);
  return r;
}

TEST(CLIUsage, InterruptEndsQuietlyWithStatus2) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"rm-enclave", "a", "b"},
                                               {"keygen", "-e", "x", "k"},
                                               {"ls"},
                                               {"add-enclave", "a"}}) {
    auto r = interrupted(args);
    EXPECT_EQ(r.Status, 2) << args[0] << ": " << r.Stderr;
    EXPECT_EQ(r.Stderr, "") << args[0];
  }
  // Status and table commands report every error, the interruption included.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"stat-key", "-e", "x", "k"}, {"ls-enclave"}}) {
    auto r = interrupted(args);
    EXPECT_EQ(r.Status, 1) << args[0];
    EXPECT_TRUE(r.Stderr.starts_with("Error: ")) << r.Stderr;
  }
}

}  // namespace
}  // namespace kyrix::testing
