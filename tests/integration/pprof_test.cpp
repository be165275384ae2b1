// Profiling of a real server: the "/v1/debug/pprof" route, the client library's profiling
// operations and `kyrix pprof`.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "cli_testing.h"
#include "client/client.h"
#include "client/db.h"
#include "mtls/private_key.h"
#include "prof/tar.h"
#include "response.pb.h"
#include "support/pprof_reader.h"
#include "support/status.h"

namespace kyrix::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Serves a string through the io::Reader interface, so an HTTP body already in memory can be fed
// to untar.
class stringReader final : public io::Reader {
 public:
  explicit stringReader(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    // pos_ only grows by n, which never exceeds the bytes left, so the subtraction cannot wrap; at
    // the end n is 0, which readers take as end of data.
    const size_t n = std::min(buf.size(), s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// The members of a tar archive (plain or gzip-compressed), in archive order.
std::vector<std::pair<std::string, std::string>> untar(io::Reader& src) {
  std::vector<std::pair<std::string, std::string>> out;
  // Failures are recorded with EXPECT rather than ASSERT, so the members read so far are still
  // returned and compared by the caller.
  auto r = prof::TarReader::New(src);
  EXPECT_TRUE(r) << r.error();
  if (!r) return out;
  for (;;) {
    auto h = (*r)->Next();
    EXPECT_TRUE(h) << h.error();
    // Next yields an error or an empty header; either ends the listing, the empty one marking the
    // end of the archive.
    if (!h || !*h) return out;
    EXPECT_TRUE((*h)->Regular);
    // Every member must be a regular file with mode 0644.
    EXPECT_EQ((*h)->Mode, 0644u);
    std::string content;
    uint8_t buf[16384];
    // The member is read in 16 KiB chunks until Read reports 0 bytes or an error.
    for (;;) {
      auto n = (*r)->Read(buf);
      EXPECT_TRUE(n) << n.error();
      if (!n || *n == 0) break;
      content.append(reinterpret_cast<char*>(buf), *n);
    }
    out.emplace_back((*h)->Name, std::move(content));
  }
}

// Drops the contents so member order can be compared against a plain list of names.
std::vector<std::string> names(const std::vector<std::pair<std::string, std::string>>& members) {
  std::vector<std::string> out;
  for (const auto& [n, c] : members) out.push_back(n);
  return out;
}

// The message of an error reply (the framework's JSON encoding of ErrResponse).
std::string errorMessage(const HTTPResult& r) {
  // With exceptions disabled, malformed JSON parses to a discarded value, which is not an object
  // and yields "".
  auto j = nlohmann::json::parse(r.Body, nullptr, false);
  if (!j.is_object()) return "";
  // Either spelling of the key is accepted; a reply with neither gives "".
  return j.contains("message") ? j.value("message", "") : j.value("Message", "");
}

// The server process listening on addr: the test's child whose arguments name it.
pid_t serverPid(const std::string& addr) {
  // Only numeric /proc entries are processes; any other entry is skipped.
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Arguments in cmdline are NUL-separated and end with a NUL, so after the replacement even a
    // final "--address addr" is followed by a space and matches.
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(" server ") != std::string::npos &&
        cmd.find("--address " + addr + " ") != std::string::npos) {
      return static_cast<pid_t>(std::stoi(name));
    }
  }
  // -1 means no process matched; callers assert a positive pid.
  return -1;
}

// CPU seconds (user and system) a process has used so far.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name sits in parentheses and may itself contain spaces or ')', so parsing starts
  // two characters after the last ')', skipping ") ".
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(rest)),
                             std::istream_iterator<std::string>());
  // After the name: state is field 3 of stat(5); utime and stime are fields 14 and 15.
  if (f.size() < 13) return -1;
  // Field k of stat(5) lands at index k-3, so utime (14) is f[11] and stime (15) is f[12]; ticks
  // are converted to seconds, e.g. 250 + 150 ticks at 100 per second give 4.0.
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Each test gets a fresh node, a raw HTTP client (admin) holding the admin key, and a client
// library (lib) aimed at the same node, so no run outlives its test.
class Pprof : public ::testing::Test {
 protected:
  void SetUp() override {
    // The node gets the test's temporary directory; tmp is declared before node so it is destroyed
    // after it.
    node = std::make_unique<Node>(secrets, tmp.Path());
    // The node's own temporary directory, to watch the CPU profile's file.
    tmpDir = tmp.Path() + "/tmp";
    // The directory starts empty, so any file in it during a run belongs to the profiler.
    fs::create_directories(tmpDir);
    ASSERT_OK(node->Start({{"TMPDIR", tmpDir}}));
    admin = NewClient(secrets.Admin);
    client::Config cfg;
    cfg.Endpoints = {node->Addr()};
    cfg.APIKey = secrets.Admin;
    cfg.TLS = client::TLSConfig{};
    // Certificate verification is skipped for the library client.
    cfg.TLS->InsecureSkipVerify = true;
    cfg.Proxy = net::ProxySettings{};
    auto c = client::NewClient(cfg);
    ASSERT_TRUE(c) << c.error();
    lib = *c;
  }

