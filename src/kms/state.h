// The node state and the start-up of a node from its data directory.
//
// Data directory (mode 0755): "cluster.json" (the cluster definition, mode 0640), its temporary
// "cluster.json.tmp" while being replaced, and the database "kms.db" (mode 0640). Init prepares
// a directory; LoadNode (initCluster, OpenDB, initState) brings a node up from it: on first start
// the root key is generated, the cluster information written and the root key sealed by the
// HSM, all in one transaction; on every start the root key is unsealed and the cluster ID and
// last commit are loaded.
//
// Locking: State's reader/writer lock guards Cluster, Commit, ID, LeaderID and LastHeartbeat,
// and orders database write transactions against state changes. Writers (Lock): applying or
// accepting a command, an election round, closing. Writers are admitted in arrival order
// (WriterQueue), so a change waits for the changes that arrived before it and for no others.
// Readers (RLock): heartbeat rounds, votes,
// status, snapshots and read-only requests, which run their read transaction under it. The
// atomics (Role and the four flags) may be read without the lock; Role is written only under
// the exclusive lock. The other fields are set before the state is shared and then fixed
// (a restore replaces DB, RootKey, ClusterID and Commit under the exclusive lock).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "crypto/random.h"
#include "crypto/secret_key.h"
#include "kms/addr.h"
#include "kms/cluster.h"
#include "kms/commit.h"
#include "kms/hsm.h"
#include "kms/signal.h"
#include "mtls/identity.h"
#include "store/db.h"

namespace kyrix::kms {

// The role of a node (value of State::Role).
enum class NodeRole : uint32_t { Follower = 0, Candidate = 1, Leader = 2 };

// "Follower", "Candidate" or "Leader"; any other value fails with "kms: invalid server state
// '<n>': server is not a leader, follower nor candidate".
Result<std::string> stateToString(uint32_t role);
inline Result<std::string> stateToString(NodeRole role) {
  return stateToString(static_cast<uint32_t>(role));
}

// Admits exclusive holders one at a time, in the order they arrived. The plain reader/writer
// lock below it wakes one of its waiting writers at random, so under a steady stream of
// changes one of them can wait for many others: its latency grows without bound while the
// median stays low. Behind this queue a writer waits for the writers ahead of it only.
//
// Thread safety: all members may be called from any thread. A thread that has entered must
// call Leave once, from any thread; Enter on a thread that has entered waits forever.
class WriterQueue {
 public:
  WriterQueue() = default;
  WriterQueue(const WriterQueue&) = delete;
  WriterQueue& operator=(const WriterQueue&) = delete;

  // Waits until every writer that entered or queued before has left.
  void Enter();
  // Enters only when no writer is inside or queued.
  bool TryEnter();
  // Admits the longest-waiting writer, if any.
  void Leave();
  // Writers waiting to enter (not counting the one inside).
  size_t Queued() const;

 private:
  struct waiter {
    std::condition_variable cv;
    bool admitted = false;
    waiter* next = nullptr;
  };
  mutable std::mutex mu_;
  bool busy_ = false;  // a writer is inside (or has just been admitted)
  waiter* head_ = nullptr;
  waiter* tail_ = nullptr;
  size_t queued_ = 0;
};

class State {
 public:
  using Time = std::chrono::system_clock::time_point;

  kms::Addr Addr;                        // this node's address
  std::string Path;                      // data directory
  Time StartTime{};                      // when the server was initialized
  mtls::Identity Admin;                  // administrator identity
  std::shared_ptr<SignalQueue> Signals;  // send side of the server's signal queue
  crypto::SecretKey RootKey;             // unsealed root key; encrypts the database values
  std::string ClusterID;                 // from the database's cluster information
  std::unique_ptr<store::DB> DB;         // the open "kms.db"

  kms::Cluster Cluster;                            // lock
  kms::Commit Commit;                              // lock: last applied commit
  int ID = 0;                                      // lock: this node's ID in Cluster
  int LeaderID = -1;                               // lock: -1 when unknown
  std::atomic<NodeRole> Role{NodeRole::Follower};  // written under the exclusive lock
  Time LastHeartbeat{};                            // lock
  std::atomic<bool> HeartbeatReceived{false};
  std::atomic<bool> Replicated{false};        // leader: last commit is on every node
  std::atomic<bool> ReplicateCluster{false};  // next round carries the cluster definition
  std::atomic<bool> Shutdown{false};          // removed from the cluster: stop after the round

  // Exclusive holders queue in arrival order before they take the lock itself, which they
  // then share only with readers.
  void Lock() {
    writers_.Enter();
    mu_.lock();
  }
  void Unlock() {
    if (!keepGeneration_) generation_.store(nextGeneration(), std::memory_order_relaxed);
    keepGeneration_ = false;
    mu_.unlock();
    writers_.Leave();
  }
  // Under the exclusive lock: this hold changes nothing in the database (a time stamp, the
  // role), so its release keeps Generation() and the caches keyed by it stay valid.
  void KeepGeneration() { keepGeneration_ = true; }
  void RLock() {
    if (tHeld != this) mu_.lock_shared();
  }
  void RUnlock() {
    if (tHeld != this) mu_.unlock_shared();
  }
  bool TryLock() {
    if (!writers_.TryEnter()) return false;
    if (mu_.try_lock()) return true;
    writers_.Leave();
    return false;
  }
  // A hold on every exclusive holder that leaves readers alone: from HoldWriters on, Lock waits
  // as if a writer were inside, until ReleaseWriters (callable from any thread) ends the hold,
  // or LockHeld turns it into the exclusive lock itself (then released by Unlock). For checks
  // that must pass before the state may change, while reads are already served.
  void HoldWriters() { writers_.Enter(); }
  void ReleaseWriters() { writers_.Leave(); }
  void LockHeld() { mu_.lock(); }
  // Writers waiting for the exclusive lock behind the current holder.
  size_t QueuedWriters() const { return writers_.Queued(); }
  bool TryRLock() { return tHeld == this || mu_.try_lock_shared(); }

