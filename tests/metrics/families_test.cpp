#include "metrics/families.h"

#include <gtest/gtest.h>

#include <sstream>

#include "metrics/proc_stat.h"
#include "support/status.h"
#include "sys/build_info.h"

namespace kyrix::metrics {
namespace {

using namespace std::chrono_literals;

// The value of the sample line that starts with `prefix` (name and labels), or NaN.
double sampleValue(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix + " ")) return std::stod(line.substr(prefix.size() + 1));
  }
  return std::nan("");
}

TEST(RequestCounter, RoundsToMilliseconds) {
  const std::pair<std::chrono::nanoseconds, double> cases[] = {
      {1400us, 0.001}, {1500us, 0.002},   {2500us, 0.003}, {400us, 0.0},
      {0ns, 0.0},      {999999ns, 0.001}, {10s, 10.0},     {3s + 499us, 3.0},
  };
  for (auto [d, want] : cases) EXPECT_EQ(RoundedSeconds(d), want) << d.count() << "ns";
}

TEST(RequestCounter, CountsByStatusAndObservesDuration) {
  Registry reg;
  auto rc = WithRequestCounter(reg);
  ASSERT_TRUE(rc) << rc.error();
  (*rc)->Observe("/v1/kms/", 200, 1400us);
  (*rc)->Observe("/v1/kms/", 200, 20ms);
  (*rc)->Observe("/v1/kms/", 404, 2s);

  std::string text = reg.Text();
  EXPECT_NE(text.find("# HELP http_request HTTP requests received. Paritioned by node, API and "
                      "status code.\n# TYPE http_request counter\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("# HELP http_request_duration_seconds HTTP request processing time. "
                      "Paritioned by node and API.\n# TYPE http_request_duration_seconds "
                      "histogram\n# UNIT http_request_duration_seconds seconds\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(sampleValue(text, "http_request_total{api=\"/v1/kms/\",status=\"200\"}"), 2);
  EXPECT_EQ(sampleValue(text, "http_request_total{api=\"/v1/kms/\",status=\"404\"}"), 1);

  const std::pair<const char*, double> buckets[] = {
      {"0.001", 1}, {"0.01", 1}, {"0.05", 2}, {"0.1", 2},  {"0.25", 2},
      {"0.5", 2},   {"1.0", 2},  {"3.0", 3},  {"10.0", 3}, {"+Inf", 3},
  };
  for (auto [le, n] : buckets) {
    EXPECT_EQ(sampleValue(text, std::string("http_request_duration_seconds_bucket{api=\"/v1/kms/"
                                            "\",le=\"") +
                                    le + "\"}"),
              n)
        << le;
  }
  EXPECT_DOUBLE_EQ(sampleValue(text, "http_request_duration_seconds_sum{api=\"/v1/kms/\"}"),
                   0.001 + 0.02 + 2);
  EXPECT_EQ(sampleValue(text, "http_request_duration_seconds_count{api=\"/v1/kms/\"}"), 3);
}

TEST(ClusterInfo, CarriesClusterIDAndBuild) {
  Registry reg;
  ASSERT_OK(WithClusterInfo(reg, "0b7a\"c"));
  auto info = sys::ReadBinaryInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(reg.Text(),
            "# HELP cluster Cluster information including the cluster ID that is unique for each "
            "cluster and identical on all cluster nodes.\n"
            "# TYPE cluster info\n"
            "cluster_info{cluster_id=\"0b7a\\\"c\",version=\"" +
                info->Version + "\",commit=\"" + info->CommitID + "\"} 1\n# EOF\n");
  // A second registration of the same family is refused.
  EXPECT_TRUE(WithClusterInfo(reg, "x"));
}

TEST(ClusterInfo, FollowsANewClusterID) {
  Registry reg;
  ASSERT_OK(WithClusterInfo(reg, "first"));
  ASSERT_OK(SetClusterID(reg, "second"));
  const std::string text = reg.Text();
  EXPECT_NE(text.find("cluster_info{cluster_id=\"second\","), std::string::npos) << text;
  EXPECT_EQ(text.find("first"), std::string::npos) << text;
  // Only a registered info family, and only with one value per label.
  EXPECT_TRUE(reg.SetInfo("runtime", {"x"}));
  EXPECT_TRUE(reg.SetInfo("cluster", {"only-one"}));
  EXPECT_NE(reg.Text().find("cluster_id=\"second\""), std::string::npos);
}

TEST(Runtime, RegistersEveryFamilyAndMeasures) {
  Registry reg;
  auto rt = WithRuntime(reg);
  ASSERT_TRUE(rt) << rt.error();
  (*rt)->Measure();
  std::string text = reg.Text();

  const char* typed[] = {
      "# TYPE runtime info",
      "# TYPE runtime_cpu_time_seconds gauge",
      "# TYPE runtime_cpu_time_user_seconds gauge",
      "# TYPE runtime_cpu_time_idle_seconds gauge",
      "# TYPE runtime_gc_time_seconds gauge",
      "# TYPE runtime_gc_time_pause_seconds gauge",
      "# TYPE runtime_gc_cycles gauge",
      "# TYPE runtime_mem_bytes gauge",
      "# TYPE runtime_mem_heap_bytes gauge",
      "# TYPE runtime_mem_heap_objects gauge",
      "# TYPE runtime_mem_stack_bytes gauge",
      "# TYPE runtime_threads gauge",
      "# TYPE runtime_routines gauge",
      "# TYPE runtime_routines_block_seconds gauge",
      "# HELP runtime_cpu_time_idle_seconds Estimated total available CPU time not spent "
      "executing any user or runtime code. The part of 'runtime_cpu_time_total' that was unused\n",
      "# HELP runtime_mem_bytes All memory mapped by the runtime into the current process as "
      "read-write. Does not include externally mapped memory, like a mmap file.\n",
      "# HELP runtime_routines The number of concurrent coroutines executing user-level code "
      "simultaneously.\n",
  };
  for (const char* line : typed) EXPECT_NE(text.find(line), std::string::npos) << line;

  auto info = sys::ReadBinaryInfo();
  ASSERT_TRUE(info);
  EXPECT_NE(text.find("runtime_info{version=\"" + info->Runtime + "\",os=\"linux\",arch=\"" +
                      sys::Arch() + "\",compiler=\"" + info->Compiler + "\"} 1\n"),
            std::string::npos);

  double total = sampleValue(text, "runtime_cpu_time_seconds");
  double user = sampleValue(text, "runtime_cpu_time_user_seconds");
  double idle = sampleValue(text, "runtime_cpu_time_idle_seconds");
  // Process start and uptime have a resolution of 10 ms: a young process may show 0.
  EXPECT_GE(total, 0);
  EXPECT_GE(user, 0);
  EXPECT_GE(idle, 0);
  EXPECT_NEAR(idle, std::max(0.0, total - user), 1e-6);
  EXPECT_EQ(sampleValue(text, "runtime_gc_cycles"), 0);
  EXPECT_GT(sampleValue(text, "runtime_mem_bytes"), 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers replace the allocator, whose statistics are then not available.
  EXPECT_GT(sampleValue(text, "runtime_mem_heap_bytes"), 0);
  EXPECT_GT(sampleValue(text, "runtime_mem_heap_objects"), 0);
#endif
  EXPECT_GT(sampleValue(text, "runtime_mem_stack_bytes"), 0);
  EXPECT_GE(sampleValue(text, "runtime_threads"), 1);
  EXPECT_GE(sampleValue(text, "runtime_routines"), 1);
}

TEST(ProcStat, Parses) {
  // A command name with spaces and parentheses must not shift the fields.
  std::string line =
      "4242 (kyrix (a) b) S 1 4242 4242 0 -1 4194560 1000 0 0 0 250 50 0 0 20 0 9 0 123400 "
      "1000000 500 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
  auto st = ParseProcStat(line, 100);
  ASSERT_TRUE(st) << st.error();
  EXPECT_DOUBLE_EQ(st->UserSeconds, 2.5);
  EXPECT_DOUBLE_EQ(st->SystemSeconds, 0.5);
  EXPECT_DOUBLE_EQ(st->StartSeconds, 1234);

  const char* bad[] = {
      "",
      "4242 kyrix S 1",                       // no command name
      "4242 (kyrix) S 1 2 3 4 5 6 7 8 9 10",  // cut short
      "4242 (kyrix) S 1 4242 4242 0 -1 4194560 1000 0 0 0 x 50 0 0 20 0 9 0 1 1",
  };
  for (const char* b : bad) EXPECT_FALSE(ParseProcStat(b, 100)) << b;
  EXPECT_FALSE(ParseProcStat(line, 0));

  auto self = ReadProcStat();
  ASSERT_TRUE(self) << self.error();
  auto up = ReadUptime();
  ASSERT_TRUE(up) << up.error();
  EXPECT_LE(self->StartSeconds, *up);
}

}  // namespace
}  // namespace kyrix::metrics
