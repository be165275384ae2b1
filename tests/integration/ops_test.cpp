// Operations endpoints of a real server: the metrics page with its request counter, and log
// streaming through the HTTP routes, the client library and `kyrix logs`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "client/client.h"
#include "client/logs.h"
#include "cmds/encoding.h"
#include "log.pb.h"
#include "request.pb.h"
#include "support/node.h"
#include "support/one_cpu.h"
#include "support/status.h"

namespace kyrix::testing {
namespace {

namespace pb = quexa::kms;
using namespace std::chrono_literals;

// Opens a connection that fails its TLS handshake, which the server logs at INFO as
// "http: TLS handshake error from 127.0.0.1:<port>: ...". Returns the local port (0 on failure).
uint16_t failHandshake(uint16_t serverPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(serverPort);
  uint16_t local = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
    sockaddr_in self{};
    socklen_t len = sizeof(self);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
    local = ntohs(self.sin_port);
    // A handshake record whose content is no ClientHello.
    static constexpr char kBad[] = "\x16\x03\x01\x00\x08garbage!";
    (void)!::write(fd, kBad, sizeof(kBad) - 1);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[256];
    while (::read(fd, buf, sizeof(buf)) > 0) {
    }
  }
  ::close(fd);
  return local;
}

std::string portTag(uint16_t port) { return "127.0.0.1:" + std::to_string(port) + ":"; }

// Provokes handshake errors in the background (remembering their ports) until stopped; used
// while a stream is being attached, since records logged before the server has added the
// stream's handler are not delivered.
class Provoker {
 public:
  explicit Provoker(uint16_t serverPort)
      : t_([this, serverPort] {
          while (!stop_.load()) {
            uint16_t p = failHandshake(serverPort);
            {
              std::lock_guard lk(mu_);
              ports_.insert(p);
            }
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  ~Provoker() { Stop(); }
  void Stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
  }
  // Whether msg names one of the provoked connections.
  bool Produced(std::string_view msg) {
    std::lock_guard lk(mu_);
    for (uint16_t p : ports_) {
      if (msg.find(portTag(p)) != std::string_view::npos) return true;
    }
    return false;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<uint16_t> ports_;
  std::thread t_;
};

class Ops : public ::testing::Test {
 protected:
  void SetUp() override {
    node = std::make_unique<Node>(secrets, tmp.Path());
    ASSERT_OK(node->Start());
    admin = NewClient(secrets.Admin);
    client::Config cfg;
    cfg.Endpoints = {node->Addr()};
    cfg.APIKey = secrets.Admin;
    cfg.TLS = client::TLSConfig{};
    cfg.TLS->InsecureSkipVerify = true;
    cfg.Proxy = net::ProxySettings{};
    auto c = client::NewClient(cfg);
    ASSERT_TRUE(c) << c.error();
    lib = *c;
  }

  std::string url(const std::string& path) { return "https://" + node->Addr() + path; }

  Result<std::unique_ptr<client::LogResponse>> attach(const Context& ctx, client::LogRequest req) {
    req.Host = node->Addr();
    return client::Logs(ctx, *lib, req);
  }

  // Provokes one handshake error and reads `stream` until its record arrives; the stream must
  // be attached already, so nothing is lost. Returns the record.
  client::LogRecord provokeAndSee(client::LogResponse& stream) {
    uint16_t p = failHandshake(node->Port());
    client::LogRecord r;
    while (stream.Next(r)) {
      if (r.Message.find(portTag(p)) != std::string::npos) return r;
    }
    ADD_FAILURE() << "stream ended: " << stream.Close();
    return r;
  }

  TempDir tmp;
  ClusterSecrets secrets = ClusterSecrets::Generate();
  std::unique_ptr<Node> node;
  std::shared_ptr<net::Client> admin;
  std::shared_ptr<client::Client> lib;
};

// The value of the page line that starts with `prefix` + " ", or -1.
double sample(const std::string& page, const std::string& prefix) {
  size_t at = page.find("\n" + prefix + " ");
  if (at == std::string::npos) return -1;
  return std::stod(page.substr(at + prefix.size() + 2));
}

TEST_F(Ops, MetricsCountKMSRequestsByStatus) {
  auto frames = [](cmds::Command cmd, const google::protobuf::MessageLite& m) {
    std::vector<uint8_t> f;
    EXPECT_OK(cmds::EncodePB(f, cmd, &m));
    return f;
  };
  pb::CreateEnclaveRequest create;
  create.set_name("tenant");
  pb::EnclaveStatusRequest status;
  status.set_name("tenant");
  pb::EnclaveStatusRequest missing;
  missing.set_name("missing");
  const std::pair<std::vector<uint8_t>, int> requests[] = {
      {frames(cmds::EnclaveCreate, create), 200},
      {frames(cmds::EnclaveStatus, status), 200},
      {frames(cmds::EnclaveStatus, missing), 404},
  };
  for (const auto& [f, want] : requests) {
    auto r = PostKMS(*admin, node->Addr(), "", f);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->Status, want) << r->Body;
  }

  auto r = Do(*admin, "GET", url("/v1/health/metrics"));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->Status, 200) << r->Body;
  EXPECT_EQ(r->Header.Get("Content-Type"),
            "application/openmetrics-text; version=1.0.0; charset=utf-8");
  const std::string& page = r->Body;
  EXPECT_TRUE(page.ends_with("\n# EOF\n")) << page;
  EXPECT_EQ(sample(page, "http_request_total{api=\"/v1/kms/\",status=\"200\"}"), 2) << page;
  EXPECT_EQ(sample(page, "http_request_total{api=\"/v1/kms/\",status=\"404\"}"), 1) << page;
  EXPECT_EQ(sample(page, "http_request_duration_seconds_count{api=\"/v1/kms/\"}"), 3) << page;
  EXPECT_EQ(sample(page, "http_request_duration_seconds_bucket{api=\"/v1/kms/\",le=\"+Inf\"}"), 3);
  EXPECT_TRUE(std::regex_search(page, std::regex("\ncluster_info\\{cluster_id=\"[^\"]+\","
                                                 "version=\"[^\"]*\",commit=\"[^\"]*\"\\} 1\n")))
      << page;
  // The runtime gauges are measured for the page.
  EXPECT_GE(sample(page, "runtime_mem_heap_bytes"), 0) << page;
  EXPECT_GE(sample(page, "runtime_routines"), 1) << page;

  // An OpenMetrics parser we did not write reads the page: the client library's strict parser
  // (Debian's python3-prometheus-client, installed by the dependency script).
  if (std::system("/usr/bin/python3 -c 'import prometheus_client.openmetrics.parser' "
                  ">/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-prometheus-client is not installed";
  }
  TempDir dir;
  const std::string file = dir.Path() + "/metrics.txt", out = dir.Path() + "/families.txt";
  {
    std::ofstream f(file, std::ios::binary);
    f << page;
  }
  int rc = std::system(("/usr/bin/python3 " KYRIX_SOURCE_DIR
                        "/tests/integration/tools/check_openmetrics.py < " +
                        file + " > " + out + " 2>&1")
                           .c_str());
  std::ifstream in(out);
  std::string families = "\n" + std::string(std::istreambuf_iterator<char>(in), {});
  ASSERT_EQ(rc, 0) << families << "\n" << page;
  for (const char* want :
       {"cluster info - 1", "http_request counter - ",
        "http_request_duration_seconds histogram seconds ", "runtime_mem_bytes gauge bytes 1"}) {
    EXPECT_NE(families.find(std::string("\n") + want), std::string::npos) << want << "\n"
                                                                          << families;
  }
}

TEST_F(Ops, RoutesRefuseAnyoneButTheAdministrator) {
  auto anonymous = NewClient(nullptr);
  auto stranger = NewClient(ClusterSecrets::Generate().Admin);
  struct Case {
    const char* what;
    net::Client& c;
    const char* method;
    const char* path;
    int status;
  };
  const Case cases[] = {
      {"metrics without certificate", *anonymous, "GET", "/v1/health/metrics", 403},
      {"metrics for another identity", *stranger, "GET", "/v1/health/metrics", 403},
      {"log stream for another identity", *stranger, "GET", "/v1/debug/log", 403},
      {"log stream without certificate", *anonymous, "GET", "/v1/debug/log", 400},
  };
  for (const Case& c : cases) {
    auto r = Do(c.c, c.method, url(c.path));
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(r->Status, c.status) << c.what << ": " << r->Body;
    if (c.status == 403) {
      EXPECT_NE(r->Body.find("access denied: insufficient permissions"), std::string::npos)
          << c.what;
    }
  }
}

TEST_F(Ops, LogRouteRejectsBadRequests) {
  auto r = Do(*admin, "GET", url("/v1/debug/log?level=verbose"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Status, 400);
  EXPECT_NE(r->Body.find("invalid log level 'verbose'"), std::string::npos) << r->Body;

  r = Do(*admin, "PUT", url("/v1/debug/log"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Status, 405);
  EXPECT_NE(r->Body.find("invalid HTTP method 'PUT' for route"), std::string::npos) << r->Body;
  EXPECT_EQ(r->Header.Get("Allow"), "GET, POST");

  const std::pair<const char*, const char*> bad[] = {
      {"ip", "10.0.0.300"},
      {"identity", "h1:not-an-identity"},
  };
  for (auto [field, value] : bad) {
    pb::LogRequest req;
    if (std::string_view(field) == "ip") {
      req.set_ip(value);
    } else {
      req.set_identity(value);
    }
    std::string body = req.SerializeAsString();
    r = Do(*admin, "POST", url("/v1/debug/log"), body,
           {{"Content-Type", "application/octet-stream"}, {"Accept", "application/octet-stream"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->Status, 400) << field << ": " << r->Body;
  }
}

TEST_F(Ops, ClientReceivesLiveRecordsThenFilteredHistory) {
  Context ctx = Context::WithTimeout(Context::Background(), 120s);

  // A subscriber at INFO: from now on INFO records also enter the server's history.
  client::LogRequest all;
  all.Level = client::kLevelInfo;
  all.Message = "TLS handshake error";
  auto live = attach(ctx, all);
  ASSERT_TRUE(live) << live.error();
  client::LogRecord first;
  {
    Provoker provoke(node->Port());
    ASSERT_TRUE((*live)->Next(first)) << (*live)->Close();
    provoke.Stop();
    EXPECT_TRUE(provoke.Produced(first.Message)) << first.Message;
  }
  EXPECT_EQ(first.Level, client::kLevelInfo);
  EXPECT_TRUE(first.Trace.empty());  // below the default trace level ERROR
  EXPECT_LT(std::chrono::system_clock::now() - first.Time, 2min);
  EXPECT_GE(std::chrono::system_clock::now() - first.Time, -1min);

  // Two more records, in order, now certainly in the history.
  client::LogRecord r1 = provokeAndSee(**live);
  client::LogRecord r2 = provokeAndSee(**live);
  ASSERT_LE(r1.Time, r2.Time);

  // History since an hour ago, filtered to r2's connection: r1 came earlier but is left out.
  client::LogRequest h;
  h.Level = client::kLevelInfo;
  h.Since = std::chrono::system_clock::now() - 1h;
  h.Message = r2.Message.substr(r2.Message.find("127.0.0.1:"));
  h.Message = h.Message.substr(0, h.Message.find(':', 10) + 1);
  h.TraceLevel = std::numeric_limits<int32_t>::min();  // ALWAYS: frames on every record
  auto hist = attach(ctx, h);
  ASSERT_TRUE(hist) << hist.error();
  client::LogRecord got;
  ASSERT_TRUE((*hist)->Next(got)) << (*hist)->Close();
  EXPECT_EQ(got.Message, r2.Message);
  EXPECT_EQ(got.Time, r2.Time);
  EXPECT_FALSE(got.Trace.empty());
  EXPECT_OK((*hist)->Close());

  // Unfiltered history replays the records oldest first.
  client::LogRequest ordered = all;
  ordered.Since = std::chrono::system_clock::now() - 1h;
  auto replay = attach(ctx, ordered);
  ASSERT_TRUE(replay) << replay.error();
  std::vector<std::string> seen;
  while (seen.empty() || seen.back() != r2.Message) {
    ASSERT_TRUE((*replay)->Next(got)) << (*replay)->Close();
    seen.push_back(got.Message);
  }
  auto pos1 = std::find(seen.begin(), seen.end(), r1.Message);
  EXPECT_NE(pos1, seen.end());
  EXPECT_LT(pos1 - seen.begin(), static_cast<std::ptrdiff_t>(seen.size()) - 1);
  (void)(*replay)->Close();  // abandoned mid-stream on purpose; the records are checked above

  // Since later than every kept record: no history, only what is logged afterwards.
  client::LogRequest later = all;
  later.Since = r2.Time + 1us;
  auto fresh = attach(ctx, later);
  ASSERT_TRUE(fresh) << fresh.error();
  {
    Provoker provoke(node->Port());
    ASSERT_TRUE((*fresh)->Next(got)) << (*fresh)->Close();
    provoke.Stop();
    EXPECT_TRUE(provoke.Produced(got.Message)) << got.Message;
  }
  EXPECT_GT(got.Time, r2.Time);
}

// A server on one CPU has one I/O thread, and that thread logs the handshake errors of its own
// connections. The stream attached on that same thread must still receive them: the thread that
// logs must not wait for the stream's client (it would wait for itself).
TEST_F(Ops, OneIOThreadStreamsRecordsItLogsItself) {
  // The child inherits the affinity of the thread that starts it.
  kyrix::testing::OneCpu pin;
  ASSERT_TRUE(pin.Pinned());
  TempDir dir;
  Node single(secrets, dir.Path());
  Error started = single.Start();
  ASSERT_TRUE(pin.Release());
  ASSERT_OK(started);

  Context ctx = Context::WithTimeout(Context::Background(), 30s);
  client::LogRequest req;
  req.Host = single.Addr();
  req.Level = client::kLevelInfo;
  req.Message = "TLS handshake error";
  auto live = client::Logs(ctx, *lib, req);
  ASSERT_TRUE(live) << live.error();
  for (int i = 0; i < 3; ++i) {
    uint16_t p = failHandshake(single.Port());
    client::LogRecord r;
    ASSERT_TRUE((*live)->Next(r)) << (*live)->Close();
    EXPECT_NE(r.Message.find(portTag(p)), std::string::npos) << r.Message;
  }
}

TEST_F(Ops, AttachedStreamEndsWhenTheServerStops) {
  Context ctx = Context::WithTimeout(Context::Background(), 120s);
  client::LogRequest req;
  req.Level = client::kLevelDebug;
  auto stream = attach(ctx, req);
  ASSERT_TRUE(stream) << stream.error();
  // A waiting stream must not hold up the shutdown.
  EXPECT_EQ(node->Stop(), 0) << node->Stderr();
  client::LogRecord r;
  while ((*stream)->Next(r)) {
  }
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE((*stream)->Close());
}

TEST_F(Ops, GetStreamsTextOrJSONLines) {
  struct Case {
    const char* accept;
    const char* contentType;
  };
  const Case cases[] = {
      {"application/json", "application/x-ndjson"},
      {"application/x-ndjson", "application/x-ndjson"},
      {"", "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept);
    net::ClientRequest req;
    req.Method = "GET";
    req.URL = url("/v1/debug/log?level=DeBuG");
    if (*c.accept) req.Header.Set("Accept", c.accept);
    // The stream never ends by itself: cancelling the request cuts the connection.
    Context ctx = Context::WithCancel(Context::Background());
    auto resp = admin->Do(ctx, req);
    ASSERT_TRUE(resp) << resp.error();
    ASSERT_EQ(resp->Status, 200);
    EXPECT_EQ(resp->Header.Get("Content-Type"), c.contentType);

    std::string line;
    {
      Provoker provoke(node->Port());
      char ch = 0;
      while (true) {
        auto n = resp->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&ch), 1));
        ASSERT_TRUE(n) << n.error();
        ASSERT_EQ(*n, 1u) << "stream ended after: " << line;
        if (ch == '\n') break;
        line += ch;
      }
      provoke.Stop();
      EXPECT_TRUE(provoke.Produced(line)) << line;
    }
    if (std::string_view(c.contentType) == "text/plain") {
      EXPECT_TRUE(std::regex_match(
          line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO  http: TLS handshake error .*)")))
          << line;
    } else {
      auto j = nlohmann::json::parse(line);
      EXPECT_EQ(j.value("level", 0), 0) << line;  // INFO, the default value, is left out
      EXPECT_NE(j.value("message", "").find("TLS handshake error"), std::string::npos) << line;
      EXPECT_TRUE(j.contains("time")) << line;
    }
    ctx.Cancel();
    (void)resp->Close();  // cancelled on purpose: closing reports the cancellation
  }
}

TEST_F(Ops, LogsCommandPrintsRecords) {
  // An INFO subscriber puts INFO records into the history; the command then replays them.
  Context ctx = Context::WithTimeout(Context::Background(), 120s);
  client::LogRequest all;
  all.Level = client::kLevelInfo;
  auto live = attach(ctx, all);
  ASSERT_TRUE(live) << live.error();
  {
    Provoker provoke(node->Port());
    client::LogRecord r;
    ASSERT_TRUE((*live)->Next(r)) << (*live)->Close();
  }
  client::LogRecord last = provokeAndSee(**live);

  std::map<std::string, std::string> env = {
      {"QUEXA_KMS_API_KEY", secrets.ClusterKey},
      {"QUEXA_KMS_SERVER", node->Addr()},
  };
  auto res = RunKyrix({"logs", "-k", "--level", "info", "--since", "1h ago", "-m",
                       "TLS handshake error", "-n", "2", node->Addr()},
                      env);
  ASSERT_EQ(res.Status, 0) << res.Stderr;
  EXPECT_TRUE(res.Stdout.starts_with("Successfully attached to '" + node->Addr() +
                                     "'. Log records [>= INFO] are printed below.\n\n"))
      << res.Stdout;
  std::regex line(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO  http: TLS handshake error from 127\.0\.0\.1:\d+: .*)");
  std::istringstream out(res.Stdout.substr(res.Stdout.find("\n\n") + 2));
  int lines = 0;
  for (std::string l; std::getline(out, l); ++lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_EQ(lines, 2) << res.Stdout;

  // JSON output of the newest kept record, found by its connection.
  std::string tag = last.Message.substr(last.Message.find("127.0.0.1:"));
  tag = tag.substr(0, tag.find(':', 10) + 1);
  res = RunKyrix(
      {"logs", "-k", "--json", "-l", "info", "-s", "5 min ago", "-m", tag, "-n", "1", node->Addr()},
      env);
  ASSERT_EQ(res.Status, 0) << res.Stderr;
  auto j = nlohmann::json::parse(res.Stdout);
  EXPECT_EQ(j.value("message", ""), last.Message) << res.Stdout;

  // Option errors.
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"logs", "--method", "FETCH", node->Addr()}, "invalid '--method FETCH'"},
      {{"logs", "--level", "loud", node->Addr()}, "invalid level 'loud'"},
      {{"logs", "--since", "next week", node->Addr()}, "invalid '--since next week'"},
      {{"logs", "--trace", "sometimes", node->Addr()}, "invalid trace level 'sometimes'"},
      {{"logs", "--identity", "x1:abc", node->Addr()}, "invalid '--identity' x1:abc'"},
      {{"logs", "--ip", "1.2.3", node->Addr()}, "--ip"},
      {{"logs", node->Addr(), "other"}, "too many arguments"},
  };
  for (const auto& [args, want] : bad) {
    res = RunKyrix(args, env);
    EXPECT_EQ(res.Status, 1) << args[1];
    EXPECT_NE(res.Stderr.find(want), std::string::npos) << res.Stderr;
  }
}

}  // namespace
}  // namespace kyrix::testing
