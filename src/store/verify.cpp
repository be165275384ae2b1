// The walk that Open makes over a database before anything else reads it.
//
// LMDB keeps no checksums: a damaged page is noticed, if at all, when a reader reaches it, and
// then as anything from a missing entry to an abort of the process. Walking every entry once at
// open turns such damage into an error before the data is served: the entries must come in
// strictly ascending order, have the form this store writes (store/db.h, layout), belong to a
// bucket that is linked from its parent, be found again by a search for their key, and add up
// to the count LMDB recorded at the last commit (a lost subtree shows as a shortfall). Every
// page of every value is touched. A fault or an assertion raised inside LMDB while it follows
// a damaged page ends the walk with an error instead of the process.
#include <setjmp.h>
#include <signal.h>

#include <string>
#include <unordered_set>

#include "store/env.h"
#include "store/errors.h"

namespace kyrix::store::internal {

namespace {

// The walk of the thread that is verifying, for the fault and assertion handlers.
thread_local sigjmp_buf* t_walkFault = nullptr;

constexpr int kFault = 1, kAssertion = 2;

void onFault(int sig, siginfo_t*, void*) {
  if (sigjmp_buf* jump = t_walkFault) {
    t_walkFault = nullptr;
    siglongjmp(*jump, kFault);
  }
  // Not a fault of the walk: back to the default action, which the faulting instruction raises
  // again.
  ::signal(sig, SIG_DFL);
}

// LMDB checks some page invariants with assertions, which abort unless this leaves by jump.
void onAssert(MDB_env*, const char*) {
  if (sigjmp_buf* jump = t_walkFault) {
    t_walkFault = nullptr;
    siglongjmp(*jump, kAssertion);
  }
}

// The smallest page size LMDB uses: reading one byte per step reaches every page of a value.
constexpr size_t kPageStep = 4096;

// Everything the walk keeps lives here, outside the frames that a jump leaves without running
// destructors.
struct Walk {
  MDB_txn* txn = nullptr;
  MDB_cursor* cursor = nullptr;
  MDB_dbi dbi = 0;
  uint64_t entries = 0;
  std::string prev;  // the last key visited
  // Buckets linked from a visited parent; ids only grow, so a parent precedes its children in
  // key order.
  std::unordered_set<uint64_t> linked = {kRootId};
  const char* reason = nullptr;  // why the walk failed; null when it went through
  volatile char touched = 0;     // keeps the reads of value pages
};

// Checks one entry; the reason of the first inconsistency, or null.
const char* checkEntry(Walk& w, const MDB_val& k, const MDB_val& v, uint64_t& nextId) {
  const std::string_view key = View(k), value = View(v);
  char sum = value.empty() ? 0 : value.back();
  for (size_t at = 0; at < value.size(); at += kPageStep) sum = static_cast<char>(sum ^ value[at]);
  w.touched = sum;

  // The smallest key of every database of this store is its layout marker.
  if (w.entries == 0 && key != std::string_view("\0\0\0\0\0\0\0\0format", kIdSize + 6)) {
    return "not a database of this store";
  }
  if (key.size() <= kIdSize || key.size() > kLmdbMaxKey) return "damaged: malformed key";
  if (w.entries > 0 && key.compare(w.prev) <= 0) return "damaged: keys out of order";
  MDB_val found, search = k;
  if (mdb_get(w.txn, w.dbi, &search, &found) != 0 || found.mv_data != v.mv_data ||
      found.mv_size != v.mv_size) {
    return "damaged: entry not found by its key";
  }
  w.prev.assign(key);
  ++w.entries;

  const uint64_t id = GetId(key.data());
  const std::string_view name = key.substr(kIdSize);
  if (id == kMetaId) {
    if (name == kNextIdKey && value.size() == kIdSize) {
      nextId = GetId(value.data());
    } else if (name != kFormatKey) {
      return "damaged: unknown layout entry";
    }
    return nullptr;
  }
  if (!w.linked.contains(id) || id >= nextId) return "damaged: entry of an unknown bucket";
  if (value.size() == 1 + kIdSize && value[0] == kTagBucket) {
    const uint64_t child = GetId(value.data() + 1);
    if (child < kFirstBucketId || child >= nextId || child <= id ||
        !w.linked.insert(child).second) {
      return "damaged: malformed bucket link";
    }
    return nullptr;
  }
  if (value.empty() || value[0] != kTagValue || id == kRootId) return "damaged: malformed value";
  return nullptr;
}

// Visits every entry; sets w.reason on the first inconsistency. Only trivially destructible
// locals here and in checkEntry: a fault inside LMDB leaves these frames by siglongjmp.
void walkEntries(Walk& w) {
  MDB_stat st;
  if (int rc = mdb_stat(w.txn, w.dbi, &st)) {
    w.reason = mdb_strerror(rc);
    return;
  }
  uint64_t nextId = 0;
  MDB_val k, v;
  int rc = mdb_cursor_get(w.cursor, &k, &v, MDB_FIRST);
  for (; rc == 0; rc = mdb_cursor_get(w.cursor, &k, &v, MDB_NEXT)) {
    if ((w.reason = checkEntry(w, k, v, nextId))) return;
  }
  if (rc != MDB_NOTFOUND) {
    w.reason = rc == MDB_CORRUPTED || rc == MDB_PAGE_NOTFOUND ? "damaged: page not readable"
                                                              : mdb_strerror(rc);
    return;
  }
  if (w.entries != st.ms_entries) w.reason = "damaged: entries missing";
}

// sigsetjmp stays in a frame that outlives the walk; everything the walk changes is in *w.
void guardedWalk(MDB_env* env, Walk* w) {
  struct sigaction act {
  }, oldSegv{}, oldBus{};
  act.sa_sigaction = onFault;
  act.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&act.sa_mask);
  sigjmp_buf jump;
  ::sigaction(SIGSEGV, &act, &oldSegv);
  ::sigaction(SIGBUS, &act, &oldBus);
  mdb_env_set_assert(env, onAssert);
  switch (sigsetjmp(jump, 1)) {
    case 0:
      t_walkFault = &jump;
      walkEntries(*w);
      break;
    case kAssertion:
      w->reason = "damaged: inconsistent page";
      break;
    default:
      w->reason = "damaged: page not readable";
  }
  t_walkFault = nullptr;
  mdb_env_set_assert(env, nullptr);
  ::sigaction(SIGSEGV, &oldSegv, nullptr);
  ::sigaction(SIGBUS, &oldBus, nullptr);
}

}  // namespace

Error VerifyEntries(Env& env) {
  Walk w;
  if (int rc = mdb_txn_begin(env.env, nullptr, MDB_RDONLY, &w.txn)) {
    return MdbError("begin read transaction", rc);
  }
  int rc = mdb_dbi_open(w.txn, nullptr, 0, &w.dbi);
  if (rc == 0) rc = mdb_cursor_open(w.txn, w.dbi, &w.cursor);
  if (rc) {
    mdb_txn_abort(w.txn);
    return MdbError("open cursor", rc);
  }
  guardedWalk(env.env, &w);
  mdb_cursor_close(w.cursor);
  mdb_txn_abort(w.txn);
  if (!w.reason) return {};
  return Wrapf(ErrInvalidDatabase(), "{}: {}", ErrInvalidDatabase().Message(), w.reason);
}

}  // namespace kyrix::store::internal
