/*
 * Starts the kyrix binary as child processes and talks to them over HTTPS. spawn forks and execs
 * the binary with output sent to files; waitStatusBounded waits at most two minutes, then prints
 * thread stacks with gdb and kills. RunKyrix runs one command to its end; a Node owns one server:
 * its constructor writes a certificate, key and config into a directory named by its port, Start
 * spawns and polls until the node answers and prints its banner or exits, and Stop, Kill and
 * Exited reap the process and reset pid_. NewClient, Do and PostKMS make requests, and Eventually
 * polls a condition.
 */
#include "support/node.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "kms/hsm.h"

#ifndef KYRIX_BIN
#error "KYRIX_BIN must name the kyrix executable"
#endif

namespace kyrix::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// mkdtemp replaces the XXXXXX with a unique name and creates the directory; without it no test can
// go on, so failure aborts.
TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "kyrix-test-XXXXXX").string();
  char* p = ::mkdtemp(tmpl.data());
  if (!p) std::abort();
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code keeps removal failures from throwing out of a destructor.
  fs::remove_all(path_, ec);
}

// Binding port 0 lets the kernel choose a port, read back with getsockname; the socket is then
// closed, so another process can take the port before it is used.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

namespace {

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// fork + exec of the kyrix binary with stdout/stderr redirected to files.
pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& out, const std::string& err, const std::string& in) {
  // fork gives the child's pid (or -1) to the parent, which returns here; everything below runs
  // only in the child.
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The three files replace stdout, stderr and stdin, and the child then leads a process group of
  // its own before its environment is set.
  int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // With no input file stdin is /dev/null, so the child never waits on the test's terminal.
  int i = in.empty() ? ::open("/dev/null", O_RDONLY) : ::open(in.c_str(), O_RDONLY);
  ::dup2(o, 1);
  ::dup2(e, 2);
  ::dup2(i, 0);
  ::setpgid(0, 0);
  // Overwrite set: given variables replace inherited ones.
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  std::vector<char*> argv;
  std::string bin = KYRIX_BIN;
  argv.push_back(bin.data());
  // execv wants non-const char*, so the arguments are copied; the copies live until exec, and if
  // execv returns the child leaves with _exit(127).
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(bin.c_str(), argv.data());
  ::_exit(127);
}

// Shell-like codes: a normal exit gives its code, a signal 128 plus its number, e.g. SIGKILL (9)
// gives 137.
int statusOf(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

int waitStatus(pid_t pid) {
  int st = 0;
  // A wait broken by a signal is retried.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return statusOf(st);
}

// A process that should end on its own (a command, a server after SIGTERM) but does not within
// a generous bound is a hang: its threads' stacks go to stderr, where the test's output keeps
// them, and it is killed, so the test fails by name instead of by the runner's timeout.
constexpr auto kExitBound = std::chrono::seconds(120);

int waitStatusBounded(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kExitBound;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    // WNOHANG returns 0 while the child runs, so the loop checks every 20 ms until the deadline.
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return statusOf(st);
    if (r < 0 && errno != EINTR) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "process %d did not exit within %llds; its threads:\n", pid,
               static_cast<long long>(kExitBound.count()));
  std::fflush(stderr);
  // gdb attaches and prints every thread's backtrace to this process's stderr, while its own
  // messages are discarded.
  const std::string gdb = "gdb -p " + std::to_string(pid) +
                          " -batch -ex 'thread apply all bt' 1>&2 2>/dev/null </dev/null";
  if (std::system(gdb.c_str()) != 0) std::fprintf(stderr, "(no stacks: gdb failed)\n");
  ::kill(pid, SIGKILL);
  // The killed process is reaped so that no zombie stays; its status is replaced by kHung.
  waitStatus(pid);
  return kHung;
}

}  // namespace

ProcessResult RunKyrix(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env,
                       const std::string& stdinText) {
  // One directory per call holds the output files, removed on return after they are read.
  TempDir tmp;
  std::string out = tmp.Path() + "/out", err = tmp.Path() + "/err", in;
  if (!stdinText.empty()) {
    in = tmp.Path() + "/in";
    writeFile(in, stdinText);
  }
  pid_t pid = spawn(args, env, out, err, in);
  ProcessResult r;
  r.Status = waitStatusBounded(pid);
  r.Stdout = readFile(out);
  r.Stderr = readFile(err);
  return r;
}

ClusterSecrets ClusterSecrets::Generate() {
  ClusterSecrets s;
  auto hsm = kms::GenerateSoftHSM();
  // The HSM key reaches each server through its environment, and the cluster key through its
  // config.
  s.HSMKey = hsm->String();
  auto key = mtls::GenerateKeyECDSA(mtls::Curve::P256);
  s.ClusterKey = key->String();
  // The admin key is the cluster key itself, so NewClient(Admin) makes the administrator's client.
  s.Admin = std::make_shared<mtls::ECDSAPrivateKey>(*key);
  return s;
}

