/*
 * Checks how TermHandler renders records. Each line has a timestamp, a five-wide level label and
 * the message, then req.* attributes for whichever of method, path, identity and IP are set. Below
 * that comes one indented line per stack frame once the record reaches the trace level. Output
 * goes to a MemoryWriter, where each record must arrive as a single write, or to a
 * pseudo-terminal, where colour escapes are expected; a pipe gets none.
 */
#include "log/term_handler.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>

#include "log/fd_writer.h"
#include "log/memory_writer.h"
#include "support/status.h"

namespace kyrix::log {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::MemoryWriter;

// 2024-10-17 11:32:21.12 UTC
const Time kTime = Time{} + seconds(1729164741) + nanoseconds(120000000);

// A fixed 32-byte identity with bytes i*7+1, so its String form is the same on every run.
mtls::Identity testIdentity() {
  std::array<uint8_t, 32> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return mtls::Identity(b);
}

Record makeRecord(Level level, std::string msg) {
  Record r;
  r.Level = level;
  r.Time = kTime;
  r.Message = std::move(msg);
  return r;
}

// Appends a frame after the current last one and increases FrameCount.
void addFrame(Record& r, std::string_view fn, std::string_view file, int line) {
  r.Frames[r.FrameCount++] = Frame{0x1234, fn, file, line};
}

// Renders one record through a fresh handler into memory. A MemoryWriter is not a terminal, so no
// colour codes appear.
std::string render(const Record& r, HandlerOptions opts = {}) {
  auto w = std::make_shared<MemoryWriter>();
  auto h = NewTermHandler(w, std::move(opts));
  EXPECT_FALSE(h->Colored());
  EXPECT_OK(h->Handle(r));
  EXPECT_EQ(w->Writes(), 1);  // one write per record, so lines never interleave
  return w->Data();
}

TEST(TermHandler, LineFormats) {
  const std::string id = testIdentity().String();
  // The 0.12 s fraction of kTime is not printed: the timestamp is whole seconds followed by one
  // space.
  const std::string ts = "2024-10-17 11:32:21 ";

  Record plain = makeRecord(Level::Info, "server started");
  Record zeroTime = makeRecord(Level::Warn, "no clock");
  // A zero time prints 19 spaces in place of the timestamp, so the columns stay aligned.
  zeroTime.Time = Time{};
  Record ipOnly = makeRecord(Level::Info, "conn");
  ipOnly.IP = "10.1.2.3";
  Record full = makeRecord(Level::Warn, "denied");
  full.Method = "POST";
  full.Path = "/v1/kms/prod";
  full.Identity = testIdentity();
  full.IP = "2001:db8::1";
  Record pathOnly = makeRecord(Level::Debug, "p");
  pathOnly.Path = "/version";
  // Level 6 prints as WARN with no offset, and the label stays five characters wide.
  Record between = makeRecord(static_cast<Level>(6), "six");
  Record low = makeRecord(static_cast<Level>(-9), "low");
  Record empty = makeRecord(Level::Info, "");

  struct Case {
    const char* name;
    const Record& r;
    std::string want;
  } cases[] = {
      {"plain", plain, ts + "INFO  server started\n"},
      {"zero time", zeroTime, std::string(19, ' ') + " WARN  no clock\n"},
      {"ip only", ipOnly, ts + "INFO  conn req.ip=10.1.2.3\n"},
      {"all attributes", full,
       ts + "WARN  denied req.method=POST req.path=/v1/kms/prod req.identity=" + id +
           " req.ip=2001:db8::1\n"},
      {"path only", pathOnly, ts + "DEBUG p req.path=/version\n"},
      {"level between names", between, ts + "WARN  six\n"},
      {"below debug", low, ts + "DEBUG low\n"},
      {"empty message", empty, ts + "INFO  \n"},
  };
  for (const auto& c : cases) {
    HandlerOptions all;
    // INT32_MIN lets every record through the handler's level, even level -9.
    all.Level = static_cast<Level>(INT32_MIN);
    EXPECT_EQ(render(c.r, all), c.want) << c.name;
  }
}

TEST(TermHandler, FramesFromTheTraceLevelOn) {
  Record err = makeRecord(Level::Error, "boom");
  err.Method = "GET";
  addFrame(err, "kyrix::server::Server::handle", "/src/server/server.cpp", 120);
  addFrame(err, "kyrix::net::serve", "", 0);
  const std::string ts = "2024-10-17 11:32:21 ";
  const std::string frames =
      "                          /src/server/server.cpp:120:kyrix::server::Server::handle()\n"
      "                          ??:0:kyrix::net::serve()\n";

  // With default options an Error record prints its frames, while the Info copy below does not.
  EXPECT_EQ(render(err), ts + "ERROR boom req.method=GET\n" + frames);

  HandlerOptions never;
  // An INT32_MAX trace level is never reached, so no frames are printed; INT32_MIN prints them
  // even for Info.
  never.TraceLevel = static_cast<Level>(INT32_MAX);
  EXPECT_EQ(render(err, never), ts + "ERROR boom req.method=GET\n");

  Record info = err;
  info.Level = Level::Info;
  EXPECT_EQ(render(info), ts + "INFO  boom req.method=GET\n");
  HandlerOptions always;
  always.TraceLevel = static_cast<Level>(INT32_MIN);
  EXPECT_EQ(render(info, always), ts + "INFO  boom req.method=GET\n" + frames);
}

TEST(TermHandler, EnabledFollowsTheLevelSource) {
  auto var = std::make_shared<LevelVar>(Level::Warn);
  HandlerOptions opts;
  opts.Level = var;
  auto h = NewTermHandler(std::make_shared<MemoryWriter>(), opts);
  // Enabled reads the LevelVar at each call, so the Set below takes effect immediately.
  EXPECT_FALSE(h->Enabled(Level::Info));
  EXPECT_TRUE(h->Enabled(Level::Warn));
  var->Set(Level::Debug);
  EXPECT_TRUE(h->Enabled(Level::Debug));
  // -5 is below Debug, so it stays disabled.
  EXPECT_FALSE(h->Enabled(static_cast<Level>(-5)));

  // Default options filter at Info.
  auto def = NewTermHandler(std::make_shared<MemoryWriter>());
  EXPECT_FALSE(def->Enabled(Level::Debug));
  EXPECT_TRUE(def->Enabled(Level::Info));
}

TEST(TermHandler, WriterErrorsAreReturned) {
  auto w = std::make_shared<MemoryWriter>();
  w->FailWith(Error::New("disk full"));
  auto h = NewTermHandler(w);
  // The writer's error is returned from Handle unchanged.
  Error err = h->Handle(makeRecord(Level::Info, "x"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "disk full");
}

// A pseudo-terminal in raw mode: what the handler writes arrives unchanged at the master.
struct Pty {
  int master = -1, slave = -1;
  Pty() {
    // If any step fails, slave stays -1 and the test's check on it fails.
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    termios t{};
    tcgetattr(slave, &t);
    // Raw mode keeps the terminal from translating newlines, so the bytes read at the master match
    // the handler's output exactly.
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
  }
  ~Pty() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  // Reads until n bytes have arrived or 30 s have passed, polling in 100 ms steps; a read error or
  // end of file stops early.
  std::string Read(size_t n) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t k = read(master, buf, sizeof buf);
      if (k <= 0) break;
      out.append(buf, static_cast<size_t>(k));
    }
    return out;
  }
};

