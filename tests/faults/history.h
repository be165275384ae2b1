// A history of the client operations of a fault test (create, delete and status of keys, each
// with the node it went to and its call and return times) and its check against a sequential
// model of the key store:
//  - an acknowledged create is visible to every status that is called after it returned, on
//    any node that answers, until a delete of the key is called;
//  - an acknowledged delete hides the key from every status called after it returned;
//  - a status finds no key that nobody had started to create by the time it returned;
//  - a create of a fresh name never finds the name taken, a delete of a created key never
//    misses it once the create was acknowledged.
// An operation that failed (refused, or no answer) may or may not have taken effect; the model
// allows both. Each key name is created at most once and deleted at most once, which keeps the
// model to one small interval check per key.
//
// HistoryLoad drives such operations from several threads against the nodes of a cluster.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmds/command.h"
#include "request.pb.h"
#include "support/cluster.h"

namespace kyrix::testing {

enum class OpKind { Create, Delete, Status };
enum class OpResult {
  Ok,        // create/delete acknowledged; status found the key
  NotFound,  // the key does not exist (404)
  Taken,     // create refused: the key exists (409)
  Failed,    // any other answer, or none
};

struct Op {
  OpKind Kind = OpKind::Status;
  std::string Key;
  std::string Node;
  std::chrono::steady_clock::time_point Call, Return;
  OpResult Result = OpResult::Failed;
  int Status = 0;    // HTTP status; 0 without answer
  std::string Text;  // reply body or transport error
};

// The violations of the model in ops (empty when there are none). finalKeys, when given, is
// the key set of the settled cluster, checked like a status called after every operation.
inline std::vector<std::string> CheckHistory(const std::vector<Op>& ops,
                                             const std::set<std::string>* finalKeys = nullptr) {
  struct keyOps {
    const Op* create = nullptr;
    const Op* del = nullptr;
    std::vector<const Op*> reads;
  };
  std::map<std::string, keyOps> keys;
  std::vector<std::string> out;
  auto name = [](const Op& o) {
    const char* kind = o.Kind == OpKind::Create   ? "create"
                       : o.Kind == OpKind::Delete ? "delete"
                                                  : "status";
    return fmt::format("{} {} via {} ({} {})", kind, o.Key, o.Node, o.Status, o.Text.substr(0, 60));
  };
  for (const Op& o : ops) {
    keyOps& k = keys[o.Key];
    switch (o.Kind) {
      case OpKind::Create:
        if (k.create) out.push_back("history: " + o.Key + " created twice");
        k.create = &o;
        break;
      case OpKind::Delete:
        if (k.del) out.push_back("history: " + o.Key + " deleted twice");
        k.del = &o;
        break;
      case OpKind::Status:
        k.reads.push_back(&o);
        break;
    }
  }
  for (const auto& [key, k] : keys) {
    const bool createAcked = k.create && k.create->Result == OpResult::Ok;
    const bool deleteAcked = k.del && k.del->Result == OpResult::Ok;
    if (k.create && k.create->Result == OpResult::Taken) {
      out.push_back("a fresh name was taken (applied twice?): " + name(*k.create));
    }
    if (k.del && k.del->Result == OpResult::NotFound && createAcked &&
        k.create->Return < k.del->Call) {
      out.push_back("acknowledged create missed by " + name(*k.del));
    }
    for (const Op* r : k.reads) {
      if (r->Result == OpResult::Ok) {
        if (!k.create || k.create->Call > r->Return) {
          out.push_back("a key nobody wrote was found: " + name(*r));
        } else if (deleteAcked && k.del->Return < r->Call) {
          out.push_back("found after its delete was acknowledged (" + name(*k.del) +
                        "): " + name(*r));
        }
      } else if (r->Result == OpResult::NotFound) {
        if (createAcked && k.create->Return < r->Call && (!k.del || k.del->Call > r->Return)) {
          out.push_back("acknowledged create (" + name(*k.create) + ") not seen by " + name(*r));
        }
      }
    }
    if (finalKeys) {
      const bool present = finalKeys->contains(key);
      if (present && !k.create) out.push_back("settled cluster holds unwritten key " + key);
      if (present && deleteAcked) out.push_back("settled cluster holds deleted key " + key);
      if (!present && createAcked && !k.del) {
        out.push_back("settled cluster lost acknowledged " + name(*k.create));
      }
    }
  }
  if (finalKeys) {
    for (const auto& key : *finalKeys) {
      if (!keys.contains(key)) out.push_back("settled cluster holds unwritten key " + key);
    }
  }
  return out;
}

// Concurrent clients, each creating fresh keys in `enclave`, deleting some of the keys it
// created, and asking for the status of keys that any client created, on nodes chosen at
// random. Stop (or the destructor) ends them; Ops is read after Stop.
class HistoryLoad {
 public:
  HistoryLoad(TestCluster& c, std::string enclave, std::string tag, uint64_t seed,
              size_t clients = 3, std::chrono::milliseconds timeout = std::chrono::seconds(20))
      : cluster_(c),
        addrs_(c.Addrs()),
        enclave_(std::move(enclave)),
        tag_(std::move(tag)),
        timeout_(timeout) {
    for (size_t w = 0; w < clients; ++w) {
      threads_.emplace_back([this, w, seed] { run(w, seed + w); });
    }
  }
  ~HistoryLoad() { Stop(); }
  HistoryLoad(const HistoryLoad&) = delete;
  HistoryLoad& operator=(const HistoryLoad&) = delete;

  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // Writes (creates and deletes) acknowledged so far.
  size_t Acknowledged() {
    std::lock_guard lock(mu_);
    return acked_;
  }
  const std::vector<Op>& Ops() const { return ops_; }

