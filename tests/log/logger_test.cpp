/*
 * Exercises Logger end to end over MultiHandler, Subscription, TermHandler and HandlerWriter. A
 * Logger's Handler() is a fan-out handler with a history ring of the last 10000 records and a
 * member list, newest first, where each member decides by its own level whether to take a record.
 * A record is stored only when some member is enabled for it. The tests cover level filtering,
 * caller and stack frames, logging during thread exit, fan-out errors, history wrap-around and
 * time queries, subscribers that never read, asynchronous terminal writes, and member changes
 * under concurrent logging.
 */
#include "log/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/context.h"
#include "log/handler_writer.h"
#include "log/memory_writer.h"
#include "log/subscription.h"
#include "log/term_handler.h"
#include "support/status.h"

namespace kyrix::log {
namespace {

using namespace std::chrono_literals;
using testing::MemoryWriter;

// Waits for a future with a generous deadline; a call that blocks shows up as a failure, not
// as a hung test.
template <class T>
bool finishes(std::future<T>& f) {
  // Sixty seconds is far above any expected wait, so only a call that is truly stuck fails.
  return f.wait_for(60s) == std::future_status::ready;
}

// Builds a terminal handler that renders into memory with the given level source, for tests that
// need the printed lines.
std::shared_ptr<TermHandler> termAt(std::shared_ptr<MemoryWriter> w, LevelSource level) {
  HandlerOptions o;
  o.Level = std::move(level);
  return NewTermHandler(std::move(w), o);
}

// Counts newline characters, that is, finished log lines in the writer's output.
size_t lines(const std::string& s) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

TEST(Logger, DisabledLevelsAreNeitherWrittenNorStored) {
  auto w = std::make_shared<MemoryWriter>();
  Logger logger = New(termAt(w, Level::Warn));
  logger.Debugf("debug {}", 1);
  logger.Infof("info {}", 2);
  // Debug and Info are below Warn, so nothing reaches the writer. Since no member wants these
  // records, the history stays empty too.
  EXPECT_EQ(w->Writes(), 0);
  EXPECT_TRUE(logger.Handler()->Records().empty());

  logger.Warnf("warn {}", 3);
  logger.Errorf("error {}", 4);
  EXPECT_NE(w->Data().find("WARN  warn 3\n"), std::string::npos);
  EXPECT_NE(w->Data().find("ERROR error 4\n"), std::string::npos);
  // One write per record, so two records give exactly two writes.
  EXPECT_EQ(w->Writes(), 2);
  ASSERT_EQ(logger.Handler()->Records().size(), 2u);

  // A member at DEBUG makes DEBUG records enter the history and reach it, not the terminal.
  auto sub = std::make_shared<Subscription>(Level::Debug, 16);
  // Add returns true for a member not yet present.
  ASSERT_TRUE(logger.Handler()->Add(sub));
  logger.Debugf("now {}", "stored");
  auto records = logger.Handler()->Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records.back().Message, "now stored");
  EXPECT_EQ(records.back().Level, Level::Debug);
  auto got = sub->TryNext();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Message, "now stored");
  // The terminal stays at Warn, so the Debug record goes only to the subscription and the history.
  EXPECT_EQ(w->Data().find("now stored"), std::string::npos);
}

TEST(Logger, LevelVarChangesTakeEffectAtOnce) {
  auto w = std::make_shared<MemoryWriter>();
  auto level = std::make_shared<LevelVar>(Level::Warn);
  Logger logger = New(termAt(w, level));
  // Enabled reads the LevelVar at every call, so the Set calls below apply to the very next record
  // without rebuilding the handler.
  EXPECT_FALSE(logger.Enabled(Level::Info));
  logger.Infof("a");
  level->Set(Level::Info);
  EXPECT_TRUE(logger.Enabled(Level::Info));
  logger.Infof("b");
  level->Set(Level::Error);
  logger.Warnf("c");
  logger.Errorf("d");
  std::string out = w->Data();
  // "a" was logged before the level was lowered and "c" after it was raised to Error, so neither
  // line appears.
  EXPECT_EQ(out.find(" a\n"), std::string::npos);
  EXPECT_NE(out.find("INFO  b\n"), std::string::npos);
  EXPECT_EQ(out.find(" c\n"), std::string::npos);
  EXPECT_NE(out.find("ERROR d\n"), std::string::npos);
}

