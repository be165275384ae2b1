// kyrix client library: the outcome of every operation.
//
// Errors are values. Every fallible call returns a Status (success or one failure) or a
// StatusOr<T> (a value or a failure); both are [[nodiscard]]. A failure carries:
//   - a code from the closed set StatusCode, for a program to branch on;
//   - the message: for a refusal by a server, the server's own text (for example "key does not
//     exist"), otherwise the library's description of what went wrong;
//   - the node that answered or could not be reached ("127.0.0.1:7373"), when there was one;
//   - the HTTP status of a server's answer (0 when no server answered).
//
// Which code to expect:
//   kInvalidArgument   the request was malformed (bad name, bad identity text, empty input);
//                      fix the input, do not retry.
//   kAccessDenied      the API key's identity may not do this (or the server does not know it).
//   kNotFound          the enclave, key, key version, policy or identity does not exist.
//   kConflict          it exists already, or the current state does not allow the change.
//   kUnavailable       no node could be reached, or the cluster cannot serve right now (no
//                      leader, a change not yet replicated everywhere). Worth a retry later.
//   kDeadlineExceeded  ClientOptions::timeout passed before the answer came.
//   kCancelled         the operation was cancelled by its caller (the kyrix tool's Ctrl-C).
//   kInternal          a server failed on its side (its log has the cause) or answered with
//                      something the library could not read.
//
// Thread safety: Status and StatusOr are plain values; const access from many threads is safe.
// Copies are independent.
#pragma once

#include <cstdlib>
#include <new>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

namespace kyrix {

enum class StatusCode {
  kOk = 0,
  kInvalidArgument = 1,
  kAccessDenied = 2,
  kNotFound = 3,
  kConflict = 4,
  kUnavailable = 5,
  kDeadlineExceeded = 6,
  kInternal = 7,
  kCancelled = 8,
};

// "OK", "invalid argument", "access denied", "not found", "conflict", "unavailable",
// "deadline exceeded", "internal", "cancelled".
const char* StatusCodeName(StatusCode code) noexcept;

class [[nodiscard]] Status {
 public:
  // Success.
  Status() = default;
  // A failure (or success for kOk, whatever the other arguments).
  Status(StatusCode code, std::string message, std::string host = std::string(),
         int http_status = 0);

  bool ok() const noexcept { return code_ == StatusCode::kOk; }
  StatusCode code() const noexcept { return code_; }
  // The server's message, or the library's; empty on success.
  const std::string& message() const noexcept { return message_; }
  // The node concerned as "host:port"; empty when no node was involved.
  const std::string& host() const noexcept { return host_; }
  // The status code of the server's answer; 0 when no server answered.
  int http_status() const noexcept { return http_status_; }

  bool IsInvalidArgument() const noexcept { return code_ == StatusCode::kInvalidArgument; }
  bool IsAccessDenied() const noexcept { return code_ == StatusCode::kAccessDenied; }
  bool IsNotFound() const noexcept { return code_ == StatusCode::kNotFound; }
  bool IsConflict() const noexcept { return code_ == StatusCode::kConflict; }
  bool IsUnavailable() const noexcept { return code_ == StatusCode::kUnavailable; }
  bool IsDeadlineExceeded() const noexcept { return code_ == StatusCode::kDeadlineExceeded; }
  bool IsInternal() const noexcept { return code_ == StatusCode::kInternal; }
  bool IsCancelled() const noexcept { return code_ == StatusCode::kCancelled; }

  // "OK", or the code's name, the node in double quotes when there is one, and the message:
  // `not found: "127.0.0.1:7373": key does not exist`.
  std::string ToString() const;

 private:
  StatusCode code_ = StatusCode::kOk;
  std::string message_;
  std::string host_;
  int http_status_ = 0;
};

inline std::ostream& operator<<(std::ostream& os, const Status& s) { return os << s.ToString(); }

// A value of type T or a failure. Reading the value of a failure is a programming error and
// aborts the process; test ok() first.
template <class T>
class [[nodiscard]] StatusOr {
  static_assert(!std::is_reference<T>::value, "StatusOr holds values");
  static_assert(!std::is_same<typename std::decay<T>::type, Status>::value,
                "StatusOr<Status> is just a Status");

 public:
  // A failure. A successful status given here becomes a kInternal failure, so that a StatusOr
  // that is ok() always holds a value.
  StatusOr(Status status) : status_(std::move(status)) {  // NOLINT: implicit by design
    if (status_.ok()) status_ = Status(StatusCode::kInternal, "StatusOr made from an OK status");
  }
  StatusOr(const T& value) : has_(true) { new (&value_) T(value); }        // NOLINT
  StatusOr(T&& value) : has_(true) { new (&value_) T(std::move(value)); }  // NOLINT

  StatusOr(const StatusOr& o) : status_(o.status_), has_(o.has_) {
    if (has_) new (&value_) T(o.value_);
  }
  StatusOr(StatusOr&& o) noexcept(std::is_nothrow_move_constructible<T>::value)
      : status_(std::move(o.status_)), has_(o.has_) {
    if (has_) new (&value_) T(std::move(o.value_));
  }
  StatusOr& operator=(const StatusOr& o) {
    if (this != &o) {
      reset();
      status_ = o.status_;
      if (o.has_) {
        new (&value_) T(o.value_);
        has_ = true;
      }
    }
    return *this;
  }
  StatusOr& operator=(StatusOr&& o) noexcept(std::is_nothrow_move_constructible<T>::value) {
    if (this != &o) {
      reset();
      status_ = std::move(o.status_);
      if (o.has_) {
        new (&value_) T(std::move(o.value_));
        has_ = true;
      }
    }
    return *this;
  }
  ~StatusOr() { reset(); }

  bool ok() const noexcept { return has_; }
  // Success when a value is held.
  const Status& status() const noexcept { return status_; }

  T& value() & {
    check();
    return value_;
  }
  const T& value() const& {
    check();
    return value_;
  }
  T&& value() && {
    check();
    return std::move(value_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  void check() const {
    if (!has_) std::abort();
  }
  void reset() noexcept {
    if (has_) {
      value_.~T();
      has_ = false;
    }
  }
  Status status_;
  bool has_ = false;
  union {
    T value_;
  };
};

}  // namespace kyrix