  std::string url(const std::string& query = "") {
    return "https://" + node->Addr() + "/v1/debug/pprof" + query;
  }
  HTTPResult call(const std::string& method, const std::string& query = "",
                  net::Client* as = nullptr) {
    // A request defaults to the admin client; a transport failure is recorded and an empty result
    // returned, so the status checks that follow fail instead of crashing.
    auto r = Do(as ? *as : *admin, method, url(query));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : HTTPResult{};
  }
  // Stops the run and returns the archive's members.
  std::vector<std::pair<std::string, std::string>> stop() {
    HTTPResult r = call("DELETE", "", nullptr);
    EXPECT_EQ(r.Status, 200) << r.Body;
    // The body is handed to untar as received and untar reads gzip-compressed archives, so the
    // encoding header describes the archive bytes themselves.
    EXPECT_EQ(r.Header.Get("Content-Encoding"), "gzip");
    EXPECT_EQ(r.Header.Get("Content-Type"), "application/octet-stream");
    stringReader src(r.Body);
    return untar(src);
  }

  TempDir tmp;
  std::string tmpDir;
  ClusterSecrets secrets = ClusterSecrets::Generate();
  std::unique_ptr<Node> node;
  std::shared_ptr<net::Client> admin;
  std::shared_ptr<client::Client> lib;
};