TEST(Logger, MessagesAttributesAndFormatting) {
  auto sub = std::make_shared<Subscription>(Level::Debug, 16);
  // A Subscription at Debug with room for 16 records, handed directly to New, so every record
  // logged here can be read back in order.
  Logger logger = New(sub);
  std::array<uint8_t, 32> idBytes{};
  idBytes[0] = 9;
  // The identity is built from 32 bytes with only the first byte set to 9, and the record's copy
  // is compared against it below.
  mtls::Identity id(idBytes);
  logger.Log(Level::Error, "internal error",
             RequestAttrs{.Method = "POST", .Path = "/v1/kms/x", .IP = "10.0.0.1", .Identity = id});
  std::string dynamic = "dyn";
  logger.Log(Level::Info, dynamic);
  // Level 2 lies between Info and Warn; the record keeps that raw value.
  logger.Logf(static_cast<Level>(2), "{}-{:03d}", "fmt", 7);
  // The format has two placeholders but only one argument. The call returns normally, and the
  // message holds both the format text and a bad log format note.
  logger.Infof(fmt::runtime("{} {}"), 1);  // a broken run-time format keeps its text

  auto r = sub->TryNext();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Message, "internal error");
  EXPECT_EQ(r->Method, "POST");
  EXPECT_EQ(r->Path, "/v1/kms/x");
  EXPECT_EQ(r->IP, "10.0.0.1");
  EXPECT_EQ(r->Identity, id);
  EXPECT_LE(r->Time, std::chrono::system_clock::now());
  // Time is taken when the record is logged: not later than now and within the last hour.
  EXPECT_GT(r->Time, std::chrono::system_clock::now() - 1h);
  r = sub->TryNext();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Message, "dyn");
  EXPECT_FALSE(r->HasRequest());  // nothing left over from the previous record
  r = sub->TryNext();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Message, "fmt-007");
  EXPECT_EQ(r->Level, static_cast<Level>(2));
  r = sub->TryNext();
  ASSERT_TRUE(r);
  EXPECT_NE(r->Message.find("{} {}"), std::string::npos);
  EXPECT_NE(r->Message.find("bad log format"), std::string::npos);

  // A default Logger has no handler, so even Error is disabled and the Errorf call is dropped.
  Logger none;
  EXPECT_FALSE(none.Enabled(Level::Error));
  none.Errorf("goes nowhere");
}

TEST(Logger, FirstFrameIsTheLoggingCall) {
  auto sub = std::make_shared<Subscription>(Level::Debug, 16);
  Logger logger = New(sub);
  // clang-format off
  const int line = __LINE__; logger.Infof("info");
  // clang-format on
  auto r = sub->TryNext();
  ASSERT_TRUE(r);
  // For an Info record only one frame, the logging call itself, is captured.
  ASSERT_EQ(r->FrameCount, 1);
  EXPECT_EQ(r->Frames[0].File, __FILE__);
  EXPECT_EQ(r->Frames[0].Line, line);
  EXPECT_NE(r->Frames[0].Function.find("FirstFrameIsTheLoggingCall"), std::string_view::npos)
      << r->Frames[0].Function;
  // The function name is stored without its parameter list.
  EXPECT_EQ(r->Frames[0].Function.find('('), std::string_view::npos) << r->Frames[0].Function;

  // The second argument to New configures the Logger; turning caller capture off leaves records
  // with no frames at all.
  Logger quiet = New(sub, [](Logger& l) { l.SetCaptureCaller(false); });
  quiet.Warnf("no frames");
  r = sub->TryNext();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->FrameCount, 0);
}

// Nests depth calls before logging at Error. With a depth of 40 the stack is deep enough to be cut
// at Record::kMaxFrames.
[[gnu::noinline]] void recurse(Logger& logger, int depth) {
  if (depth == 0) {
    logger.Errorf("deep");
  } else {
    recurse(logger, depth - 1);
  }
  asm volatile("");  // no tail call: every level keeps its frame
}

