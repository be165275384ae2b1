/*
 * Tests the JSON-line and length-prefixed binary log handlers against what the protocol-buffer
 * library itself produces for the same LogRecord. `reference` builds the expected message from a
 * Record, and `sampleRecords` supplies records that stress time fractions, extreme levels,
 * escaping, control bytes, Unicode and partly filled request fields. `jsonLine` and `binaryFrame`
 * run one handler over one record into a MemoryWriter and require that handling succeeds in
 * exactly one write. Further tests cover the default trace level, repair of invalid UTF-8 and
 * records larger than the handler's stack buffer.
 */
#include "log/json_handler.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>

#include "log.pb.h"
#include "log/memory_writer.h"

namespace kyrix::log {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::MemoryWriter;

const Time kTime = Time{} + seconds(1729164741);  // 2024-10-17 11:32:21 UTC

// Bytes count down from 255, so the identity is fixed and has no zero byte.
mtls::Identity testIdentity() {
  std::array<uint8_t, 32> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(255 - i);
  return mtls::Identity(b);
}

// The LogRecord that the protocol-buffer library builds for r: the reference for both forms.
quexa::kms::LogRecord reference(const Record& r, bool trace) {
  quexa::kms::LogRecord m;
  m.set_level(static_cast<int32_t>(r.Level));
  // Flooring keeps the nanoseconds non-negative even before the epoch: -1.5 s gives seconds -2 and
  // nanos 500000000.
  auto secs = std::chrono::floor<seconds>(r.Time);
  m.mutable_time()->set_seconds(secs.time_since_epoch().count());
  m.mutable_time()->set_nanos(static_cast<int32_t>((r.Time - secs).count()));
  m.set_message(r.Message);
  // The caller decides whether frames are expected, so it matches the handler's TraceLevel choice.
  if (trace) {
    for (const Frame& f : r.Trace()) {
      auto* sf = m.add_trace();
      sf->set_function(std::string(f.Function));
      sf->set_file(std::string(f.File));
      sf->set_line(static_cast<uint32_t>(f.Line));
    }
  }
  // The request sub-message appears only when the record has request data.
  if (r.HasRequest()) {
    auto* q = m.mutable_req();
    q->set_method(r.Method);
    q->set_path(r.Path);
    q->set_identity(r.Identity.String());
    q->set_ip(r.IP);
  }
  return m;
}

// Each record returned by `add` is a reference into `out`, so it must be filled in before the next
// `add`, which may reallocate the vector.
std::vector<Record> sampleRecords() {
  std::vector<Record> out;
  auto add = [&](Level level, std::string msg, nanoseconds frac = {}) -> Record& {
    Record r;
    r.Level = level;
    r.Time = kTime + frac;
    r.Message = std::move(msg);
    out.push_back(std::move(r));
    return out.back();
  };
  add(Level::Info, "plain");
  add(Level::Debug, "millis", nanoseconds(120000000));
  add(Level::Warn, "micros", nanoseconds(123456000));
  add(Level::Error, "nanos", nanoseconds(1));
  add(static_cast<Level>(INT32_MIN), "min level");
  add(static_cast<Level>(INT32_MAX), "");
  add(Level::Info, "quotes \" and \\ and / and '");
  // The explicit length 24 keeps the embedded NUL and the " end" after it.
  add(Level::Info, std::string("controls \b\f\n\r\t \x01\x1f\x7f \0 end", 24));
  add(Level::Info, "html <b>&amp;</b>");
  add(Level::Info, "unicode é ß € 😀 \u00ad \u200b \u2028 \u2029 \ufeff \U0001D173 \U000E0001");
  add(Level::Info, "c1 \u0085 \u009f and after \u00a0");
  Record& req = add(Level::Error, "failed");
  req.Method = "PUT";
  req.Path = "/v1/kms/e<1>";
  req.Identity = testIdentity();
  req.IP = "192.0.2.7";
  // Frames is a fixed array read only up to FrameCount; the second frame has every field empty to
  // test omission of defaults inside a trace entry.
  req.Frames[0] = Frame{1, "kyrix::server::handle", "/src/server/h.cpp", 42};
  req.Frames[1] = Frame{2, "", "", 0};
  req.Frames[2] = Frame{3, "kyrix::x", "", 0};
  req.FrameCount = 3;
  Record& idOnly = add(Level::Warn, "id");
  idOnly.Identity = testIdentity();
  Record& ipOnly = add(Level::Info, "ip");
  ipOnly.IP = "::1";
  Record& epoch = add(Level::Info, "epoch");
  epoch.Time = Time{};
  Record& before = add(Level::Info, "before the epoch");
  before.Time = Time{} - nanoseconds(1500000000);
  return out;
}

// A null Error from Handle means success; more than one write would mean the line was split.
std::string jsonLine(const Record& r, HandlerOptions opts = {}) {
  auto w = std::make_shared<MemoryWriter>();
  EXPECT_FALSE(NewJSONHandler(w, std::move(opts))->Handle(r));
  EXPECT_EQ(w->Writes(), 1);
  return w->Data();
}

std::string binaryFrame(const Record& r, HandlerOptions opts = {}) {
  auto w = std::make_shared<MemoryWriter>();
  EXPECT_FALSE(NewProtoHandler(w, std::move(opts))->Handle(r));
  EXPECT_EQ(w->Writes(), 1);
  return w->Data();
}

TEST(JSONHandler, ExactLines) {
  Record r;
  r.Level = Level::Error;
  r.Time = kTime + nanoseconds(120000000);
  r.Message = "boom";
  r.Method = "GET";
  r.Path = "/v1/kms/e";
  r.Identity = testIdentity();
  r.IP = "::1";
  r.Frames[0] = Frame{1, "kyrix::server::Foo", "/x/a.cpp", 12};
  r.FrameCount = 1;
  // Error is written as level 8, and a 120 ms fraction prints as ".120" with trailing digits kept
  // to milliseconds.
  EXPECT_EQ(jsonLine(r),
            "{\"level\":8,\"time\":\"2024-10-17T11:32:21.120Z\",\"message\":\"boom\","
            "\"trace\":[{\"function\":\"kyrix::server::Foo\",\"file\":\"/x/a.cpp\",\"line\":12}],"
            "\"request\":{\"method\":\"GET\",\"path\":\"/v1/kms/e\",\"identity\":\"" +
                testIdentity().String() + "\",\"ip\":\"::1\"}}\n");

  // Default values are left out, as in the proto3 JSON mapping; frames only from ERROR on.
  Record info;
  info.Time = kTime;
  info.Message = "hello";
  info.Frames[0] = Frame{1, "f", "a.cpp", 1};
  info.FrameCount = 1;
  // The default level (0) is left out, and the frame is dropped because Info is below the default
  // trace level.
  EXPECT_EQ(jsonLine(info), "{\"time\":\"2024-10-17T11:32:21Z\",\"message\":\"hello\"}\n");
  HandlerOptions always;
  always.TraceLevel = Level::Debug;
  EXPECT_EQ(jsonLine(info, always),
            "{\"time\":\"2024-10-17T11:32:21Z\",\"message\":\"hello\",\"trace\":[{\"function\":"
            "\"f\",\"file\":\"a.cpp\",\"line\":1}]}\n");
}

TEST(JSONHandler, MatchesTheProtobufJSONMapping) {
  for (const Record& r : sampleRecords()) {
    for (bool trace : {false, true}) {
      HandlerOptions opts;
      // The lowest TraceLevel makes every record carry its frames; the highest suppresses them for
      // all sample records with frames.
      opts.TraceLevel = trace ? static_cast<Level>(INT32_MIN) : static_cast<Level>(INT32_MAX);
      std::string want;
      ASSERT_TRUE(google::protobuf::util::MessageToJsonString(reference(r, trace), &want).ok());
      EXPECT_EQ(jsonLine(r, opts), want + "\n") << r.Message;
    }
  }
}

TEST(ProtoHandler, LengthPrefixedBinaryRecords) {
  for (const Record& r : sampleRecords()) {
    for (bool trace : {false, true}) {
      HandlerOptions opts;
      opts.TraceLevel = trace ? static_cast<Level>(INT32_MIN) : static_cast<Level>(INT32_MAX);
      std::string got = binaryFrame(r, opts);
      ASSERT_GE(got.size(), 4u);
      auto* p = reinterpret_cast<const uint8_t*>(got.data());
      // The frame starts with the payload length as four big-endian bytes.
      uint32_t n = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
      EXPECT_EQ(n, got.size() - 4) << r.Message;
      // Byte for byte what the protocol-buffer library encodes.
      EXPECT_EQ(got.substr(4), reference(r, trace).SerializeAsString()) << r.Message;
    }
  }
}

TEST(ProtoHandler, DefaultTraceLevelIsError) {
  Record r;
  r.Time = kTime;
  r.Frames[0] = Frame{1, "f", "a.cpp", 3};
  r.FrameCount = 1;
  for (Level level : {Level::Debug, Level::Info, Level::Warn, Level::Error}) {
    r.Level = level;
    HandlerOptions opts;
    opts.Level = Level::Debug;
    quexa::kms::LogRecord m;
    ASSERT_TRUE(m.ParseFromString(binaryFrame(r, opts).substr(4)));
    // opts.Level is Debug so every record is handled; with the default trace level only Error
    // keeps its frame.
    EXPECT_EQ(m.trace_size(), level >= Level::Error ? 1 : 0);
    EXPECT_EQ(m.level(), static_cast<int32_t>(level));
  }
}

// Each invalid byte sequence becomes U+FFFD: the stray 0xFF and the truncated 0xC3 give one each,
// the three-byte surrogate gives three and the two-byte overlong form gives two.
TEST(ProtoHandler, InvalidUTF8IsRepairedSoEveryRecordDecodes) {
  Record r;
  r.Time = kTime;
  r.Level = Level::Error;
  r.Message = std::string("bad \xff end \xc3", 11);
  r.Path = "/p\xed\xa0\x80";                        // an encoded surrogate
  r.Frames[0] = Frame{1, "f\xc0\x80", "a.cpp", 3};  // an overlong encoding
  r.FrameCount = 1;
  quexa::kms::LogRecord m;
  ASSERT_TRUE(m.ParseFromString(binaryFrame(r).substr(4)));
  EXPECT_EQ(m.message(), "bad \uFFFD end \uFFFD");
  EXPECT_EQ(m.req().path(), "/p\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(m.trace(0).function(), "f\uFFFD\uFFFD");

  // The JSON form carries the same repaired text and must parse back into the same message.
  std::string line = jsonLine(r);
  EXPECT_NE(line.find("\"message\":\"bad \uFFFD end \uFFFD\""), std::string::npos) << line;
  quexa::kms::LogRecord fromJSON;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(line, &fromJSON).ok());
  EXPECT_EQ(fromJSON.message(), m.message());
}

// A message of 100000 bytes must still be encoded whole and decode to the same text.
TEST(ProtoHandler, RecordLongerThanTheStackBuffer) {
  Record r;
  r.Time = kTime;
  r.Message = std::string(100000, 'x');
  std::string got = binaryFrame(r);
  quexa::kms::LogRecord m;
  ASSERT_TRUE(m.ParseFromString(got.substr(4)));
  EXPECT_EQ(m.message(), r.Message);
}

}  // namespace
}  // namespace kyrix::log
