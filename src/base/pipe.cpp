/*
 * Implements Pipe with one mutex and one condition variable shared by both directions. Every state
 * change notifies all waiters, and each waiter rechecks its own predicate. Write appends bytes to
 * a deque, and Read drains them from the front.
 */
#include "base/pipe.h"

#include <algorithm>

namespace kyrix::io {

namespace {
const Error& errClosedPipe() {
  static const Error e = Error::New("io: read/write on closed pipe");
  return e;
}
}  // namespace

Result<size_t> Pipe::Read(std::span<uint8_t> buf) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !buf_.empty() || writeClosed_ || readClosed_; });
  // The read-closed check comes first, so reads fail after CloseRead even with bytes still
  // buffered.
  if (readClosed_) return Fail(errClosedPipe());
  if (buf_.empty()) {
    // Bytes buffered before CloseWrite are still delivered. Only once they are drained does the
    // reader get writeErr_, or 0 for a plain end.
    if (writeErr_) return Fail(writeErr_);
    return size_t{0};
  }
  size_t n = std::min(buf.size(), buf_.size());
  std::copy_n(buf_.begin(), n, buf.begin());
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
  cv_.notify_all();
  return n;
}

Error Pipe::Write(std::span<const uint8_t> data) {
  std::unique_lock lk(mu_);
  while (!data.empty()) {
    cv_.wait(lk, [&] { return buf_.size() < capacity_ || readClosed_ || writeClosed_; });
    if (readClosed_) return readErr_ ? readErr_ : errClosedPipe();
    if (writeClosed_) return errClosedPipe();
    // Writes are split to fit the free space. For example, with capacity 8, 6 bytes buffered and 5
    // to write, 2 go in now and the other 3 go in after the reader drains.
    size_t n = std::min(data.size(), capacity_ - buf_.size());
    buf_.insert(buf_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data = data.subspan(n);
    cv_.notify_all();
  }
  return {};
}

void Pipe::CloseWrite(Error err) {
  std::lock_guard lk(mu_);
  writeClosed_ = true;
  writeErr_ = std::move(err);
  cv_.notify_all();
}

void Pipe::CloseRead(Error err) {
  std::lock_guard lk(mu_);
  readClosed_ = true;
  readErr_ = std::move(err);
  cv_.notify_all();
}

}  // namespace kyrix::io
