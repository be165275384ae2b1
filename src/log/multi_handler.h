// MultiHandler: the fan-out handler behind every Logger.
//
// It keeps the last kHistorySize records it handled in a fixed ring (allocated once, with the
// handler) and passes each record to its current members that are enabled at the record's
// level. Members can be added and removed at any time from any thread; a record goes to the
// members present when it is handled. A handler removed by Remove may still receive a record
// that was being handled at that moment, and its last reference may be dropped some time after
// Remove returns, or after the MultiHandler is destroyed (threads cache member lists), so
// handlers that write to something with a shorter life must be closed by their owner, not by
// their destructor.
//
// Thread-safe. Enabled reads no lock; Handle takes the history lock in shared mode, so records
// from many threads are stored in parallel; Records takes it exclusively.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "log/handler.h"

namespace kyrix::log {

class MultiHandler final : public Handler {
 public:
  static constexpr uint32_t kHistorySize = 10000;

  MultiHandler();
  // A fan-out handler with `member` as its only member (none when null).
  explicit MultiHandler(std::shared_ptr<Handler> member);
  ~MultiHandler() override;
  MultiHandler(const MultiHandler&) = delete;
  MultiHandler& operator=(const MultiHandler&) = delete;

  // True when any member is enabled at `level`; false without members.
  bool Enabled(log::Level level) const override;
  // Without members the record is dropped. Otherwise it enters the history and goes to every
  // enabled member in order; the first member error is returned, later members still run.
  Error Handle(const Record& r) override;

  // Adds `h` in front of the current members. False for null, for this handler itself and for
  // a handler that is already a member.
  bool Add(std::shared_ptr<Handler> h);
  // Removes `h`. False for null and for a handler that is not a member.
  bool Remove(const std::shared_ptr<Handler>& h);
  // The current members, most recently added first.
  std::vector<std::shared_ptr<Handler>> Members() const;

  // A copy of the history, oldest first.
  std::vector<Record> Records() const;
  // The history from the first record (oldest first) whose time is at or after `since` to the
  // end; empty when no record is that recent.
  std::vector<Record> RecordsSince(log::Time since) const;

  struct List;

 private:
  // The member list from this thread's cache; nullptr once the cache is gone (thread exit).
  const List* cachedMembers() const;
  std::shared_ptr<const List> membersShared() const;
  std::shared_ptr<const List> refresh() const;
  void publish(std::shared_ptr<const List> list);  // mu_ held
  void append(const Record& r);
  template <class Fn>
  void forEachStored(Fn&& fn) const;  // history lock held exclusively

  const uint64_t id_;  // unique for the process' life, keys the per-thread member cache
  mutable std::mutex mu_;
  std::shared_ptr<const List> list_;  // guarded by mu_
  std::atomic<uint64_t> gen_{0};      // bumped (under mu_) whenever list_ changes

  mutable std::shared_mutex historyMu_;
  std::unique_ptr<Record[]> history_;
  std::atomic<uint32_t> next_{0};
  std::atomic<bool> cyclic_{false};
};

}  // namespace kyrix::log
