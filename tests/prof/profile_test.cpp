/*
 * Tests the pieces that profiles are built from. The Symbolizer turns code addresses into
 * demangled names and the mappings that hold them, CaptureStack records its caller as the first
 * frame, and ProfileBuilder collects samples with stacks, values and labels and writes them as a
 * pprof profile. Each builder test writes to an in-memory or an always-failing writer and reads
 * the output back with the pprof reader. Two noinline functions supply addresses with known names
 * to serve as frames.
 */
#include "prof/profile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "prof/stack.h"
#include "prof/symbolize.h"
#include "support/pprof_reader.h"
#include "support/status.h"

namespace kyrix::prof {
namespace {

class stringWriter final : public io::Writer {
 public:
  Error Write(std::span<const uint8_t> d) override {
    data.append(reinterpret_cast<const char*>(d.data()), d.size());
    return {};
  }
  std::string data;
};

// Every write fails with the same message, so the tests can check that Write and WriteGzip return
// a writer's error unchanged.
class failingWriter final : public io::Writer {
 public:
  Error Write(std::span<const uint8_t>) override { return Error::New("disk full"); }
};

// Functions with known names whose addresses serve as stack frames.
[[gnu::noinline]] int profileTestOuter(int x) { return x * 3 + 1; }
[[gnu::noinline]] int profileTestInner(int x) { return x * 5 + 2; }

// Gives a function's address in the numeric form that Lookup, MappingOf and AddSample take.
uintptr_t addressOf(int (*fn)(int)) { return reinterpret_cast<uintptr_t>(fn); }

TEST(Symbolizer, NamesFunctionsAndMappings) {
  Symbolizer sym = Symbolizer::ForProcess();
  // One byte past the entry point, so the lookup is of an address inside the function rather than
  // its first byte.
  const uintptr_t inner = addressOf(profileTestInner) + 1;
  auto s = sym.Lookup(inner);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Name, "kyrix::prof::(anonymous namespace)::profileTestInner(int)");
  // SystemName is the mangled symbol, which under the Itanium C++ ABI begins with _Z.
  EXPECT_TRUE(s->SystemName.starts_with("_Z")) << s->SystemName;
  // MappingOf gives an index into Mappings(), or -1 when no mapping holds the address, as the 0x10
  // check below shows.
  const int m = sym.MappingOf(inner);
  ASSERT_GE(m, 0);
  const Mapping& mp = sym.Mappings()[static_cast<size_t>(m)];
  EXPECT_LE(mp.Start, inner);
  EXPECT_GT(mp.Limit, inner);
  EXPECT_FALSE(mp.File.empty());
  EXPECT_FALSE(mp.BuildID.empty());
  // Shared libraries are named through their dynamic symbols.
  auto libc = sym.Lookup(reinterpret_cast<uintptr_t>(&::write));
  ASSERT_TRUE(libc);
  EXPECT_NE(libc->Name.find("write"), std::string::npos) << libc->Name;
  // Address 0x10 lies in no mapping of the process, so both lookups find nothing.
  EXPECT_EQ(sym.MappingOf(0x10), -1);
  EXPECT_FALSE(sym.Lookup(0x10));
}

TEST(Symbolizer, CapturedStacksNameTheirCallers) {
  uintptr_t stack[kMaxDepth];
  // stack[0] must be this test's own function, so the capture starts at its caller and not inside
  // CaptureStack.
  const int n = CaptureStack(stack, kMaxDepth, 0);
  ASSERT_GT(n, 1);
  Symbolizer sym = Symbolizer::ForProcess();
  auto first = sym.Lookup(stack[0]);
  ASSERT_TRUE(first);
  EXPECT_NE(first->Name.find("CapturedStacksNameTheirCallers"), std::string::npos) << first->Name;
}

TEST(ProfileBuilder, EncodesTheStandardSchema) {
  // Two sample types, the period type "contentions" and period 7; the header checks below expect
  // these back unchanged.
  ProfileBuilder b({{"samples", "count"}, {"delay", "nanoseconds"}}, {"contentions", "count"}, 7);
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  b.SetTime(start, std::chrono::seconds(3));
  const uintptr_t inner = addressOf(profileTestInner) + 1, outer = addressOf(profileTestOuter) + 1;
  const uintptr_t stack[] = {inner, outer};
  // v2 holds a negative count and a value beyond 32 bits, to show that values survive encoding; v3
  // has one value for two sample types.
  const int64_t v1[] = {2, 300}, v2[] = {-5, 1LL << 40}, v3[] = {1};
  b.AddSample(stack, v1, {Label::Text("thread", "worker"), Label::Number("bytes", 64, "bytes")});
  b.AddSample(std::span<const uintptr_t>(stack, 1), v2);
  // An empty stack with a placeholder name becomes a single frame carrying that name, as the stack
  // check below shows.
  b.AddSample({}, v3, {}, "[stack unavailable]");
  EXPECT_EQ(b.Samples(), 3u);

  stringWriter out;
  ASSERT_OK(b.Write(out));
  std::string why;
  auto p = testing::ParsePProf(out.data, &why);
  ASSERT_TRUE(p) << why;

  ASSERT_EQ(p->SampleTypes.size(), 2u);
  EXPECT_EQ(p->SampleTypes[1].Type, "delay");
  EXPECT_EQ(p->SampleTypes[1].Unit, "nanoseconds");
  EXPECT_EQ(p->PeriodType.Type, "contentions");
  EXPECT_EQ(p->Period, 7);
  // TimeNanos is the start time in nanoseconds since the epoch: 1,700,000,000 s times 1e9.
  EXPECT_EQ(p->TimeNanos, 1700000000LL * 1000000000LL);
  EXPECT_EQ(p->DurationNanos, 3LL * 1000000000LL);

  ASSERT_EQ(p->Samples.size(), 3u);
  EXPECT_EQ(p->Samples[0].Values, (std::vector<int64_t>{2, 300}));
  EXPECT_EQ(p->Samples[1].Values, (std::vector<int64_t>{-5, 1LL << 40}));
  // A missing value counts as 0.
  EXPECT_EQ(p->Samples[2].Values, (std::vector<int64_t>{1, 0}));
  const std::string innerName = "kyrix::prof::(anonymous namespace)::profileTestInner(int)";
  const std::string outerName = "kyrix::prof::(anonymous namespace)::profileTestOuter(int)";
  EXPECT_EQ(p->Stack(p->Samples[0]), (std::vector<std::string>{innerName, outerName}));
  EXPECT_EQ(p->Stack(p->Samples[1]), (std::vector<std::string>{innerName}));
  EXPECT_EQ(p->Stack(p->Samples[2]), (std::vector<std::string>{"[stack unavailable]"}));
  // One location per address, one function per symbol.
  EXPECT_EQ(p->Locations.size(), 3u);
  EXPECT_EQ(p->Functions.size(), 3u);
  EXPECT_EQ(p->Samples[0].LocationIDs[0], p->Samples[1].LocationIDs[0]);

  ASSERT_EQ(p->Samples[0].Labels.size(), 2u);
  EXPECT_EQ(p->Samples[0].Labels[0].Key, "thread");
  EXPECT_EQ(p->Samples[0].Labels[0].Str, "worker");
  EXPECT_EQ(p->Samples[0].Labels[1].Key, "bytes");
  EXPECT_EQ(p->Samples[0].Labels[1].Num, 64);
  EXPECT_EQ(p->Samples[0].Labels[1].NumUnit, "bytes");

  // The code's mapping is described, with the file, its build ID, and complete symbols.
  const auto& loc = p->location(p->Samples[0].LocationIDs[0]);
  EXPECT_EQ(loc.Address, inner);
  bool found = false;
  for (const auto& m : p->Mappings) {
    if (m.ID != loc.MappingID) continue;
    found = true;
    EXPECT_LE(m.Start, inner);
    EXPECT_GT(m.Limit, inner);
    EXPECT_FALSE(m.File.empty());
    EXPECT_FALSE(m.BuildID.empty());
  }
  EXPECT_TRUE(found);
}

TEST(ProfileBuilder, EmptyProfileIsValid) {
  ProfileBuilder b({{"threads", "count"}}, {"threads", "count"}, 1);
  stringWriter out;
  ASSERT_OK(b.Write(out));
  auto p = testing::ParsePProf(out.data);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Samples.empty());
  EXPECT_EQ(p->SampleTypes.size(), 1u);
}

TEST(ProfileBuilder, WriterErrorsAreReturned) {
  ProfileBuilder b({{"threads", "count"}}, {"threads", "count"}, 1);
  failingWriter w;
  // Both the builder's Write and WriteGzip must pass on the writer's own message.
  EXPECT_EQ(b.Write(w).Message(), "disk full");
  const uint8_t data[] = {1, 2, 3};
  EXPECT_EQ(WriteGzip(w, data).Message(), "disk full");
}

}  // namespace
}  // namespace kyrix::prof
