// Runs the calling thread, and the threads and processes it starts from now on, on a single CPU
// (the first it may use) until Release or the end of the scope: for tests whose fault shows
// when threads preempt each other rather than run side by side.
#pragma once

#include <sched.h>

namespace kyrix::testing {

class OneCpu {
 public:
  OneCpu() {
    if (::sched_getaffinity(0, sizeof(saved_), &saved_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &saved_)) {
        CPU_SET(c, &one);
        break;
      }
    }
    pinned_ = ::sched_setaffinity(0, sizeof(one), &one) == 0;
  }
  ~OneCpu() { Release(); }
  OneCpu(const OneCpu&) = delete;
  OneCpu& operator=(const OneCpu&) = delete;

  // False when the affinity could not be read or set.
  bool Pinned() const { return pinned_; }

  // Gives the thread back every CPU it had; true when nothing is left pinned.
  bool Release() {
    if (pinned_ && ::sched_setaffinity(0, sizeof(saved_), &saved_) == 0) pinned_ = false;
    return !pinned_;
  }

 private:
  cpu_set_t saved_;
  bool pinned_ = false;
};

}  // namespace kyrix::testing