TEST(TermHandler, ColoursOnlyOnTerminals) {
  Pty pty;
  ASSERT_GE(pty.slave, 0) << "no pseudo-terminal available";
  // A non-blocking terminal descriptor is switched to blocking mode.
  fcntl(pty.slave, F_SETFL, fcntl(pty.slave, F_GETFL) | O_NONBLOCK);
  // The handler turns colour on because the descriptor is a terminal, and creating it clears the
  // O_NONBLOCK flag set just above.
  auto h = NewTermHandler(std::make_shared<FdWriter>(pty.slave));
  EXPECT_TRUE(h->Colored());
  EXPECT_EQ(fcntl(pty.slave, F_GETFL) & O_NONBLOCK, 0);

  Record r = makeRecord(Level::Error, "boom");
  r.Method = "GET";
  r.IP = "::1";
  addFrame(r, "kyrix::log::own", __FILE__, 7);
  // The first frame, from this file, is printed plainly, while this frame from the system header
  // is wrapped in dim and reset codes.
  addFrame(r, "std::foreign", "/usr/include/c++/12/bits/std_function.h", 290);
  ASSERT_OK(h->Handle(r));
  // The Error label is red and followed by a reset, and each attribute key is dimmed.
  const std::string want =
      std::string("2024-10-17 11:32:21 \x1b[31mERROR\x1b[0m boom ") +
      "\x1b[2mreq.method=\x1b[0mGET \x1b[2mreq.ip=\x1b[0m::1\n" + std::string(26, ' ') + __FILE__ +
      ":7:kyrix::log::own()\n" + "\x1b[2m" + std::string(26, ' ') +
      "/usr/include/c++/12/bits/std_function.h:290:std::foreign()\n" + "\x1b[0m";
  EXPECT_EQ(pty.Read(want.size()), want);

  struct {
    Level level;
    const char* seq;
  } colours[] = {{Level::Debug, "\x1b[34mDEBUG"},
                 {Level::Info, "\x1b[32mINFO "},
                 {Level::Warn, "\x1b[33mWARN "}};
  HandlerOptions all;
  all.Level = Level::Debug;
  auto h2 = NewTermHandler(std::make_shared<FdWriter>(pty.slave), all);
  for (const auto& c : colours) {
    ASSERT_OK(h2->Handle(makeRecord(c.level, "m")));
    std::string want2 = std::string("2024-10-17 11:32:21 ") + c.seq + "\x1b[0m m\n";
    EXPECT_EQ(pty.Read(want2.size()), want2);
  }

  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  // A pipe is not a terminal, so the handler does not colour its output.
  EXPECT_FALSE(NewTermHandler(std::make_shared<FdWriter>(pipefd[1]))->Colored());
  close(pipefd[0]);
  close(pipefd[1]);
}

}  // namespace
}  // namespace kyrix::log