// Three non-inlined levels, each followed by an empty asm, so every call keeps its own frame and
// the frame order can be checked by function name.
[[gnu::noinline]] void innerCall(Logger& logger) {
  logger.Errorf("inner");
  asm volatile("");
}
[[gnu::noinline]] void middleCall(Logger& logger) {
  innerCall(logger);
  asm volatile("");
}
[[gnu::noinline]] void outerCall(Logger& logger) {
  middleCall(logger);
  asm volatile("");
}

TEST(Logger, ErrorRecordsCarryTheStack) {
  auto sub = std::make_shared<Subscription>(Level::Debug, 16);
  Logger logger = New(sub);

  logger.Errorf("shallow");
  auto r = sub->TryNext();
  ASSERT_TRUE(r);
  // Error records carry the whole stack, more than the single caller frame of lower levels, but
  // never more than kMaxFrames.
  EXPECT_GT(r->FrameCount, 1);
  EXPECT_LE(r->FrameCount, Record::kMaxFrames);
  EXPECT_EQ(r->Frames[0].File, __FILE__);

  // Innermost first, each function once.
  outerCall(logger);
  r = sub->TryNext();
  ASSERT_TRUE(r);
  // At least four frames: the three helpers and the test body.
  ASSERT_GE(r->FrameCount, 4);
  EXPECT_TRUE(r->Frames[0].Function.ends_with("innerCall")) << r->Frames[0].Function;
  EXPECT_TRUE(r->Frames[1].Function.ends_with("middleCall")) << r->Frames[1].Function;
  EXPECT_TRUE(r->Frames[2].Function.ends_with("outerCall")) << r->Frames[2].Function;
  EXPECT_NE(r->Frames[3].Function.find("ErrorRecordsCarryTheStack"), std::string_view::npos)
      << r->Frames[3].Function;

  recurse(logger, 40);
  r = sub->TryNext();
  ASSERT_TRUE(r);
  // Forty-one nested recurse frames exceed the cap. Because the innermost frames come first, every
  // kept frame is recurse.
  ASSERT_EQ(r->FrameCount, Record::kMaxFrames);
  EXPECT_EQ(r->Frames[0].File, __FILE__);
  for (int i = 0; i < r->FrameCount; ++i) {
    EXPECT_NE(r->Frames[i].Function.find("recurse"), std::string_view::npos)
        << i << ": " << r->Frames[i].Function;
  }

  // On a thread of its own the stack ends at the thread's function, before the runtime's
  // start-up code.
  std::thread([&] { recurse(logger, 2); }).join();
  r = sub->TryNext();
  ASSERT_TRUE(r);
  ASSERT_GE(r->FrameCount, 3);
  // Fewer frames than the cap, so the walk stopped at the thread's own function instead of filling
  // up with runtime frames.
  EXPECT_LT(r->FrameCount, Record::kMaxFrames);
  for (int i = 0; i < r->FrameCount; ++i) {
    std::string_view fn = r->Frames[i].Function;
    EXPECT_FALSE(fn.starts_with("std::thread::")) << fn;
    EXPECT_NE(fn, "start_thread");
    EXPECT_NE(fn, "clone3");
  }
}

// Logs from its destructor. As a thread_local it runs during thread teardown.
struct LogsOnExit {
  Logger* logger;
  ~LogsOnExit() { logger->Infof("at thread exit"); }
};

TEST(Logger, LoggingFromThreadExitDestructors) {
  auto sub = std::make_shared<Subscription>(Level::Info, 8);
  Logger logger = New(sub);
  std::thread([&] {
    // Constructed before the logger's per-thread state, so destroyed after it.
    thread_local LogsOnExit onExit{&logger};
    (void)onExit;
    logger.Infof("running");
  }).join();
  auto records = logger.Handler()->Records();
  // Both records arrive, and the one logged during thread exit comes last, after the logger's
  // per-thread state has been destroyed.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Message, "running");
  EXPECT_EQ(records[1].Message, "at thread exit");
}