 private:
  void record(Op o) {
    std::lock_guard lock(mu_);
    if (o.Kind != OpKind::Status && o.Result == OpResult::Ok) ++acked_;
    if (o.Kind == OpKind::Create) created_.push_back(o.Key);
    ops_.push_back(std::move(o));
  }

  std::optional<std::string> anyCreated(std::mt19937_64& rng) {
    std::lock_guard lock(mu_);
    if (created_.empty()) return std::nullopt;
    return created_[rng() % created_.size()];
  }

  void run(size_t w, uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto client = NewClient(cluster_.Secrets().Admin, timeout_);
    std::vector<std::string> mine;  // acknowledged creates of this client, not yet deleted
    for (size_t i = 0; !stop_; ++i) {
      Op o;
      o.Node = addrs_[rng() % addrs_.size()];
      const unsigned dice = rng() % 100;
      Result<HTTPResult> r = Fail(Error::New("not sent"));
      o.Call = std::chrono::steady_clock::now();
      if (dice < 25) {
        // Now and then a name that no client ever creates: it must never be found.
        auto key =
            dice < 3 ? std::optional(fmt::format("{}-never-{}", tag_, rng() % 8)) : anyCreated(rng);
        if (!key) continue;
        o.Kind = OpKind::Status;
        o.Key = *key;
        quexa::kms::KeyStatusRequest req;
        req.set_name(o.Key);
        o.Call = std::chrono::steady_clock::now();
        r = cluster_.Send(*client, o.Node, enclave_, cmds::KeyStatus, &req);
      } else if (dice < 38 && !mine.empty()) {
        o.Kind = OpKind::Delete;
        size_t at = rng() % mine.size();
        o.Key = mine[at];
        mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(at));
        quexa::kms::DeleteKeyRequest req;
        req.set_name(o.Key);
        req.set_allversions(true);
        r = cluster_.Send(*client, o.Node, enclave_, cmds::KeyDelete, &req);
      } else {
        o.Kind = OpKind::Create;
        o.Key = fmt::format("{}-c{}-{}", tag_, w, i);
        quexa::kms::CreateKeyRequest req;
        req.set_name(o.Key);
        r = cluster_.Send(*client, o.Node, enclave_, cmds::KeyCreate, &req);
      }
      o.Return = std::chrono::steady_clock::now();
      if (r) {
        o.Status = r->Status;
        o.Text = r->Body;
      } else {
        o.Text = r.error().Message();
      }
      o.Result =
          o.Status == 200   ? OpResult::Ok
          : o.Status == 404 ? OpResult::NotFound
          : o.Status == 409 && o.Kind == OpKind::Create && o.Text.find("exist") != std::string::npos
              ? OpResult::Taken
              : OpResult::Failed;
      if (o.Kind == OpKind::Create && o.Result == OpResult::Ok) mine.push_back(o.Key);
      const bool failed = o.Result == OpResult::Failed;
      record(std::move(o));
      if (failed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  TestCluster& cluster_;
  const std::vector<std::string> addrs_;
  const std::string enclave_;
  const std::string tag_;
  const std::chrono::milliseconds timeout_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Op> ops_;               // mu_
  std::vector<std::string> created_;  // mu_: every name a create was sent for
  size_t acked_ = 0;                  // mu_
  std::vector<std::thread> threads_;
};

}  // namespace kyrix::testing
