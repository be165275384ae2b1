#include "log/subscription.h"

#include <algorithm>

namespace kyrix::log {

Subscription::Subscription(LevelSource level, size_t capacity)
    : level_(std::move(level)), q_(std::make_shared<Queue>()) {
  q_->ring.resize(std::max<size_t>(capacity, 1));
}

bool Subscription::Enabled(log::Level level) const { return level >= level_.Get(); }

Error Subscription::Handle(const Record& r) {
  {
    std::lock_guard lk(q_->mu);
    if (q_->closed) return {};
    if (q_->size == q_->ring.size()) {
      ++q_->dropped;
      return {};
    }
    q_->ring[(q_->head + q_->size) % q_->ring.size()] = r;  // reuses the slot's buffers
    ++q_->size;
  }
  q_->cv.notify_one();
  return {};
}

std::optional<Record> Subscription::popLocked() {
  if (q_->size == 0) return std::nullopt;
  std::optional<Record> out(std::move(q_->ring[q_->head]));
  q_->head = (q_->head + 1) % q_->ring.size();
  --q_->size;
  return out;
}

std::optional<Record> Subscription::Next(const Context& ctx) {
  // The context reports its end through a callback, which may run on another thread (or here,
  // at once, when it has already ended); it must not find q_->mu held by the caller of Done().
  auto cancelled = std::make_shared<bool>(false);  // guarded by q_->mu
  std::weak_ptr<Queue> weak = q_;
  uint64_t reg = ctx.OnDone([weak, cancelled] {
    if (auto q = weak.lock()) {
      std::lock_guard lk(q->mu);
      *cancelled = true;
      q->cv.notify_all();
    }
  });
  const auto deadline = ctx.Deadline();
  std::optional<Record> out;
  {
    auto lk = q_->mu.Acquire();
    while (!*cancelled) {
      if (q_->size > 0) {
        out = popLocked();
        break;
      }
      if (q_->closed) break;
      if (!deadline) {
        q_->cv.wait(lk);
      } else if (q_->cv.wait_until(lk, *deadline) == std::cv_status::timeout) {
        // A deadline ends the context only when someone asks (Done runs the callbacks).
        lk.unlock();
        bool done = ctx.Done();
        lk.lock();
        if (done) break;
      }
    }
  }
  ctx.Unregister(reg);
  return out;
}

std::optional<Record> Subscription::TryNext() {
  std::lock_guard lk(q_->mu);
  return popLocked();
}

uint64_t Subscription::Dropped() const {
  std::lock_guard lk(q_->mu);
  return q_->dropped;
}

void Subscription::Close() {
  {
    std::lock_guard lk(q_->mu);
    q_->closed = true;
  }
  q_->cv.notify_all();
}

}  // namespace kyrix::log
