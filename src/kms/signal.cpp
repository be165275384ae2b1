#include "kms/signal.h"

namespace kyrix::kms {

bool SignalQueue::TrySend(Signal s) {
  {
    std::lock_guard lock(mu_);
    if (pending_) return false;
    pending_ = s;
  }
  cv_.notify_one();
  return true;
}

std::optional<Signal> SignalQueue::TryReceive() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, std::nullopt);
}

std::optional<Signal> SignalQueue::Receive(const Context& ctx) {
  // The context's end is recorded under mu_ by a callback, never by calling ctx.Done() while
  // holding mu_: Done() may run the callbacks itself (deadline expiry) and the callback takes
  // mu_. The callback keeps the queue alive in case it runs while this call returns.
  auto ended = std::make_shared<bool>(false);
  uint64_t id = ctx.OnDone([self = shared_from_this(), ended] {
    std::lock_guard lock(self->mu_);
    *ended = true;
    self->cv_.notify_all();
  });
  // A deadline is noticed only when polled, so never wait beyond it.
  auto deadline = ctx.Deadline();
  std::optional<Signal> got;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      auto ready = [&] { return pending_.has_value() || *ended; };
      if (deadline) {
        cv_.wait_until(lock, *deadline, ready);
      } else {
        cv_.wait(lock, ready);
      }
      if (pending_ || *ended) {
        got = std::exchange(pending_, std::nullopt);
        break;
      }
    }
    (void)ctx.Done();  // fires the callback once the deadline has passed
  }
  ctx.Unregister(id);
  return got;
}

}  // namespace kyrix::kms
