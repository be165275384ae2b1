// Error values shared by every module.
//
// An Error is either empty (success) or describes one failure: its full message text, an
// optional HTTP status and the errors it wraps. The API error record (a status plus a message)
// is an Error with a status; IsError finds the first such record in a wrapping chain, so a
// status survives any amount of wrapping ("kms: failed to x: <cause>").
//
// Errors are cheap to copy (one shared, immutable representation) and safe to share between
// threads.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kyrix {

// [[nodiscard]]: a returned error is checked, passed on, or cast to void with a reason.
class [[nodiscard]] Error {
 public:
  Error() noexcept = default;

  // A plain error without status.
  static Error New(std::string message);
  // The API error record: an HTTP status and a message shown to the client.
  static Error Status(int status, std::string message);
  // An API error record that stands for `cause`: the client sees status and message, the cause
  // is kept for the log (an internal failure's text is not shown to clients).
  static Error Status(int status, std::string message, Error cause);
  // An error with the full text `message` that wraps `cause` (like "x: " + cause.Message()).
  static Error Wrap(Error cause, std::string message);
  // An error whose text is `message` and that wraps every error of `causes`.
  static Error Join(std::vector<Error> causes, std::string message);
  // An error carrying a typed detail (for example a decode error's fields) that callers can
  // recover with Detail<T>().
  template <class T>
  static Error WithDetail(std::string message, T detail, int status = 0);

  explicit operator bool() const noexcept { return rep_ != nullptr; }
  bool Ok() const noexcept { return rep_ == nullptr; }

  // The full message text; empty for success.
  const std::string& Message() const noexcept;
  // The status of this error itself (not of wrapped ones); 0 when it has none.
  int Code() const noexcept { return rep_ ? rep_->status : 0; }
  bool HasStatus() const noexcept { return rep_ && rep_->status != 0; }
  // Wrapped errors, outermost first.
  const std::vector<Error>& Causes() const noexcept;

  // "prefix: message", wrapping this error.
  Error Context(std::string_view prefix) const;

  // Detail of type T attached to this error itself, or nullptr.
  template <class T>
  const T* Detail() const noexcept;

  // Same status and message (the comparison used for predefined errors).
  bool operator==(const Error& o) const noexcept;

 private:
  struct DetailBase {
    virtual ~DetailBase() = default;
  };
  template <class T>
  struct DetailOf : DetailBase {
    explicit DetailOf(T v) : value(std::move(v)) {}
    T value;
  };
  struct Rep {
    std::string message;
    int status = 0;
    std::vector<Error> causes;
    std::shared_ptr<const DetailBase> detail;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  static Error make(std::string message, int status, std::vector<Error> causes,
                    std::shared_ptr<const DetailBase> detail);

  std::shared_ptr<const Rep> rep_;
};

// The first error in err's wrapping chain that carries a status: err itself, then for a joined
// error each wrapped error depth first in order, for a single wrap the wrapped error.
std::optional<Error> IsError(const Error& err);
// True when target (compared by status and message) is err or wrapped by it.
bool Is(const Error& err, const Error& target);
// The status found by IsError, or `fallback`.
int StatusOf(const Error& err, int fallback = 500);

// Writes the message (for test output and diagnostics).
std::ostream& operator<<(std::ostream& os, const Error& err);

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// Wraps cause with a message formatted from f; the caller places cause's text where it belongs
// (usually via "{}" and cause.Message()).
template <class... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(std::move(cause), fmt::format(f, std::forward<Args>(args)...));
}

// A value or the error that prevented it. A std::expected that cannot be dropped by accident.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}

  // An exact match, so that comparing two Results is not ambiguous between std::expected's
  // operator and its reversed form.
  friend bool operator==(const Result& a, const Result& b) {
    return static_cast<const std::expected<T, Error>&>(a) ==
           static_cast<const std::expected<T, Error>&>(b);
  }
};

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <class T>
Error Error::WithDetail(std::string message, T detail, int status) {
  return make(std::move(message), status, {},
              std::make_shared<const DetailOf<T>>(std::move(detail)));
}

template <class T>
const T* Error::Detail() const noexcept {
  if (!rep_ || !rep_->detail) return nullptr;
  auto* d = dynamic_cast<const DetailOf<T>*>(rep_->detail.get());
  return d ? &d->value : nullptr;
}

}  // namespace kyrix

template <>
struct fmt::formatter<kyrix::Error> : fmt::formatter<std::string_view> {
  auto format(const kyrix::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