TEST(Logger, LoggersOnOneMultiHandlerShareHistoryAndMembers) {
  auto w = std::make_shared<MemoryWriter>();
  // A MultiHandler passed to New is used as it is, so both loggers share its history and members.
  auto multi = std::make_shared<MultiHandler>(termAt(w, Level::Info));
  Logger a = New(multi), b = New(multi);
  // Handler() returns the very object that was passed in, not a wrapper around it.
  EXPECT_EQ(a.Handler(), multi);
  a.Infof("from a");
  b.Infof("from b");
  auto records = multi->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Message, "from a");
  EXPECT_EQ(records[1].Message, "from b");
  // Exactly one terminal line per logger.
  EXPECT_EQ(lines(w->Data()), 2u);
}

// Counts the records it gets and returns a fixed error.
struct Probe : Handler {
  // The default error is empty, meaning success, and the default minimum of Debug accepts every
  // named level.
  explicit Probe(Error e = {}, Level min = Level::Debug) : err(std::move(e)), min(min) {}
  // MultiHandler consults this before handing a record to the member.
  bool Enabled(Level l) const override { return l >= min; }
  Error Handle(const Record&) override {
    ++calls;
    return err;
  }
  Error err;
  Level min;
  // Atomic because members can be called from several logging threads.
  std::atomic<int> calls{0};
};

TEST(MultiHandler, AddAndRemove) {
  MultiHandler m;
  auto a = std::make_shared<Probe>(), b = std::make_shared<Probe>();
  EXPECT_FALSE(m.Enabled(Level::Error));  // no members
  // Null is refused with false, as are a duplicate and, further below, the handler itself.
  EXPECT_FALSE(m.Add(nullptr));
  EXPECT_TRUE(m.Add(a));
  EXPECT_FALSE(m.Add(a));
  EXPECT_TRUE(m.Add(b));
  // Members lists in reverse order of adding.
  EXPECT_EQ(m.Members(), (std::vector<std::shared_ptr<Handler>>{b, a}));  // newest first
  EXPECT_FALSE(m.Remove(nullptr));
  // A fresh Probe that was never added is not found, so Remove returns false.
  EXPECT_FALSE(m.Remove(std::make_shared<Probe>()));
  EXPECT_TRUE(m.Remove(a));
  EXPECT_FALSE(m.Remove(a));
  EXPECT_EQ(m.Members(), (std::vector<std::shared_ptr<Handler>>{b}));
  // Enabled is true when any member is enabled. With b at Debug left, Debug is on; with no
  // members, even Error is off.
  EXPECT_TRUE(m.Enabled(Level::Debug));
  EXPECT_TRUE(m.Remove(b));
  EXPECT_FALSE(m.Enabled(Level::Error));

  // A fan-out handler in its own member list would hand records to itself forever.
  auto self = std::make_shared<MultiHandler>();
  EXPECT_FALSE(self->Add(self));
}

TEST(MultiHandler, FirstErrorWinsAndEveryEnabledMemberRuns) {
  MultiHandler m;
  // Added in this order; newest first, they run as failing1, disabled, failing2, last.
  auto last = std::make_shared<Probe>();
  auto failing2 = std::make_shared<Probe>(Error::New("second"));
  auto disabled = std::make_shared<Probe>(Error::New("disabled"), Level::Error);
  auto failing1 = std::make_shared<Probe>(Error::New("first"));
  for (auto& h : std::vector<std::shared_ptr<Probe>>{last, failing2, disabled, failing1}) {
    m.Add(h);
  }
  Record r;
  r.Level = Level::Info;
  // failing1 runs first and its error is returned. failing2's later error is ignored, but failing2
  // and last still run. disabled, with an Error minimum, is skipped for this Info record.
  Error err = m.Handle(r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "first");
  EXPECT_EQ(failing1->calls, 1);
  EXPECT_EQ(disabled->calls, 0);
  EXPECT_EQ(failing2->calls, 1);
  EXPECT_EQ(last->calls, 1);
}

TEST(MultiHandler, WithoutMembersRecordsAreDropped) {
  MultiHandler m;
  Record r;
  // With no members Handle succeeds and stores nothing, because no member is enabled for the
  // record.
  EXPECT_OK(m.Handle(r));
  EXPECT_TRUE(m.Records().empty());
}

