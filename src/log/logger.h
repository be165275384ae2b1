// Logger: turns logging calls into records for a MultiHandler.
//
//   auto logger = log::New(log::NewTermHandler(std::make_shared<log::FdWriter>(2)));
//   logger.Infof("listening on {}", addr);
//   logger.Log(log::Level::Error, "internal error", log::RequestAttrs{...});
//
// A call whose level no member handler accepts costs the enabled check only: no formatting, no
// record, no history entry. Every record carries the source location of the logging call as
// its first frame; records at ERROR and above carry up to 16 frames of the calling stack.
// Handler errors are ignored by the logging calls.
//
// A Logger is a cheap value (one shared pointer); copies share the fan-out handler, so they
// share the history and the member handlers. Safe for concurrent use.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/function_ref.h"
#include "log/handler.h"
#include "log/multi_handler.h"

namespace kyrix::log {

// A format string together with the source location of the call it is written in.
template <class... Args>
struct FormatAt {
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  consteval FormatAt(const S& s,  // NOLINT: written like a plain format string
                     std::source_location loc = std::source_location::current())
      : Format(s), Loc(loc) {}
  FormatAt(fmt::basic_runtime<char> s,  // NOLINT: fmt::runtime(...) for run-time formats
           std::source_location loc = std::source_location::current())
      : Format(s), Loc(loc) {}

  fmt::format_string<Args...> Format;
  std::source_location Loc;
};

// A message together with the source location of the call it is written in.
struct MessageAt {
  template <class S>
  requires std::convertible_to<const S&, std::string_view> MessageAt(
      const S& s,  // NOLINT: written like a plain string
      std::source_location loc = std::source_location::current())
      : Text(s), Loc(loc) {}

  std::string_view Text;
  std::source_location Loc;
};

class Logger {
 public:
  // A logger without handlers: every level is disabled.
  Logger() = default;

  bool Enabled(log::Level level) const { return multi_ && multi_->Enabled(level); }

  // The fan-out handler (null for a default-constructed logger).
  const std::shared_ptr<MultiHandler>& Handler() const noexcept { return multi_; }

  // Whether records carry frames; New turns it on.
  void SetCaptureCaller(bool on) noexcept { captureCaller_ = on; }

  // A record with `message`, filled by each attribute in order.
  template <Attr... A>
  [[gnu::always_inline]] inline void Log(log::Level level, MessageAt message, const A&... attrs) {
    if (!Enabled(level)) return;
    auto fill = [&](Record& r) {
      r.Message.assign(message.Text);
      (attrs.Record(r), ...);
    };
    write(level, message.Loc, fill);
    keepFrame();
  }

  template <class... Args>
  [[gnu::always_inline]] inline void Logf(log::Level level,
                                          FormatAt<std::type_identity_t<Args>...> f,
                                          Args&&... args) {
    if (!Enabled(level)) return;
    auto fill = [&](Record& r) { formatInto(r, f.Format, fmt::make_format_args(args...)); };
    write(level, f.Loc, fill);
    keepFrame();
  }

  template <class... Args>
  [[gnu::always_inline]] inline void Debugf(FormatAt<std::type_identity_t<Args>...> f,
                                            Args&&... args) {
    Logf<Args...>(log::Level::Debug, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  [[gnu::always_inline]] inline void Infof(FormatAt<std::type_identity_t<Args>...> f,
                                           Args&&... args) {
    Logf<Args...>(log::Level::Info, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  [[gnu::always_inline]] inline void Warnf(FormatAt<std::type_identity_t<Args>...> f,
                                           Args&&... args) {
    Logf<Args...>(log::Level::Warn, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  [[gnu::always_inline]] inline void Errorf(FormatAt<std::type_identity_t<Args>...> f,
                                            Args&&... args) {
    Logf<Args...>(log::Level::Error, f, std::forward<Args>(args)...);
  }

 private:
  template <class... Opts>
  friend Logger New(std::shared_ptr<log::Handler> handler, Opts&&... options);

  explicit Logger(std::shared_ptr<MultiHandler> multi) : multi_(std::move(multi)) {}
  static Logger make(std::shared_ptr<log::Handler> handler);

  // Builds the record and hands it to the fan-out handler. Its return address identifies the
  // calling frame, so it is never inlined and never reached through a tail call (keepFrame).
  [[gnu::noinline]] void write(log::Level level, const std::source_location& loc,
                               FunctionRef<void(Record&)> fill);
  static void formatInto(Record& r, fmt::string_view format, fmt::format_args args);
  static void keepFrame() { asm volatile(""); }

  std::shared_ptr<MultiHandler> multi_;
  bool captureCaller_ = false;
};

// A logger writing to `handler`. When `handler` is a MultiHandler the logger uses it directly,
// so loggers made from it share its history and members; otherwise a new MultiHandler with
// `handler` as its only member is made. Each option (callable as option(Logger&)) is applied to
// the new logger in order.
template <class... Opts>
Logger New(std::shared_ptr<log::Handler> handler, Opts&&... options) {
  Logger l = Logger::make(std::move(handler));
  (std::forward<Opts>(options)(l), ...);
  return l;
}

}  // namespace kyrix::log
