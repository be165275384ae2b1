// The load balancer's host choice, failover and failure window, over a scripted transport and a
// test clock.
#include "client/balancer.h"
#include "client/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace kyrix::client {
namespace {

using namespace std::chrono_literals;
using Clock = LoadBalancer::Clock;

// Answers 200 for hosts that are up, fails with a connection error for the others, and records
// every attempt's host in order.
class ScriptedTransport final : public RoundTripper {
 public:
  // Records the host, then runs the hook outside the lock so it may cancel a context. A finished
  // context fails with an error wrapping ctx.Err(), so callers can still match it with Is.
  Result<net::Response> RoundTrip(const Context& ctx, const net::ClientRequest& req) override {
    std::string host(URLHost(req.URL));
    std::function<void()> hook;
    {
      std::lock_guard lk(mu);
      attempts.push_back(host);
      hook = onAttempt;
    }
    if (hook) hook();
    if (ctx.Done()) return Fail(Error::Wrap(ctx.Err(), "Post: " + ctx.Err().Message()));
    std::lock_guard lk(mu);
    // Locks again to read the down set, which tests change between requests.
    if (down.contains(host)) return Fail(Errorf("dial tcp {}: connection refused", host));
    net::Response r;
    r.Status = 200;
    return r;
  }

  // mu guards down, attempts and onAttempt, because the balancer may call RoundTrip from several
  // threads.
  std::mutex mu;
  std::set<std::string> down;
  std::vector<std::string> attempts;
  std::function<void()> onAttempt;
};

class BalancerTest : public ::testing::Test {
 protected:
  // Injects the fixture's clock and start index, so a test picks the first host by setting start
  // and moves time by changing now. A zero or negative timeout selects the default failure window.
  std::unique_ptr<LoadBalancer> make(std::vector<std::string> hosts,
                                     std::chrono::nanoseconds timeout = {}) {
    LoadBalancer::Hooks hooks;
    hooks.Now = [this] { return now; };
    hooks.Random = [this](size_t) { return start; };
    return std::make_unique<LoadBalancer>(transport, std::move(hosts), timeout, hooks);
  }

  // POST to the given host's /v1/kms/demo. The URL's host is what the balancer compares with its
  // list.
  net::ClientRequest requestTo(std::string_view host) {
    net::ClientRequest req;
    req.Method = "POST";
    req.URL = JoinURL(HostURL(host), {"/v1/kms/", "demo"});
    return req;
  }

  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  // A fixed clock time that only the tests advance.
  Clock::time_point now = Clock::time_point() + 1000h;
  size_t start = 0;
};

TEST_F(BalancerTest, HostChoiceWithoutFailures) {
  // With no hosts, Host and URL both fail.
  auto none = make({});
  auto h = none->Host();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Message(), "https: no hosts provided");
  EXPECT_FALSE(none->URL({"/v1/kms/"}));

  auto lb = make({"a:1", "b:2", "c:3"});
  // The random value is used directly as the index of the chosen host.
  for (size_t i = 0; i < 3; ++i) {
    start = i;
    auto got = lb->Host();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, lb->Hosts()[i]);
  }
  start = 1;
  auto target = lb->URL({"/v1/kms/", "demo"});
  ASSERT_TRUE(target);
  EXPECT_EQ(target->URL, "https://b:2/v1/kms/demo");
  // URL returns the joined target together with the chosen host's base URL.
  EXPECT_EQ(target->Host, "https://b:2");
}