// Builds a record timed 1000+i seconds after the clock's epoch, with message i, so both order and
// times can be checked through the message.
Record numbered(int i) {
  Record r;
  r.Time = Time{} + std::chrono::seconds(1000 + i);
  r.Message = std::to_string(i);
  return r;
}

TEST(MultiHandler, HistoryKeepsExactlyTheLast10000) {
  // The Probe member is enabled for every level, so each record enters the history.
  MultiHandler m(std::make_shared<Probe>());
  for (int i = 0; i < 3; ++i) ASSERT_OK(m.Handle(numbered(i)));
  auto few = m.Records();
  ASSERT_EQ(few.size(), 3u);
  EXPECT_EQ(few[0].Message, "0");
  EXPECT_EQ(few[2].Message, "2");

  for (int i = 3; i < 10000; ++i) ASSERT_OK(m.Handle(numbered(i)));
  auto full = m.Records();
  ASSERT_EQ(full.size(), 10000u);
  EXPECT_EQ(full.front().Message, "0");
  EXPECT_EQ(full.back().Message, "9999");

  for (int i = 10000; i < 10005; ++i) ASSERT_OK(m.Handle(numbered(i)));
  auto wrapped = m.Records();
  ASSERT_EQ(wrapped.size(), 10000u);
  for (size_t k = 0; k < wrapped.size(); ++k) {
    // After 10005 records, the five oldest (0 to 4) are gone and entry k holds message k+5.
    ASSERT_EQ(wrapped[k].Message, std::to_string(k + 5)) << k;  // the sixth record comes first
  }
}

TEST(MultiHandler, RecordsSinceATime) {
  MultiHandler m(std::make_shared<Probe>());
  for (int i = 0; i < 10; ++i) ASSERT_OK(m.Handle(numbered(i)));
  auto at = [](int i) { return Time{} + std::chrono::seconds(1000 + i); };

  // RecordsSince includes records at exactly the given time: at(5) gives records 5 to 9, five in
  // all.
  auto from5 = m.RecordsSince(at(5));
  ASSERT_EQ(from5.size(), 5u);
  EXPECT_EQ(from5.front().Message, "5");
  EXPECT_EQ(from5.back().Message, "9");
  // A time just after record 4 starts the result at record 5.
  EXPECT_EQ(m.RecordsSince(at(4) + std::chrono::milliseconds(1)).front().Message, "5");
  EXPECT_EQ(m.RecordsSince(at(-100)).size(), 10u);
  // A time after the newest record gives an empty result.
  EXPECT_TRUE(m.RecordsSince(at(10)).empty());

  // Across the ring's wrap-around.
  for (int i = 10; i < 10007; ++i) ASSERT_OK(m.Handle(numbered(i)));
  // After 10007 records the ring holds 7 to 10006. From 10004 that leaves 10004, 10005 and 10006,
  // and a time before all of them returns the full 10000.
  auto tail = m.RecordsSince(at(10004));
  ASSERT_EQ(tail.size(), 3u);
  EXPECT_EQ(tail[0].Message, "10004");
  EXPECT_EQ(m.RecordsSince(at(0)).size(), 10000u);
}

TEST(Subscription, ReaderThatNeverReadsDoesNotBlockLogging) {
  auto sub = std::make_shared<Subscription>(Level::Debug, 8);
  Logger logger = New(sub);
  auto done = std::async(std::launch::async, [&] {
    // Nobody reads while the 1000 records arrive.
    for (int i = 0; i < 1000; ++i) logger.Debugf("r{}", i);
  });
  ASSERT_TRUE(finishes(done));
  // With a queue of 8, the first 8 records are kept and the later 992 are dropped and counted, so
  // logging never waits for the reader.
  EXPECT_EQ(sub->Dropped(), 992u);
  for (int i = 0; i < 8; ++i) {
    auto r = sub->TryNext();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Message, "r" + std::to_string(i));
  }
  EXPECT_FALSE(sub->TryNext());
  // The history still keeps all 1000 records because the subscription is enabled for Debug.
  EXPECT_EQ(logger.Handler()->Records().size(), 1000u);
}