Node::Node(const ClusterSecrets& secrets, const std::string& baseDir, uint16_t port,
           uint16_t listenPort)
    : secrets_(secrets),
      port_(port ? port : FreePort()),
      listenPort_(listenPort ? listenPort : port_) {
  dir_ = baseDir + "/node-" + std::to_string(port_);
  fs::create_directories(dir_);
  dataDir_ = dir_ + "/data";
  configFile_ = dir_ + "/config.yml";
  certFile_ = dir_ + "/public.crt";
  keyFile_ = dir_ + "/private.key";
  outFile_ = dir_ + "/stdout";
  errFile_ = dir_ + "/stderr";
  mtls::CertificateTemplate tmpl;
  tmpl.CommonName = "localhost";
  tmpl.NotBefore = std::chrono::system_clock::now() - 1h;
  tmpl.NotAfter = tmpl.NotBefore + 24h;
  tmpl.KeyUsage = mtls::KeyUsageDigitalSignature;
  tmpl.ExtKeyUsages = {mtls::ExtKeyUsage::ServerAuth};
  tmpl.IPAddresses = {"127.0.0.1"};
  tmpl.DNSNames = {"localhost"};
  if (Error err = mtls::WriteCertificate(certFile_, keyFile_, &tmpl)) std::abort();
  // The config names the cluster key and this node's certificate and key files.
  writeFile(configFile_, fmt::format("version: v1\n"
                                     "heartbeat: 100ms\n"
                                     "tls:\n"
                                     "  key: {}\n"
                                     "  certs:\n"
                                     "    - key: {}\n"
                                     "      cert: {}\n",
                                     secrets_.ClusterKey, keyFile_, certFile_));
  // It holds the cluster key: readable by its owner only, as the server asks of operators.
  ::chmod(configFile_.c_str(), 0600);
}

Node::~Node() { Kill(); }

std::string Node::Addr() const { return "127.0.0.1:" + std::to_string(port_); }

Error Node::Start(const std::map<std::string, std::string>& extraEnv) {
  std::map<std::string, std::string> env = {{"QUEXA_KMS_HSM_KEY", secrets_.HSMKey}};
  // extraEnv wins on equal names, the HSM key included.
  for (const auto& [k, v] : extraEnv) env[k] = v;
  // Cleared so that a previous run's status does not linger.
  exitStatus_ = -1;
  const std::string listen = "127.0.0.1:" + std::to_string(listenPort_);
  // The server listens on listenPort_ but announces Addr(), the public port, so peers reach it
  // through its proxy when there is one.
  pid_ = spawn({"server", "--config", configFile_, "--address", listen, "--host", Addr(), dataDir_},
               env, outFile_, errFile_, "");
  // A client without a certificate, for the health check only.
  auto client = NewClient(nullptr);
  bool up = Eventually([&] {
    int st = 0;
    // An exited process ends the polling early, with its status recorded and pid_ cleared.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      exitStatus_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
      return true;
    }
    // Listening comes first; the node is up once its records are checked, which the banner
    // announces (a node refused by the check exits instead).
    auto r = Do(*client, "GET", "https://" + Addr() + "/v1/health/live");
    return r && r->Status == 200 && Stdout().find("Server is up and running") != std::string::npos;
  });
  // pid_ below zero means the process exited while starting; !up means the 30 seconds ran out.
  if (pid_ < 0 || !up) {
    Kill();
    return Errorf("node {} did not start: {}", Addr(), Stderr());
  }
  return {};
}

bool Node::Exited() {
  // Without a process there is nothing to reap.
  if (pid_ <= 0) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
  pid_ = -1;
  exitStatus_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
  return true;
}

// The status is returned only; exitStatus_ keeps its value, and pid_ is cleared even when the
// process hung.
int Node::Stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int st = waitStatusBounded(pid_);
  pid_ = -1;
  return st;
}

void Node::Kill() {
  // Without a process this does nothing, so the destructor and repeated calls do no harm.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitStatus(pid_);
  pid_ = -1;
}

std::string Node::Stdout() const { return readFile(outFile_); }
std::string Node::Stderr() const { return readFile(errFile_); }

std::shared_ptr<net::Client> NewClient(const std::shared_ptr<const mtls::PrivateKey>& key,
                                       std::chrono::milliseconds timeout) {
  net::ClientConfig cfg;
  // Server certificates are not verified.
  cfg.TLS.InsecureSkipVerify = true;
  cfg.Timeout = timeout;
  cfg.Proxy = net::ProxySettings{};
  if (key) {
    // The client certificate is made from key; failure aborts.
    auto cert = mtls::GenerateProfileCertificate(*key, mtls::CertificateProfile::Client);
    if (!cert) std::abort();
    cfg.TLS.Certificate = *cert;
  }
  auto c = net::Client::New(cfg);
  if (!c) std::abort();
  return *c;
}

Result<HTTPResult> Do(net::Client& c, const std::string& method, const std::string& url,
                      std::string_view body, const std::map<std::string, std::string>& headers) {
  net::ClientRequest req;
  req.Method = method;
  req.URL = url;
  // The body is borrowed, not copied, and must outlive the call.
  req.Body = {reinterpret_cast<const uint8_t*>(body.data()), body.size()};
  for (const auto& [k, v] : headers) req.Header.Set(k, v);
  auto resp = c.Do(Context::Background(), req);
  if (!resp) return Fail(resp.error());
  HTTPResult r;
  r.Status = resp->Status;
  r.Header = resp->Header;
  // At most 64 << 20 bytes (64 MiB) of reply are read; a read error fails the call.
  auto all = resp->ReadAll(64 << 20);
  if (!all) return Fail(all.error());
  r.Body = std::string(all->view());
  (void)resp->Close();  // the body is read in full; closing decides only connection reuse
  return r;
}

Result<HTTPResult> PostKMS(net::Client& c, const std::string& addr, const std::string& enclave,
                           const std::vector<uint8_t>& frames) {
  // An empty enclave posts to "/v1/kms", else e.g. "e1" to "/v1/kms/e1".
  std::string url = "https://" + addr + (enclave.empty() ? "/v1/kms" : "/v1/kms/" + enclave);
  return Do(c, "POST", url, {reinterpret_cast<const char*>(frames.data()), frames.size()},
            {{"Content-Type", "application/octet-stream"}, {"Accept", "application/octet-stream"}});
}

// cond is tried at once, then every 20 ms, and once more after the deadline, so a limit of zero
// still runs it exactly once.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

}  // namespace kyrix::testing