TEST_F(BalancerTest, DefaultRandomSourceReachesEveryHost) {
  LoadBalancer lb(transport, {"a:1", "b:2", "c:3"});
  std::set<std::string> seen;
  // The real random source must reach all three hosts within 1000 draws, and the loop stops once
  // it has.
  for (int i = 0; i < 1000 && seen.size() < 3; ++i) seen.insert(*lb.Host());
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(BalancerTest, SingleHostIsAlwaysChosenAndNeverRetried) {
  auto lb = make({"a:1"});
  // The only host fails and is tried once, yet it is still returned because nothing else exists.
  transport->down = {"a:1"};
  auto req = requestTo("a:1");
  auto resp = lb->RoundTrip(Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().Message().find("connection refused"), std::string::npos);
  EXPECT_EQ(transport->attempts, std::vector<std::string>{"a:1"});
  // Marked, but still the only choice.
  EXPECT_EQ(*lb->Host(), "a:1");
}

TEST_F(BalancerTest, FailsOverInListOrderAndAvoidsFailedHosts) {
  auto lb = make({"a:1", "b:2", "c:3"});
  transport->down = {"a:1", "b:2"};
  auto req = requestTo("a:1");
  // After the start host fails, the other hosts are tried in list order until one answers. The
  // request's URL is rewritten to the host that succeeded.
  auto resp = lb->RoundTrip(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(transport->attempts, (std::vector<std::string>{"a:1", "b:2", "c:3"}));
  EXPECT_EQ(req.URL, "https://c:3/v1/kms/demo");

  // A and B are avoided from any start index.
  for (size_t i = 0; i < 3; ++i) {
    start = i;
    EXPECT_EQ(*lb->Host(), "c:3") << "start " << i;
  }
  // A request that starts on C again goes nowhere else.
  transport->attempts.clear();
  req = requestTo("c:3");
  ASSERT_TRUE(lb->RoundTrip(Context::Background(), req));
  EXPECT_EQ(transport->attempts, std::vector<std::string>{"c:3"});

  // With all three marked, the random start host is used anyway.
  transport->down = {"a:1", "b:2", "c:3"};
  transport->attempts.clear();
  req = requestTo("c:3");
  EXPECT_FALSE(lb->RoundTrip(Context::Background(), req));
  // A and B were marked within the window: skipped.
  EXPECT_EQ(transport->attempts, std::vector<std::string>{"c:3"});
  start = 1;
  // With every host marked, Host falls back to the random start index, here B.
  EXPECT_EQ(*lb->Host(), "b:2");

  // After the window every host is eligible again.
  now += 31s;
  start = 0;
  // Thirty-one seconds exceeds the default 30-second window, so A at index 0 is chosen again.
  EXPECT_EQ(*lb->Host(), "a:1");
}

TEST_F(BalancerTest, FailureWindowBoundary) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds timeout;
    std::chrono::seconds markedAgo;
    bool tried;
  };
  // The default window is 30 seconds: a mark 29s old keeps B out, while one 31s old lets B be
  // retried.
  const std::vector<Case> cases = {
      {"default window, 29 s ago", 0s, 29s, false},
      {"default window, 31 s ago", 0s, 31s, true},
      {"negative means default, 29 s ago", -5s, 29s, false},
      {"custom window 10 s, 11 s ago", 10s, 11s, true},
      {"custom window 10 s, 9 s ago", 10s, 9s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport = std::make_shared<ScriptedTransport>();
    auto lb = make({"a:1", "b:2"}, c.timeout);
    // Mark B by a failed request that started on it.
    transport->down = {"a:1", "b:2"};
    auto req = requestTo("b:2");
    // Starting on B with both hosts down marks B and then A at the current time.
    EXPECT_FALSE(lb->RoundTrip(Context::Background(), req));

    // Both marks age by markedAgo. A is still down, so only B's age decides whether the retry
    // reaches it.
    now += c.markedAgo;
    transport->down = {"a:1"};
    transport->attempts.clear();
    req = requestTo("a:1");
    auto resp = lb->RoundTrip(Context::Background(), req);
    EXPECT_EQ(resp.has_value(), c.tried);
    std::vector<std::string> want = {"a:1"};
    if (c.tried) want.push_back("b:2");
    EXPECT_EQ(transport->attempts, want);
    start = 0;
    // Host avoids A (just failed); B only once its mark is older than the window.
    EXPECT_EQ(*lb->Host(), c.tried ? "b:2" : "a:1");
  }
}

TEST_F(BalancerTest, CancelledContextIsNotResentAndMarksNothing) {
  auto lb = make({"a:1", "b:2"});
  auto ctx = Context::WithCancel(Context::Background());
  // The hook cancels during the first attempt, so the cancellation is returned without trying B
  // and without marking A. Host therefore still picks A at index 0.
  transport->onAttempt = [&] { ctx.Cancel(); };
  auto req = requestTo("a:1");
  auto resp = lb->RoundTrip(ctx, req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), Context::Canceled())) << resp.error();
  EXPECT_EQ(transport->attempts, std::vector<std::string>{"a:1"});
  transport->onAttempt = nullptr;
  start = 0;
  EXPECT_EQ(*lb->Host(), "a:1");
}

TEST_F(BalancerTest, ExpiredDeadlineMarksTheHostButAsksNoOther) {
  auto lb = make({"a:1", "b:2", "c:3"});
  // The deadline has already passed. A is tried once and marked, but no other host is asked, and
  // Host then avoids A from either start index.
  auto ctx = Context::WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  auto req = requestTo("a:1");
  auto resp = lb->RoundTrip(ctx, req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), Context::DeadlineExceeded())) << resp.error();
  EXPECT_EQ(transport->attempts, std::vector<std::string>{"a:1"});
  start = 0;
  EXPECT_EQ(*lb->Host(), "b:2");
  start = 1;
  EXPECT_EQ(*lb->Host(), "b:2");
}

TEST_F(BalancerTest, RequestsThatCannotFailOver) {
  // A host outside the list, and a streamed body that cannot be sent twice.
  auto lb = make({"a:1", "b:2"});
  // A host outside the list is sent once and not failed over.
  transport->down = {"x:9", "a:1"};
  auto stranger = requestTo("x:9");
  EXPECT_FALSE(lb->RoundTrip(Context::Background(), stranger));
  EXPECT_EQ(transport->attempts, std::vector<std::string>{"x:9"});

  transport->attempts.clear();
  // A body given as a reader cannot be replayed, so the failed request is not retried even though
  // B is up.
  struct Empty final : io::Reader {
    Result<size_t> Read(std::span<uint8_t>) override { return size_t{0}; }
  } body;
  auto streamed = requestTo("a:1");
  streamed.BodyReader = &body;
  EXPECT_FALSE(lb->RoundTrip(Context::Background(), streamed));
  EXPECT_EQ(transport->attempts, std::vector<std::string>{"a:1"});
  // The failure still counts against A.
  start = 0;
  EXPECT_EQ(*lb->Host(), "b:2");
}