TEST(Subscription, NextDeliversAcrossThreadsAndEnds) {
  auto sub = std::make_shared<Subscription>(Level::Info, 64);
  Logger logger = New(sub);
  Context ctx = Context::WithCancel(Context::Background());
  std::atomic<int> taken{0};
  auto reader = std::async(std::launch::async, [&] {
    std::vector<std::string> got;
    // Next waits for a record and returns empty once the context is cancelled or the subscription
    // is closed.
    while (auto r = sub->Next(ctx)) {
      got.push_back(r->Message);
      ++taken;
    }
    return got;
  });
  logger.Infof("one");
  // Debug is below the subscription's Info level, so the reader gets only "one" and "two".
  logger.Debugf("filtered");
  logger.Warnf("two");
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Polls up to 60 s until the reader holds both records, so the cancel cannot overtake their
  // delivery.
  while (taken < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ctx.Cancel();  // ends the reader's wait for a third record
  ASSERT_TRUE(finishes(reader));
  EXPECT_EQ(reader.get(), (std::vector<std::string>{"one", "two"}));

  // Closing returns what is queued, then the end.
  auto sub2 = std::make_shared<Subscription>(Level::Info, 4);
  Record r;
  r.Message = "queued";
  ASSERT_OK(sub2->Handle(r));
  sub2->Close();
  EXPECT_OK(sub2->Handle(r));  // after Close: dropped
  auto bg = Context::Background();
  auto first = sub2->Next(bg);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Message, "queued");
  EXPECT_FALSE(sub2->Next(bg));
  // The record given after Close does not count as dropped.
  EXPECT_EQ(sub2->Dropped(), 0u);

  // A deadline ends a waiting Next.
  auto sub3 = std::make_shared<Subscription>();
  auto timed = std::async(std::launch::async, [&] {
    return sub3->Next(Context::WithTimeout(Context::Background(), 20ms)).has_value();
  });
  ASSERT_TRUE(finishes(timed));
  EXPECT_FALSE(timed.get());
}

// A writer whose first write blocks until released.
struct StuckWriter : io::Writer {
  Error Write(std::span<const uint8_t>) override {
    // Only the first write blocks; every later write returns at once.
    int n = ++writes;
    if (n == 1) {
      entered = true;
      std::unique_lock lk(mu);
      // Waits until Release. The predicate also covers a Release that comes before the wait and
      // any spurious wakeup.
      cv.wait(lk, [&] { return released; });
    }
    return {};
  }
  // Sets the flag under the lock before notifying, so a waiter cannot miss it.
  void Release() {
    {
      std::lock_guard lk(mu);
      released = true;
    }
    cv.notify_all();
  }
  std::atomic<int> writes{0};
  std::atomic<bool> entered{false};
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
};

TEST(TermHandler, WriteAsyncDropsWhileTheWriterIsBusy) {
  auto w = std::make_shared<StuckWriter>();
  HandlerOptions o;
  // With WriteAsync, a record arriving while the writer is busy with another record is dropped
  // instead of waiting.
  o.WriteAsync = true;
  Logger logger = New(NewTermHandler(w, o));
  auto first = std::async(std::launch::async, [&] { logger.Infof("first"); });
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Waits until the first record's write is stuck inside the writer.
  while (!w->entered && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(w->entered);

  auto others = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100; ++i) logger.Infof("other {}", i);
  });
  // The 100 other records must finish while the first write is still blocked, that is, before
  // Release; otherwise they would have waited on the writer.
  bool othersFinished = finishes(others);
  w->Release();
  ASSERT_TRUE(finishes(first));
  ASSERT_TRUE(othersFinished);
  // Only the first record was ever written; the 100 others were dropped from the terminal.
  EXPECT_EQ(w->writes, 1);
  EXPECT_EQ(logger.Handler()->Records().size(), 101u);  // the history still has them all
}

