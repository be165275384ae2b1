/*
 * Implements Context with one shared State per context, guarded by its mutex: done flag, ending
 * reason, optional deadline and OnDone callbacks keyed by id. A context ends through finish, which
 * runs at most once, so the first reason wins. Cancel calls it, as do lazy deadline checks in
 * Done, WaitFor, Wait and OnDone, and the callback WithCancel registers on the parent. A child
 * holds its parent strongly but the parent reaches the child only weakly, so a dropped child is
 * freed and removes its registration.
 */
#include "base/context.h"

#include <algorithm>

namespace kyrix {

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  std::shared_ptr<State> parent;
  uint64_t parent_reg = 0;

  // A short-lived child must not leave its callback behind on a long-lived parent.
  ~State() {
    // parent_reg is 0 when the parent had already ended at creation, and then nothing was
    // registered.
    if (parent && parent_reg != 0) {
      std::lock_guard lk(parent->mu);
      std::erase_if(parent->callbacks, [this](const auto& p) { return p.first == parent_reg; });
    }
  }

  // Callbacks run after the lock is released; a child's callback locks the parent's mutex to read
  // err and would otherwise deadlock.
  void finish(const Error& why) {
    std::vector<std::pair<uint64_t, std::function<void()>>> cbs;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      err = why;
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
  }

  // Deadline expiry is checked lazily on every query, so no timer thread is needed for polling;
  // waiters use the condition variable with the deadline as time-out.
  bool expired() {
    if (deadline && Clock::now() >= *deadline) {
      finish(Context::DeadlineExceeded());
      return true;
    }
    return false;
  }
};

const Error& Context::Canceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& Context::DeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  // The inherited deadline lets the child expire through its own lazy checks even when nobody
  // polls the parent.
  s->deadline = parent.s_->deadline;
  s->parent = parent.s_;
  std::weak_ptr<State> weak = s;
  s->parent_reg = parent.OnDone([weak, p = parent.s_] {
    if (auto c = weak.lock()) {
      Error why;
      {
        std::lock_guard lk(p->mu);
        why = p->err;
      }
      // The child reports the parent's reason, such as DeadlineExceeded after the parent expired,
      // and falls back to Canceled.
      c->finish(why ? why : Canceled());
    }
  });
  return Context(std::move(s));
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context c = WithCancel(parent);
  std::lock_guard lk(c.s_->mu);
  // Only an earlier deadline replaces the inherited one: a parent deadline 5 s away and a
  // requested 10 s keep 5 s.
  if (!c.s_->deadline || deadline < *c.s_->deadline) c.s_->deadline = deadline;
  return c;
}

void Context::Cancel() const { s_->finish(Canceled()); }

bool Context::Done() const {
  {
    std::lock_guard lk(s_->mu);
    if (s_->done) return true;
  }
  return s_->expired();
}

Error Context::Err() const {
  if (!Done()) return {};
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

bool Context::WaitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock lk(s_->mu);
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  // Sleeps until the earlier of now + d and the deadline; if it wakes without done, expired()
  // decides.
  s_->cv.wait_until(lk, until, [&] { return s_->done; });
  if (s_->done) return true;
  lk.unlock();
  return s_->expired();
}

void Context::Wait() const {
  std::unique_lock lk(s_->mu);
  while (!s_->done) {
    if (s_->deadline) {
      auto dl = *s_->deadline;
      s_->cv.wait_until(lk, dl, [&] { return s_->done; });
      if (!s_->done && Clock::now() >= dl) {
        lk.unlock();
        s_->expired();
        return;
      }
    } else {
      s_->cv.wait(lk);
    }
  }
}

// Checked again under the lock because another thread may finish in between. Ids start at 1, so 0
// means fn already ran and there is nothing to unregister. A passed deadline runs callbacks only
// once some call notices it.
uint64_t Context::OnDone(std::function<void()> fn) const {
  if (Done()) {
    fn();
    return 0;
  }
  std::unique_lock lk(s_->mu);
  if (s_->done) {
    lk.unlock();
    fn();
    return 0;
  }
  uint64_t id = s_->next_id++;
  s_->callbacks.emplace_back(id, std::move(fn));
  return id;
}

void Context::Unregister(uint64_t id) const {
  std::lock_guard lk(s_->mu);
  std::erase_if(s_->callbacks, [id](const auto& p) { return p.first == id; });
}

}  // namespace kyrix