TEST_F(BalancerTest, HostListChanges) {
  // Added hosts go to the end and duplicates are kept. RemoveHost drops every copy, and removing
  // an absent host changes nothing.
  auto lb = make({"a:1", "b:2", "a:1"});
  lb->AddHost("c:3");
  EXPECT_EQ(lb->Hosts(), (std::vector<std::string>{"a:1", "b:2", "a:1", "c:3"}));
  lb->RemoveHost("a:1");
  EXPECT_EQ(lb->Hosts(), (std::vector<std::string>{"b:2", "c:3"}));
  lb->RemoveHost("z:0");
  EXPECT_EQ(lb->Hosts(), (std::vector<std::string>{"b:2", "c:3"}));
}

TEST_F(BalancerTest, ConcurrentUseIsSafe) {
  auto lb = make({"a:1", "b:2", "c:3"});
  // Requests to B fail over to a live host. D answers even after its removal, because a host
  // outside the list is sent as is. All 800 requests must therefore succeed despite the concurrent
  // list changes.
  transport->down = {"b:2"};
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto h = lb->Host();
        if (!h) continue;
        auto req = requestTo(*h);
        if (lb->RoundTrip(Context::Background(), req)) ok++;
        if (t == 0 && i % 50 == 0) lb->AddHost("d:4");
        if (t == 1 && i % 50 == 0) lb->RemoveHost("d:4");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 800);
}

TEST(URLHelpers, JoinURL) {
  const std::string base = "https://h:1";
  // Segments join like a path. An empty last segment leaves no trailing slash, doubled slashes and
  // dot segments collapse, .. stops at the root, and a trailing slash on the last segment is kept.
  EXPECT_EQ(JoinURL(base, {"/v1/kms/", ""}), "https://h:1/v1/kms");
  EXPECT_EQ(JoinURL(base, {"/v1/kms/", "demo"}), "https://h:1/v1/kms/demo");
  EXPECT_EQ(JoinURL(base, {"/v1/kms/"}), "https://h:1/v1/kms/");
  EXPECT_EQ(JoinURL(base, {"v1//kms", "./x"}), "https://h:1/v1/kms/x");
  EXPECT_EQ(JoinURL(base, {"/v1/kms/", "../../rpc/forward"}), "https://h:1/rpc/forward");
  EXPECT_EQ(JoinURL(base, {"/../..", "x/"}), "https://h:1/x/");
  EXPECT_EQ(JoinURL(base, {}), "https://h:1/");
  // A host written with trailing slashes joins like one without.
  EXPECT_EQ(JoinURL("https://h:1/", {"/v1/db"}), "https://h:1/v1/db");
  EXPECT_EQ(JoinURL("https://h:1//", {"/v1/kms/", "demo"}), "https://h:1/v1/kms/demo");
}

TEST(URLHelpers, HostsAndSegments) {
  // URLHost keeps host and port, including bracketed IPv6, and drops path and query. HostURL
  // forces https and trims trailing slashes.
  EXPECT_EQ(URLHost("https://10.0.0.1:7373/v1/kms"), "10.0.0.1:7373");
  EXPECT_EQ(URLHost("https://[::1]:7373?x"), "[::1]:7373");
  EXPECT_EQ(URLHost("https://h:1"), "h:1");
  EXPECT_EQ(HostURL("h:1"), "https://h:1");
  EXPECT_EQ(HostURL("http://h:1"), "https://h:1");
  EXPECT_EQ(HostURL("https://h:1"), "https://h:1");
  EXPECT_EQ(HostURL("h:1/"), "https://h:1");
  EXPECT_EQ(HostURL("https://h:1//"), "https://h:1");
  // NormalizeEndpoint trims spaces, the scheme and trailing slashes, leaving host:port.
  EXPECT_EQ(NormalizeEndpoint(" https://h:1/ "), "h:1");
  EXPECT_EQ(NormalizeEndpoint("http://h:1//"), "h:1");
  // Unreserved characters pass through, and other bytes become uppercase percent escapes. A
  // segment made only of dots is fully escaped so joining cannot treat it as a dot segment, while
  // dots inside a name stay.
  EXPECT_EQ(EscapePathSegment("my-enclave_1.x~"), "my-enclave_1.x~");
  EXPECT_EQ(EscapePathSegment("a/b c%"), "a%2Fb%20c%25");
  EXPECT_EQ(EscapePathSegment(".."), "%2E%2E");
  EXPECT_EQ(EscapePathSegment("."), "%2E");
  EXPECT_EQ(EscapePathSegment("a..b"), "a..b");
}

}  // namespace
}  // namespace kyrix::client
