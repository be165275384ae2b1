/*
 * Keeps the members as an immutable List that Add and Remove replace as a whole under mu_, bumping
 * gen_ on each change. Readers first look in a per-thread cache of four entries keyed by the
 * handler's id and generation, and take mu_ only on a miss (refresh). Handle holds the list,
 * stores the record in the history ring, then calls the enabled members. The ring is written under
 * the shared history lock through an atomic index and read under the exclusive lock, oldest first.
 */
#include "log/multi_handler.h"

#include <algorithm>
#include <array>

namespace kyrix::log {

struct MultiHandler::List {
  std::vector<std::shared_ptr<Handler>> handlers;
};

namespace {

// Starts at 1, so no handler's id equals the owner value 0 of an unused cache entry.
std::atomic<uint64_t> nextId{1};

// Each thread keeps the member lists it last used, so the common path (list unchanged) costs
// one atomic load of the generation instead of reference counting on a shared pointer.
struct CacheEntry {
  uint64_t owner = 0;
  uint64_t gen = 0;
  std::shared_ptr<const MultiHandler::List> list;
};
struct MemberCache {
  std::array<CacheEntry, 4> entries;
  unsigned victim = 0;
  ~MemberCache();
};
// Set once this thread's cache is destroyed (at thread exit, or at process exit for the main
// thread, before static objects whose destructors may still log).
thread_local bool memberCacheGone = false;
thread_local MemberCache memberCache;
MemberCache::~MemberCache() { memberCacheGone = true; }

}  // namespace

MultiHandler::MultiHandler() : MultiHandler(nullptr) {}

MultiHandler::MultiHandler(std::shared_ptr<Handler> member)
    : id_(nextId.fetch_add(1, std::memory_order_relaxed)),
      list_(std::make_shared<const List>()),
      history_(std::make_unique<Record[]>(kHistorySize)) {
  if (member) {
    auto l = std::make_shared<List>();
    l->handlers.push_back(std::move(member));
    list_ = std::move(l);
  }
}

MultiHandler::~MultiHandler() = default;

std::shared_ptr<const MultiHandler::List> MultiHandler::refresh() const {
  std::shared_ptr<const List> list;
  uint64_t gen;
  {
    std::lock_guard lk(mu_);
    list = list_;
    // Read together under mu_, so the cached generation always matches the list it is stored with.
    gen = gen_.load(std::memory_order_relaxed);
  }
  // Once the thread's cache is destroyed, the list is returned uncached; the returned pointer
  // alone keeps it alive.
  if (memberCacheGone) return list;
  MemberCache& c = memberCache;
  CacheEntry* slot = nullptr;
  for (CacheEntry& e : c.entries) {
    // Reuses this handler's own entry, so one handler never fills two slots.
    if (e.owner == id_) slot = &e;
  }
  // Otherwise slots are evicted round-robin: a fifth distinct handler used on a thread replaces
  // the slot at victim.
  if (slot == nullptr) slot = &c.entries[c.victim++ % c.entries.size()];
  slot->owner = id_;
  slot->gen = gen;
  slot->list = list;
  return list;
}

const MultiHandler::List* MultiHandler::cachedMembers() const {
  if (memberCacheGone) return nullptr;
  // Acquire pairs with the release increment in publish; a newer generation makes every entry miss
  // and falls back to refresh.
  uint64_t gen = gen_.load(std::memory_order_acquire);
  for (const CacheEntry& e : memberCache.entries) {
    if (e.owner == id_ && e.gen == gen) return e.list.get();
  }
  return refresh().get();  // the cache entry keeps it alive
}

std::shared_ptr<const MultiHandler::List> MultiHandler::membersShared() const {
  if (!memberCacheGone) {
    uint64_t gen = gen_.load(std::memory_order_acquire);
    for (const CacheEntry& e : memberCache.entries) {
      if (e.owner == id_ && e.gen == gen) return e.list;
    }
  }
  return refresh();
}

void MultiHandler::publish(std::shared_ptr<const List> list) {
  list_ = std::move(list);
  // Bumped after the list is stored, so a thread that sees the new generation and refreshes reads
  // this list or a later one.
  gen_.fetch_add(1, std::memory_order_release);
}

bool MultiHandler::Enabled(log::Level level) const {
  std::shared_ptr<const List> owned;
  const List* list = cachedMembers();
  // Only after the thread's cache is gone; owned then keeps the list alive during the loop.
  if (list == nullptr) {
    owned = membersShared();
    list = owned.get();
  }
  for (const auto& h : list->handlers) {
    if (h->Enabled(level)) return true;
  }
  return false;
}

Error MultiHandler::Handle(const Record& r) {
  // A strong reference: a member may log through other loggers and evict the cache entry.
  std::shared_ptr<const List> list = membersShared();
  // Checked before append, so a handler without members stores no history.
  if (list->handlers.empty()) return {};
  append(r);
  Error first;
  for (const auto& h : list->handlers) {
    if (!h->Enabled(r.Level)) continue;
    Error err = h->Handle(r);
    if (err && !first) first = std::move(err);
  }
  return first;
}

bool MultiHandler::Add(std::shared_ptr<Handler> h) {
  // Adding itself would make Handle call itself without end.
  if (!h || h.get() == this) return false;
  std::lock_guard lk(mu_);
  const auto& cur = list_->handlers;
  if (std::find(cur.begin(), cur.end(), h) != cur.end()) return false;
  // A new List is built instead of changing cur, because other threads may be walking cur without
  // holding mu_.
  auto next = std::make_shared<List>();
  next->handlers.reserve(cur.size() + 1);
  next->handlers.push_back(std::move(h));
  next->handlers.insert(next->handlers.end(), cur.begin(), cur.end());
  publish(std::move(next));
  return true;
}

bool MultiHandler::Remove(const std::shared_ptr<Handler>& h) {
  if (!h) return false;
  std::lock_guard lk(mu_);
  const auto& cur = list_->handlers;
  if (std::find(cur.begin(), cur.end(), h) == cur.end()) return false;
  auto next = std::make_shared<List>();
  for (const auto& m : cur) {
    if (m != h) next->handlers.push_back(m);
  }
  publish(std::move(next));
  return true;
}

std::vector<std::shared_ptr<Handler>> MultiHandler::Members() const {
  std::lock_guard lk(mu_);
  return list_->handlers;
}

void MultiHandler::append(const Record& r) {
  std::shared_lock lk(historyMu_);
  uint32_t i = next_.load(std::memory_order_relaxed);
  uint32_t n;
  // The compare-exchange claims slot i and advances next_, so concurrent appenders under the
  // shared lock get distinct slots: from 9999 one thread takes slot 9999 and leaves next_ at 0.
  do {
    n = (i + 1) % kHistorySize;
  } while (!next_.compare_exchange_weak(i, n, std::memory_order_relaxed));
  history_[i] = r;  // reuses the slot's string buffers once the ring is warm
  // n < i only when the index wrapped (i = 9999, n = 0); from then on every slot holds a record.
  if (n < i) cyclic_.store(true, std::memory_order_relaxed);
}

template <class Fn>
void MultiHandler::forEachStored(Fn&& fn) const {
  uint32_t next = next_.load(std::memory_order_relaxed);
  // Once wrapped, next_ points at the oldest slot; before that, only slots 0 to next-1 are filled,
  // in order.
  if (cyclic_.load(std::memory_order_relaxed)) {
    for (uint32_t k = 0; k < kHistorySize; ++k) {
      if (!fn(history_[(next + k) % kHistorySize])) return;
    }
  } else {
    for (uint32_t k = 0; k < next; ++k) {
      if (!fn(history_[k])) return;
    }
  }
}

std::vector<Record> MultiHandler::Records() const {
  std::unique_lock lk(historyMu_);
  std::vector<Record> out;
  out.reserve(cyclic_.load(std::memory_order_relaxed) ? kHistorySize
                                                      : next_.load(std::memory_order_relaxed));
  forEachStored([&](const Record& r) {
    out.push_back(r);
    return true;
  });
  return out;
}

std::vector<Record> MultiHandler::RecordsSince(log::Time since) const {
  std::unique_lock lk(historyMu_);
  std::vector<Record> out;
  forEachStored([&](const Record& r) {
    // Only leading records older than since are skipped; after the first that qualifies, later
    // ones are kept even if their times go backwards.
    if (out.empty() && r.Time < since) return true;
    out.push_back(r);
    return true;
  });
  return out;
}

}  // namespace kyrix::log