TEST(HandlerWriter, LinesBecomeRecords) {
  auto sub = std::make_shared<Subscription>(Level::Info, 8);
  auto multi = std::make_shared<MultiHandler>(sub);
  // Each Write becomes one Info record, passed through the MultiHandler to the subscription and
  // the history.
  HandlerWriter w(multi);
  std::string_view line = "http: TLS handshake error from 10.0.0.1:5000: EOF\n";
  ASSERT_OK(w.Write({reinterpret_cast<const uint8_t*>(line.data()), line.size()}));
  std::string_view twoNewlines = "a\n\n";
  ASSERT_OK(w.Write({reinterpret_cast<const uint8_t*>(twoNewlines.data()), twoNewlines.size()}));

  auto r = sub->TryNext();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Message, "http: TLS handshake error from 10.0.0.1:5000: EOF");
  EXPECT_EQ(r->Level, Level::Info);
  ASSERT_EQ(r->FrameCount, 1);
  // The frame is the code that wrote the line (this test), not the adapter.
  EXPECT_NE(r->Frames[0].Function.find("LinesBecomeRecords"), std::string_view::npos)
      << r->Frames[0].Function;
  r = sub->TryNext();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Message, "a\n");  // only one trailing newline is removed
  EXPECT_EQ(multi->Records().size(), 2u);

  // Not enabled at the writer's level: nothing happens.
  auto quiet = std::make_shared<Subscription>(Level::Warn, 8);
  auto quietMulti = std::make_shared<MultiHandler>(quiet);
  HandlerWriter q(quietMulti);
  // The Warn subscription is not enabled for the writer's Info records, so nothing is delivered or
  // stored.
  ASSERT_OK(q.Write({reinterpret_cast<const uint8_t*>(line.data()), line.size()}));
  EXPECT_FALSE(quiet->TryNext());
  EXPECT_TRUE(quietMulti->Records().empty());

  // The handler's error is returned.
  auto w2 = std::make_shared<MemoryWriter>();
  w2->FailWith(Error::New("closed"));
  // A terminal handler on the failing writer; the writer's error comes back through
  // HandlerWriter's Write.
  HandlerWriter failing(NewTermHandler(w2));
  Error err = failing.Write({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "closed");
}

TEST(Logger, ConcurrentLoggingWithChangingMembers) {
  auto w = std::make_shared<MemoryWriter>();
  Logger logger = New(termAt(w, Level::Info));
  std::atomic<bool> stop{false};
  // Repeatedly adds a Debug subscription, reads the history and removes the subscription while
  // other threads log, so the member list changes under concurrent logging.
  auto churn = std::async(std::launch::async, [&] {
    int rounds = 0;
    while (!stop) {
      auto sub = std::make_shared<Subscription>(Level::Debug, 4);
      logger.Handler()->Add(sub);
      (void)logger.Handler()->Records();
      logger.Handler()->Remove(sub);
      ++rounds;
    }
    return rounds;
  });
  // Four threads times 1500 Info lines gives 6000 terminal lines expected.
  constexpr int kThreads = 4, kEach = 1500;
  std::vector<std::future<void>> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.push_back(std::async(std::launch::async, [&, t] {
      for (int i = 0; i < kEach; ++i) {
        logger.Infof("t{} {}", t, i);
        logger.Debugf("debug");  // stored only while a subscriber is attached
      }
    }));
  }
  for (auto& f : writers) ASSERT_TRUE(finishes(f));
  stop = true;
  ASSERT_TRUE(finishes(churn));

  // Every Info record reaches the terminal exactly once, whatever the member changes.
  EXPECT_EQ(lines(w->Data()), size_t{kThreads} * kEach);
  // The history (which may have wrapped, DEBUG records count too) keeps each thread's order.
  std::vector<int> last(kThreads, -1);
  for (const Record& r : logger.Handler()->Records()) {
    if (r.Level != Level::Info) continue;
    // Messages have the form "t{t} {i}": character 1 is the thread digit (kThreads is below 10)
    // and the number starts at index 3.
    int t = r.Message[1] - '0';
    int i = std::stoi(r.Message.substr(3));
    // One thread's messages must appear with consecutive numbers. The first one seen can be any
    // number, since the ring may have dropped older ones.
    if (last[t] >= 0) {
      EXPECT_EQ(i, last[t] + 1) << r.Message;
    }
    last[t] = i;
  }
  // Each thread's last record, number 1499, is in the history.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(last[t], kEach - 1);
}

}  // namespace
}  // namespace kyrix::log
