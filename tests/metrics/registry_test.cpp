#include "metrics/registry.h"
#include "support/status.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace kyrix::metrics {
namespace {

TEST(Registry, WritesOpenMetricsText) {
  Registry reg;
  ASSERT_OK(reg.NewInfo({"build", "Build \"info\".", ""}, {{"version", "v1"}, {"os", "lin\"ux"}}));
  auto requests = reg.NewCounterVec({"req", "Requests\nreceived.", ""}, {"api", "status"});
  ASSERT_TRUE(requests) << requests.error();
  auto latency =
      reg.NewHistogramVec({"latency", "Time taken.", "seconds"}, {0.25, 0.5, 1}, {"api"});
  ASSERT_TRUE(latency) << latency.error();
  auto mem = reg.NewGauge({"mem", "Memory in use.", "bytes"});
  ASSERT_TRUE(mem) << mem.error();
  auto empty = reg.NewCounterVec({"unused", "Never counted.", ""}, {"x"});
  ASSERT_TRUE(empty);

  // Children come out sorted by label values, whatever the order of first use.
  (*(*requests)->With({"/b", "404"}))->Inc();
  (*(*requests)->With({"/a", "200"}))->Add(2);
  auto* h = *(*latency)->With({"/a"});
  h->Observe(0.25);  // on a bound: that bound's bucket
  h->Observe(0.75);
  h->Observe(7);  // above every bound: only +Inf
  (*mem)->Set(1536);

  EXPECT_EQ(reg.Text(),
            "# HELP build Build \\\"info\\\".\n"
            "# TYPE build info\n"
            "build_info{version=\"v1\",os=\"lin\\\"ux\"} 1\n"
            "# HELP req Requests\\nreceived.\n"
            "# TYPE req counter\n"
            "req_total{api=\"/a\",status=\"200\"} 2\n"
            "req_total{api=\"/b\",status=\"404\"} 1\n"
            "# HELP latency_seconds Time taken.\n"
            "# TYPE latency_seconds histogram\n"
            "# UNIT latency_seconds seconds\n"
            "latency_seconds_bucket{api=\"/a\",le=\"0.25\"} 1\n"
            "latency_seconds_bucket{api=\"/a\",le=\"0.5\"} 1\n"
            "latency_seconds_bucket{api=\"/a\",le=\"1.0\"} 2\n"
            "latency_seconds_bucket{api=\"/a\",le=\"+Inf\"} 3\n"
            "latency_seconds_sum{api=\"/a\"} 8.0\n"
            "latency_seconds_count{api=\"/a\"} 3\n"
            "# HELP mem_bytes Memory in use.\n"
            "# TYPE mem_bytes gauge\n"
            "# UNIT mem_bytes bytes\n"
            "mem_bytes 1536.0\n"
            "# HELP unused Never counted.\n"
            "# TYPE unused counter\n"
            "# EOF\n");
}

TEST(Registry, WritesClassicText) {
  Registry reg;
  ASSERT_OK(reg.NewInfo({"build", "Build \"info\" \\ more.", ""}, {{"version", "v\"1"}}));
  auto requests = reg.NewCounterVec({"req", "Requests\nreceived.", ""}, {"api"});
  ASSERT_TRUE(requests);
  auto mem = reg.NewGauge({"mem", "Memory in use.", "bytes"});
  ASSERT_TRUE(mem);
  auto latency = reg.NewHistogramVec({"latency", "Time taken.", "seconds"}, {1}, {});
  ASSERT_TRUE(latency);
  (*(*requests)->With({"/a"}))->Inc();
  (*(*latency)->With({}))->Observe(0.5);
  (*mem)->Set(2);

  // Counters and info families are declared under their sample names, info as a gauge; no
  // UNIT lines and no EOF; HELP escapes only backslash and line feed, label values as before.
  EXPECT_EQ(reg.Text(Format::Classic),
            "# HELP build_info Build \"info\" \\\\ more.\n"
            "# TYPE build_info gauge\n"
            "build_info{version=\"v\\\"1\"} 1\n"
            "# HELP req_total Requests\\nreceived.\n"
            "# TYPE req_total counter\n"
            "req_total{api=\"/a\"} 1\n"
            "# HELP mem_bytes Memory in use.\n"
            "# TYPE mem_bytes gauge\n"
            "mem_bytes 2.0\n"
            "# HELP latency_seconds Time taken.\n"
            "# TYPE latency_seconds histogram\n"
            "latency_seconds_bucket{le=\"1.0\"} 1\n"
            "latency_seconds_bucket{le=\"+Inf\"} 1\n"
            "latency_seconds_sum 0.5\n"
            "latency_seconds_count 1\n");
  EXPECT_EQ(Registry().Text(Format::Classic), "");
}

TEST(NegotiateFormat, ClassicOnlyWhenAskedForAlone) {
  const struct {
    const char* accept;
    Format want;
  } cases[] = {
      {"", Format::OpenMetrics},
      {"*/*", Format::OpenMetrics},
      {"text/plain", Format::Classic},
      {"Text/Plain; version=0.0.4", Format::Classic},
      {"text/plain;version=0.0.4;q=0.5,*/*;q=0.1", Format::Classic},
      {"application/openmetrics-text", Format::OpenMetrics},
      // What Prometheus sends: it prefers OpenMetrics.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
       "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::OpenMetrics},
      {"application/openmetrics-text;q=0, text/plain", Format::Classic},
      {"application/openmetrics-text;q=0.0,text/plain", Format::Classic},
      {"text/plain;q=0", Format::OpenMetrics},
      {"text/plain;q=0.01", Format::Classic},
      {"application/json", Format::OpenMetrics},
  };
  for (const auto& c : cases) EXPECT_EQ(NegotiateFormat(c.accept), c.want) << c.accept;
  EXPECT_EQ(ContentType(Format::Classic), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(ContentType(Format::OpenMetrics),
            "application/openmetrics-text; version=1.0.0; charset=utf-8");
}

TEST(Registry, UnlabelledHistogramAndEmptyRegistry) {
  Registry reg;
  EXPECT_EQ(reg.Text(), "# EOF\n");
  auto h = reg.NewHistogramVec({"h", "H.", ""}, {1}, {});
  ASSERT_TRUE(h);
  (*(*h)->With({}))->Observe(0.5);
  EXPECT_EQ(reg.Text(),
            "# HELP h H.\n# TYPE h histogram\n"
            "h_bucket{le=\"1.0\"} 1\nh_bucket{le=\"+Inf\"} 1\nh_sum 0.5\nh_count 1\n# EOF\n");
}

TEST(Registry, RefusesInvalidAndClashingFamilies) {
  Registry reg;
  ASSERT_TRUE(reg.NewCounterVec({"requests", "x", ""}, {}));
  ASSERT_TRUE(reg.NewGauge({"size", "x", "bytes"}));

  struct Case {
    const char* what;
    std::function<Error()> reg;
  };
  auto counter = [&](std::string name, std::vector<std::string> labels) {
    return [&reg, name, labels] {
      auto r = reg.NewCounterVec({name, "x", ""}, labels);
      return r ? Error{} : r.error();
    };
  };
  auto histogram = [&](std::vector<double> bounds, std::vector<std::string> labels) {
    return [&reg, bounds, labels] {
      auto r = reg.NewHistogramVec({"hist", "x", ""}, bounds, labels);
      return r ? Error{} : r.error();
    };
  };
  const Case cases[] = {
      {"empty name", counter("", {})},
      {"name starting with a digit", counter("1x", {})},
      {"name with a dash", counter("a-b", {})},
      {"label with a dash", counter("ok1", {"a-b"})},
      {"reserved label prefix", counter("ok2", {"__x"})},
      {"duplicate label", counter("ok3", {"a", "a"})},
      {"same family twice", counter("requests", {})},
      {"gauge named like the counter's samples",
       [&] {
         auto r = reg.NewGauge({"requests_total", "x", ""});
         return r ? Error{} : r.error();
       }},
      {"same exposed name through a unit",
       [&] {
         auto r = reg.NewGauge({"size_bytes", "x", ""});
         return r ? Error{} : r.error();
       }},
      {"le label on a histogram", histogram({1}, {"le"})},
      {"no buckets", histogram({}, {})},
      {"decreasing bounds", histogram({1, 0.5}, {})},
      {"repeated bound", histogram({1, 1}, {})},
      {"infinite bound", histogram({1, std::numeric_limits<double>::infinity()}, {})},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.reg()) << c.what;
  // Nothing refused made it onto the page.
  EXPECT_EQ(reg.Text(),
            "# HELP requests x\n# TYPE requests counter\n"
            "# HELP size_bytes x\n# TYPE size_bytes gauge\n# UNIT size_bytes bytes\n"
            "size_bytes 0.0\n# EOF\n");
}

TEST(Registry, WithChecksTheNumberOfLabelValues) {
  Registry reg;
  auto v = reg.NewCounterVec({"c", "x", ""}, {"a", "b"});
  ASSERT_TRUE(v);
  EXPECT_FALSE((*v)->With({"only-one"}));
  EXPECT_FALSE((*v)->With({"1", "2", "3"}));
  // Values are kept apart even when their concatenations agree.
  auto ab = (*v)->With({"ab", "c"});
  auto a_bc = (*v)->With({"a", "bc"});
  ASSERT_TRUE(ab && a_bc);
  EXPECT_NE(*ab, *a_bc);
  EXPECT_EQ(*ab, *(*v)->With({"ab", "c"}));
}

TEST(Registry, ConcurrentUpdatesAreNotLost) {
  Registry reg;
  auto c = reg.NewCounterVec({"c", "x", ""}, {"k"});
  auto h = reg.NewHistogramVec({"h", "x", ""}, {0.5}, {"k"});
  ASSERT_TRUE(c && h);
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string key = (i % 2) ? "odd" : "even";
        (*(*c)->With({key}))->Inc();
        (*(*h)->With({key}))->Observe(t % 2 ? 1.0 : 0.25);
      }
    });
  }
  // Reading while others write must not disturb them.
  for (int i = 0; i < 50; ++i) (void)reg.Text();
  for (auto& t : threads) t.join();
  EXPECT_EQ((*(*c)->With({"odd"}))->Value() + (*(*c)->With({"even"}))->Value(),
            uint64_t{kThreads * kEach});
  auto s = (*(*h)->With({"even"}))->Read();
  EXPECT_EQ(s.Count, uint64_t{kThreads * kEach / 2});
  EXPECT_EQ(s.Cumulative[0], uint64_t{kEach});  // two threads of 0.25, half of their values each
  EXPECT_DOUBLE_EQ(s.Sum, kEach / 2 * (0.25 * 2 + 1.0 * 2));
}

TEST(AppendFloat, CanonicalNumbers) {
  const std::pair<double, const char*> cases[] = {
      {0, "0.0"},
      {1, "1.0"},
      {-3, "-3.0"},
      {0.001, "0.001"},
      {0.25, "0.25"},
      {10, "10.0"},
      {1e-05, "1e-05"},
      {1e+21, "1e+21"},
      {123456789, "123456789.0"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (auto [v, want] : cases) {
    std::string out;
    AppendFloat(out, v);
    EXPECT_EQ(out, want) << v;
  }
}

}  // namespace
}  // namespace kyrix::metrics