  // Takes the shared lock without waiting, when it is free of writers, and holds it for the
  // calling thread until destroyed: shared locking of the same State on that thread meanwhile
  // (RLock, std::shared_lock) takes nothing more. For code that must never wait for a writer
  // (handlers on I/O threads). The thread must not take the exclusive lock while holding it.
  class SharedHold {
   public:
    explicit SharedHold(State& s)
        : s_(s), nested_(tHeld == &s), owns_(!nested_ && s.mu_.try_lock_shared()) {
      if (owns_) {
        prev_ = tHeld;
        tHeld = &s;
      }
    }
    ~SharedHold() {
      if (owns_) {
        tHeld = prev_;
        s_.mu_.unlock_shared();
      }
    }
    SharedHold(const SharedHold&) = delete;
    SharedHold& operator=(const SharedHold&) = delete;
    explicit operator bool() const noexcept { return owns_ || nested_; }

   private:
    State& s_;
    bool nested_;
    bool owns_;
    const State* prev_ = nullptr;
  };
  // The standard lockable names, for std::unique_lock<State> and std::shared_lock<State>.
  void lock() { Lock(); }
  void unlock() { Unlock(); }
  bool try_lock() { return TryLock(); }
  void lock_shared() { RLock(); }
  void unlock_shared() { RUnlock(); }
  bool try_lock_shared() { return TryRLock(); }

  bool IsLeader() const { return Role.load() == NodeRole::Leader; }
  // Path of "cluster.json" in the data directory.
  std::string ClusterFile() const;
  // Raises s without blocking; dropped when a signal is pending or there is no queue.
  void RaiseSignal(Signal s) const;

  // Changes with every release of the exclusive lock (but those marked KeepGeneration), and no
  // two States of one process ever hold the same value. Read under the shared lock it names the
  // database state being seen, so a cache of decoded records keyed by it never serves anything
  // older than the last change.
  uint64_t Generation() const { return generation_.load(std::memory_order_relaxed); }

 private:
  static uint64_t nextGeneration();
  // The State whose SharedHold this thread is in. Constant-initialised here, so other files
  // read it directly rather than through a thread-local init wrapper.
  static inline constinit thread_local const State* tHeld = nullptr;

  // Reports waits to the block and lock-contention profiles while they run.
  SharedMutex mu_;
  WriterQueue writers_;  // taken before mu_ by exclusive holders
  std::atomic<uint64_t> generation_{nextGeneration()};
  bool keepGeneration_ = false;  // exclusive lock
};

// Receives the DEBUG lines of start-up progress; may be empty.
using DebugLog = std::function<void(std::string_view)>;

inline constexpr std::string_view kDBFile = "kms.db";
// Mode of files created in the data directory.
inline constexpr uint32_t kFileMode = 0640;

// Prepares dir for a node reachable at host:port: creates it (and missing parents, 0755),
// writes a one-node "cluster.json" (ID 0 = host:port) unless one exists, and creates an empty
// "kms.db" unless one exists. An initialized directory is left unchanged.
Error Init(const std::string& dir, std::string_view host, std::string_view port);

struct ClusterMembership {
  kms::Cluster Cluster;
  int ID = 0;  // this node's ID
};

// Reads the cluster definition from file (writing a one-node one when missing) and finds this
// node's ID by address equality. A one-node definition under another address is rewritten to
// ID 0 = host:port; in a larger one the address must be listed, else "kms: addr '<host:port>'
// is not part of the cluster".
Result<ClusterMembership> initCluster(const std::string& file, std::string_view host,
                                      std::string_view port, const DebugLog& log = {});

// Opens (creating) a database file with the node's options: mode 0640, 3 s lock timeout.
Result<std::unique_ptr<store::DB>> OpenDB(const std::string& path);

struct LoadedState {
  crypto::SecretKey RootKey;
  kms::Commit Commit;  // the zero commit when none was stored
  std::string ClusterID;
};

// Brings the node state up from db in one write transaction, so that a failed first start
// leaves nothing behind: generates and seals the root key and writes the cluster information
// on first start, then unseals the root key and loads the cluster ID and the last commit.
Result<LoadedState> initState(const Context& ctx, store::DB& db, HSM& hsm,
                              const DebugLog& log = {});

struct LoadedNode {
  kms::Cluster Cluster;
  int ID = 0;
  std::unique_ptr<store::DB> DB;
  crypto::SecretKey RootKey;
  kms::Commit Commit;
  std::string ClusterID;
};

// The node initialization of a server start, in order: initCluster on dir's "cluster.json",
// OpenDB on dir's "kms.db", initState (the database is closed again when it fails). Opening
// walks the store's entries, so the file is sound as a store; whether every record decrypts is
// VerifyRecords' check (kms/verify.h), which the server runs while it already serves reads.
Result<LoadedNode> LoadNode(const Context& ctx, const std::string& dir, const kms::Addr& addr,
                            HSM& hsm, const DebugLog& log = {});

// A random version-4 UUID in canonical lower-case text form, from rand (empty: the system's
// secure source). A read error of rand is returned as it is.
Result<std::string> uuid(const crypto::RandomSource& rand = {});

}  // namespace kyrix::kms
