/*
 * Formats each record into one text line in a local buffer, adds one line per stack frame when the
 * level reaches the trace threshold, and passes the whole buffer to the writer in a single Write
 * call. Whether to use colour is decided once, in the constructor, from the writer's descriptor;
 * Handle only reads that flag.
 */
#include "log/term_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include "log/caller.h"
#include "log/fd_writer.h"
#include "log/format.h"

namespace kyrix::log {

namespace {

using detail::Append;

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
// Frame lines start under the message: 19 (time) + 1 + 5 (label) + 1.
constexpr std::string_view kTraceIndent = "                          ";
static_assert(kTraceIndent.size() == 26);

// Picks the escape by range: below Info, below Warn, below Error, and Error or above each get
// their own, so a level between two named ones shares its lower neighbour's colour.
std::string_view levelColor(log::Level level) {
  if (level < log::Level::Info) return "\x1b[34m";
  if (level < log::Level::Warn) return "\x1b[32m";
  if (level < log::Level::Error) return "\x1b[33m";
  return "\x1b[31m";
}

// Only an FdWriter can count as a terminal; any other writer gets no colour. The descriptor is
// switched to blocking even when it is not a terminal, and left alone if F_GETFL fails.
bool isTerminal(io::Writer& w) {
  auto* fw = dynamic_cast<FdWriter*>(&w);
  if (fw == nullptr) return false;
  // Writes must not fail with EAGAIN half-way through a line.
  int flags = ::fcntl(fw->Fd(), F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(fw->Fd(), F_SETFL, flags & ~O_NONBLOCK);
  return ::isatty(fw->Fd()) == 1;
}

}  // namespace

// w_ is declared before opts_, so it reads opts.WriteAsync before opts is moved into opts_.
TermHandler::TermHandler(std::shared_ptr<io::Writer> w, HandlerOptions opts)
    : w_(w, opts.WriteAsync), opts_(std::move(opts)), color_(isTerminal(*w)) {}

bool TermHandler::Enabled(log::Level level) const {
  // Without a Level in the options, records below Info are not enabled.
  return level >= (opts_.Level ? opts_.Level->Get() : log::Level::Info);
}

Error TermHandler::Handle(const Record& r) {
  detail::Buffer b;
  detail::AppendClock(b, r.Time);
  b.push_back(' ');
  if (color_) Append(b, levelColor(r.Level));
  Append(b, LevelLabel(r.Level));
  if (color_) Append(b, kReset);
  b.push_back(' ');
  Append(b, r.Message);

  if (r.HasRequest()) {
    auto attr = [&](std::string_view key, std::string_view value) {
      b.push_back(' ');
      if (color_) Append(b, kDim);
      Append(b, key);
      if (color_) Append(b, kReset);
      Append(b, value);
    };
    if (!r.Method.empty()) attr("req.method=", r.Method);
    if (!r.Path.empty()) attr("req.path=", r.Path);
    if (!r.Identity.IsZero()) attr("req.identity=", r.Identity.String());
    if (!r.IP.empty()) attr("req.ip=", r.IP);
  }
  b.push_back('\n');

  if (r.Level >= (opts_.TraceLevel ? opts_.TraceLevel->Get() : log::Level::Error)) {
    for (const Frame& f : r.Trace()) {
      // Frames for which detail::IsOwnSource is false are dimmed, and the reset closes each such
      // line.
      bool dim = color_ && !detail::IsOwnSource(f.File);
      if (dim) Append(b, kDim);
      Append(b, kTraceIndent);
      Append(b, f.File.empty() ? std::string_view("??") : f.File);
      fmt::format_to(std::back_inserter(b), ":{}:", f.Line);
      Append(b, f.Function);
      Append(b, "()\n");
      if (dim) Append(b, kReset);
    }
  }
  return w_.Write({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
}

std::shared_ptr<TermHandler> NewTermHandler(std::shared_ptr<io::Writer> w,
                                            std::optional<HandlerOptions> opts) {
  return std::make_shared<TermHandler>(std::move(w), opts.value_or(HandlerOptions{}));
}

}  // namespace kyrix::log