TEST_F(Pprof, InvalidQueryParametersAreRefusedAndStartNothing) {
  // Each case gives the query, then the value and parameter name the error message must quote.
  struct testCase {
    std::string query, value, name;
  } cases[] = {
      {"?cpu=yes", "yes", "cpu"},
      {"?heap=1", "1", "heap"},
      {"?cpu=true&thread=none", "none", "thread"},
      {"?block=-1", "-1", "block"},
      {"?block=4294967296", "4294967296", "block"},
      {"?block=12abc", "12abc", "block"},
      {"?mutex=%2B5", "+5", "mutex"},
      // The first bad parameter is the one reported.
      {"?mutex=x&cpu=no", "no", "cpu"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    HTTPResult r = call("POST", tc.query);
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(errorMessage(r),
              "invalid argument '" + tc.value + "' for '" + tc.name + "' query parameter");
    // After every refused start a GET must still find no run.
    HTTPResult st = call("GET");
    EXPECT_EQ(st.Status, 409);
    EXPECT_EQ(errorMessage(st), "profiling not enabled");
  }
}

TEST_F(Pprof, IdleServerHasNoRun) {
  for (const char* method : {"GET", "DELETE"}) {
    SCOPED_TRACE(method);
    HTTPResult r = call(method);
    EXPECT_EQ(r.Status, 409);
    EXPECT_EQ(errorMessage(r), "profiling not enabled");
  }
}

TEST_F(Pprof, AdministratorOnlyAndMethods) {
  auto other = mtls::GenerateKeyECDSA(mtls::Curve::P256);
  ASSERT_TRUE(other);
  // A client with a freshly generated key unknown to the cluster.
  auto stranger = NewClient(std::make_shared<mtls::ECDSAPrivateKey>(*other));
  // PUT from the stranger is also 403, so permissions are checked before the method is.
  for (const char* method : {"POST", "GET", "DELETE", "PUT"}) {
    SCOPED_TRACE(method);
    HTTPResult r = call(method, "", stranger.get());
    EXPECT_EQ(r.Status, 403);
    EXPECT_EQ(errorMessage(r), "access denied: insufficient permissions");
  }
  HTTPResult put = call("PUT");
  EXPECT_EQ(put.Status, 405);
  EXPECT_EQ(errorMessage(put), "invalid HTTP method 'PUT' for route");
  // For the admin the unsupported method gets 405 and an Allow header listing the three supported
  // ones.
  EXPECT_EQ(put.Header.Get("Allow"), "GET, POST, DELETE");
  // No certificate at all: refused by the route.
  auto anonymous = NewClient(nullptr);
  auto r = Do(*anonymous, "GET", url());
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(r->Status, 200);
  // 409 here shows none of the refused requests opened a run.
  EXPECT_EQ(call("GET").Status, 409);  // the refusals started nothing
}

TEST_F(Pprof, DefaultRunRecordsCPUHeapAndRuntimeThreads) {
  // The boolean is accepted in upper case; the success reply has no body.
  HTTPResult start = call("POST", "?cpu=TRUE");
  ASSERT_EQ(start.Status, 200) << start.Body;
  EXPECT_TRUE(start.Body.empty());
  HTTPResult again = call("POST");
  EXPECT_EQ(again.Status, 409);
  EXPECT_EQ(errorMessage(again), "profiling already enabled");

  // The CPU profile goes to a private temporary file while the run is open.
  std::vector<fs::path> cpuFiles;
  for (const auto& e : fs::directory_iterator(tmpDir)) cpuFiles.push_back(e.path());
  // Exactly one file means the profiler created it during the start.
  ASSERT_EQ(cpuFiles.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(cpuFiles[0].filename().string(), std::regex("kyrix-cpu-profile-.+\\.pprof")))
      << cpuFiles[0];
  // Masking with perms::all drops file-type bits, leaving the mode to compare against 0600.
  EXPECT_EQ(fs::status(cpuFiles[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Asking for application/octet-stream gets the status as a serialized protobuf rather than JSON.
  auto st = Do(*admin, "GET", url(), {}, {{"Accept", "application/octet-stream"}});
  ASSERT_TRUE(st) << st.error();
  ASSERT_EQ(st->Status, 200);
  EXPECT_EQ(st->Header.Get("Content-Type"), "application/octet-stream");
  quexa::kms::ProfileStatusResponse status;
  ASSERT_TRUE(status.ParseFromString(st->Body));
  EXPECT_TRUE(status.cpu());
  // With only cpu given, heap and runtime threads are on by default, OS threads off, and both
  // rates zero.
  EXPECT_TRUE(status.heap());
  EXPECT_TRUE(status.runtimethread());
  EXPECT_FALSE(status.thread());
  EXPECT_EQ(status.blockrate(), 0u);
  EXPECT_EQ(status.mutexfraction(), 0u);
  // The start time must be within five minutes of the test's clock.
  EXPECT_NEAR(static_cast<double>(status.started().seconds()),
              static_cast<double>(std::time(nullptr)), 300);

  auto members = stop();
  // Each snapshot profile appears as a base taken at start followed by one taken at stop, with cpu
  // first.
  EXPECT_EQ(names(members),
            (std::vector<std::string>{"cpu.pprof", "heap_base.pprof", "heap.pprof",
                                      "runtime_thread_base.pprof", "runtime_thread.pprof"}));
  for (const auto& [name, content] : members) {
    SCOPED_TRACE(name);
    std::string why;
    auto p = ParsePProf(content, &why);
    ASSERT_TRUE(p) << why;
    if (name == "cpu.pprof") {
      // at() throws when a profile has fewer sample types, failing the test instead of reading
      // past the end.
      EXPECT_EQ(p->SampleTypes.at(1).Type, "cpu");
    } else if (name.starts_with("heap")) {
      EXPECT_EQ(p->SampleTypes.at(3).Type, "inuse_space");
    } else {
      // Every runtime thread is a worker or an I/O thread of the server.
      EXPECT_FALSE(p->Samples.empty());
      for (const auto& s : p->Samples) {
        const std::string role = PProfile::LabelOf(s, "role");
        EXPECT_TRUE(role == "worker" || role == "io" || role == "client-io") << role;
      }
    }
  }
  // After the stop no run remains and the CPU profile's temporary file is gone.
  EXPECT_EQ(call("GET").Status, 409);
  EXPECT_TRUE(fs::is_empty(tmpDir));
}

TEST_F(Pprof, MembersFollowTheRunsSettings) {
  struct testCase {
    std::string query;
    std::vector<std::string> members;
  } cases[] = {
      {"?cpu=false&heap=false", {"runtime_thread_base.pprof", "runtime_thread.pprof"}},
      {"?thread=os",
       {"cpu.pprof", "heap_base.pprof", "heap.pprof", "thread_base.pprof", "thread.pprof"}},
      {"?cpu=false&heap=FALSE&thread=ALL&block=1000&mutex=5",
       {"runtime_thread_base.pprof", "runtime_thread.pprof", "thread_base.pprof", "thread.pprof",
        "block.pprof", "mutex.pprof"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    // Each run is stopped before the next case starts, or the next POST would get 409.
    ASSERT_EQ(call("POST", tc.query).Status, 200);
    auto members = stop();
    EXPECT_EQ(names(members), tc.members);
    for (const auto& [name, content] : members) EXPECT_TRUE(ParsePProf(content)) << name;
  }
}

// A start that fails after it won the run leaves the run open, without a CPU profile, until a
// stop ends it.
TEST_F(Pprof, FailedStartStaysOpenUntilStopped) {
  // A second node sharing the secrets, whose TMPDIR does not exist, so the CPU profile's temporary
  // file cannot be created.
  Node other(secrets, tmp.Path());
  ASSERT_OK(other.Start({{"TMPDIR", tmp.Path() + "/missing"}}));
  const std::string base = "https://" + other.Addr() + "/v1/debug/pprof";
  auto start = Do(*admin, "POST", base + "?thread=all");
  ASSERT_TRUE(start) << start.error();
  EXPECT_EQ(start->Status, 500);
  // The client learns what failed; the cause (with the path) goes to the node's log.
  EXPECT_EQ(errorMessage(*start), "failed to start CPU profiling");
  // The node's log is polled because it may be written after the reply arrives.
  EXPECT_TRUE(Eventually([&] {
    return other.Stderr().find("/missing/kyrix-cpu-profile-*.pprof: No such file or directory") !=
           std::string::npos;
  })) << other.Stderr();

  auto st = client::ProfilingStatus(Context::Background(), *lib, other.Addr());
  ASSERT_TRUE(st) << st.error();
  // Even the thread profile that was asked for is reported off: the run is open but records
  // nothing.
  EXPECT_FALSE(st->CPU);
  EXPECT_FALSE(st->Heap);
  EXPECT_FALSE(st->RuntimeThread);
  EXPECT_FALSE(st->Thread);
  auto again = Do(*admin, "POST", base + "?cpu=false");
  ASSERT_TRUE(again);
  // The open run still blocks a new start.
  EXPECT_EQ(again->Status, 409);

  auto stopped = Do(*admin, "DELETE", base);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->Status, 200);
  stringReader src(stopped->Body);
  // Stopping the failed run gives an empty archive and closes the run.
  EXPECT_TRUE(untar(src).empty());
  auto idle = Do(*admin, "GET", base);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->Status, 409);
}

TEST_F(Pprof, ConcurrentStartsHaveOneWinner) {
  std::atomic<int> ok{0}, conflict{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Each thread uses its own client; a request that fails outright counts in neither counter, so
    // the totals also prove all four got an answer.
    threads.emplace_back([&] {
      auto c = NewClient(secrets.Admin);
      auto r = Do(*c, "POST", url("?cpu=false"));
      if (r && r->Status == 200) ++ok;
      if (r && r->Status == 409) ++conflict;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(conflict, 3);
  // Only the winner's run is open, and stop ends it.
  stop();
}

TEST_F(Pprof, ClientLibrary) {
  const Context ctx = Context::Background();
  client::StartProfilingRequest req;
  req.Host = node->Addr();
  req.CPU = false;
  req.Heap = true;
  req.Thread = true;
  req.BlockRate = 10000;
  ASSERT_OK(client::StartProfiling(ctx, *lib, req));

  // A second start on the same host fails with 409, wrapped as a host error whose message is
  // prefixed by the quoted host.
  Error twice = client::StartProfiling(ctx, *lib, req);
  EXPECT_EQ(StatusOf(twice), 409);
  ASSERT_TRUE(client::HostErrorOf(twice));
  EXPECT_EQ(twice.Message(), "\"" + node->Addr() + "\": profiling already enabled");

  // The host is given here with a scheme and elsewhere without; both forms are accepted.
  auto st = client::ProfilingStatus(ctx, *lib, "https://" + node->Addr());
  ASSERT_TRUE(st) << st.error();
  EXPECT_FALSE(st->CPU);
  EXPECT_TRUE(st->Heap);
  // Asking for Thread leaves runtime threads off, which is why the archive below has no
  // runtime_thread members.
  EXPECT_FALSE(st->RuntimeThread);
  EXPECT_TRUE(st->Thread);
  EXPECT_EQ(st->BlockRate, 10000);
  EXPECT_EQ(st->MutexFraction, 0);
  EXPECT_LT(std::chrono::system_clock::now() - st->Started, 5min);

  auto archive = client::StopProfiling(ctx, *lib, node->Addr());
  ASSERT_TRUE(archive) << archive.error();
  // untar reads the library's archive stream directly; it is closed after the members are read.
  EXPECT_EQ(names(untar(**archive)),
            (std::vector<std::string>{"heap_base.pprof", "heap.pprof", "thread_base.pprof",
                                      "thread.pprof", "block.pprof"}));
  EXPECT_OK((*archive)->Close());

  // Once stopped, both status and stop fail with the same host-prefixed 409.
  for (auto err : {client::ProfilingStatus(ctx, *lib, node->Addr()).error(),
                   client::StopProfiling(ctx, *lib, node->Addr()).error()}) {
    EXPECT_EQ(StatusOf(err), 409);
    EXPECT_EQ(err.Message(), "\"" + node->Addr() + "\": profiling not enabled");
  }
}

// A run during KMS load: the CPU profile names the server's own code.
TEST_F(Pprof, CPUProfileOfALoadedServer) {
  const Context ctx = Context::Background();
  ASSERT_OK(lib->CreateEnclave(ctx, {.Name = "load"}));
  ASSERT_OK(lib->CreateKey(ctx, "load", {.Name = "k"}));
  // The pid is found before the run starts so the server's CPU time can be sampled from /proc.
  const pid_t pid = serverPid(node->Addr());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(call("POST", "?heap=false").Status, 200);

  // Load until the server has spent a second of CPU time (about 100 samples).
  const double until = cpuSeconds(pid) + 1.0;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      messages::GenerateKeyRequest one;
      one.Name = "k";
      one.Length = 32;
      // Each call sends a batch of 16 identical requests for 32-byte keys.
      std::vector<messages::GenerateKeyRequest> reqs(16, one);
      while (!done) {
        if (!lib->GenerateKey(ctx, "load", reqs)) ++failures;
      }
    });
  }
  const bool loaded = Eventually([&] { return cpuSeconds(pid) >= until; }, 120s);
  // done is set whether or not the target was reached, so the workers stop before the assertions
  // can end the test.
  done = true;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(failures, 0);

  auto members = stop();
  ASSERT_EQ(names(members), (std::vector<std::string>{"cpu.pprof", "runtime_thread_base.pprof",
                                                      "runtime_thread.pprof"}));
  std::string why;
  auto p = ParsePProf(members[0].second, &why);
  ASSERT_TRUE(p) << why;
  // The required 20 samples are far below the expected hundred, leaving room for lost samples.
  EXPECT_GE(p->Total(0), 20);
  EXPECT_GT(p->DurationNanos, 0);
  // Samples land in our code, named through the executable's symbol table.
  EXPECT_GT(p->TotalWith(0, "kyrix::"), 0);
#if !defined(__SANITIZE_THREAD__)
  // ThreadSanitizer holds asynchronous signals back to its own delivery points, so under it a
  // sample shows where the signal was delivered rather than where the time went.
  EXPECT_TRUE(p->HasFunction("kyrix::server::"));
#endif
  bool exe = false;
  // At least one mapping must be the kyrix executable with a build ID, the file its symbols are
  // read from.
  for (const auto& m : p->Mappings) exe |= m.File.ends_with("/kyrix") && !m.BuildID.empty();
  EXPECT_TRUE(exe);
}

// ---- kyrix pprof ----

using CLIPprof = CLITest;

TEST_F(CLIPprof, StartStatusAndCollect) {
  // --block takes a rate and CPU stays on by default; starting prints nothing.
  auto start = Run({"pprof", "--heap=false", "--block", "1000"});
  EXPECT_RUN_OK(start);
  EXPECT_EQ(start.Stdout, "");

  auto stat = Run({"pprof", "--stat"});
  EXPECT_RUN_OK(stat);
  auto lines = Lines(stat.Stdout);
  ASSERT_EQ(lines.size(), 2u) << stat.Stdout;
  EXPECT_EQ(lines[0], "CPU Heap Thread  Block Mutex Date Started Host");
  // The row reads: CPU on, heap off, thread "runtime", block 1000, mutex off, then a date like "05
  // Mar 14:07" and the host.
  const std::regex row("  ✔    - runtime  1000     - \\d\\d [A-Z][a-z]{2} \\d\\d:\\d\\d " +
                       node_->Addr());
  EXPECT_TRUE(std::regex_match(lines[1], row)) << lines[1];

  // pprof with no options starts a run, so it fails while one is open.
  auto twice = Run({"pprof"});
  EXPECT_RUN_ERROR(twice, "\"" + node_->Addr() + "\": profiling already enabled");

  const std::string out = tmp_.Path() + "/profiles/run1";
  // Collecting stops the run and writes its profiles under a subdirectory named after the host.
  auto collect = Run({"pprof", "-o", out});
  EXPECT_RUN_OK(collect);
  EXPECT_EQ(collect.Stdout, "Profiling results written to: " + out + "\n");
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(out + "/" + node_->Addr())) {
    files.insert(e.path().filename());
    // Written profiles are mode 0644.
    EXPECT_EQ(e.status().permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    std::ifstream in(e.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(ParsePProf(data)) << e.path();
  }
  EXPECT_EQ(files, (std::set<std::string>{"cpu.pprof", "runtime_thread_base.pprof",
                                          "runtime_thread.pprof", "block.pprof"}));

  // Nothing left to stop: the error names the host and the empty host directory is removed.
  const std::string out2 = tmp_.Path() + "/profiles/run2";
  auto none = Run({"pprof", "--output", out2});
  // Nothing is running now; out2 itself is still created but the host subdirectory is removed.
  EXPECT_RUN_ERROR(none, "\"" + node_->Addr() + "\": profiling not enabled");
  EXPECT_TRUE(fs::exists(out2));
  EXPECT_FALSE(fs::exists(out2 + "/" + node_->Addr()));
}

TEST_F(CLIPprof, DiscardWritesNothing) {
  EXPECT_RUN_OK(Run({"pprof", "--thread", "all"}));
  // "_" discards the archive: nothing is printed or written, yet the run is stopped, as the
  // failing stat below shows.
  auto discard = Run({"pprof", "-o", "_"});
  EXPECT_RUN_OK(discard);
  EXPECT_EQ(discard.Stdout, "");
  EXPECT_FALSE(fs::exists(fs::current_path() / "_"));
  auto stat = Run({"pprof", "--stat"});
  EXPECT_RUN_ERROR(stat, "\"" + node_->Addr() + "\": profiling not enabled");
}

TEST_F(CLIPprof, StatWithAnUnreachableNode) {
  EXPECT_RUN_OK(Run({"pprof", "--cpu=false", "--thread", "os", "--mutex", "10"}));
  // A free port has nothing listening, so that host cannot be reached.
  const std::string down = "127.0.0.1:" + std::to_string(FreePort());
  // The hosts are sorted, so the reachable node's row and the error come in a known order.
  auto stat = Run({"pprof", "--stat", down, "https://" + node_->Addr()});
  // One host failing makes the command exit 1 but still prints the table for the others.
  EXPECT_EQ(stat.Status, 1);
  auto errors = Lines(stat.Stderr);
  ASSERT_EQ(errors.size(), 1u) << stat.Stderr;
  EXPECT_TRUE(errors[0].starts_with("Error: \"" + down + "\": ")) << errors[0];
  auto lines = Lines(stat.Stdout);
  ASSERT_EQ(lines.size(), 2u) << stat.Stdout;
  EXPECT_EQ(lines[0], "CPU Heap Thread  Block Mutex Date Started Host");
  // .{13} spans the date column, e.g. "05 Mar 14:07 " is 2+1+3+1+5+1 = 13 characters.
  const std::regex row("  -    ✔     os      -    10 .{13}" + node_->Addr());
  EXPECT_TRUE(std::regex_match(lines[1], row)) << lines[1];
  // Discards the run so the node is left without one.
  EXPECT_RUN_OK(Run({"pprof", "-o", "_", node_->Addr()}));
}

TEST_F(CLIPprof, UsageErrors) {
  struct testCase {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"pprof", "--stat", "-o", "x"}, "'--stat' and '--output' cannot be used at the same time"},
      {{"pprof", "--stat", ":7373"}, "invalid server ':7373': kms: invalid addr: host is empty"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.args[1]);
    auto r = Run(tc.args);
    EXPECT_RUN_ERROR(r, tc.message);
  }
  // A file where the output directory should be.
  const std::string file = WriteFile("taken", "x");
  // An existing regular file at the output path makes creating the directory fail; only the
  // message prefix is fixed, since the OS error text varies.
  auto r = Run({"pprof", "-o", file});
  EXPECT_EQ(r.Status, 1);
  EXPECT_TRUE(r.Stderr.starts_with("Error: failed to create output directory '" + file + "': "))
      << r.Stderr;
}

}  // namespace
}  // namespace kyrix::testing
