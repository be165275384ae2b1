// Caches of decoded database state for the KMS hot path, valid for one node-state generation.
//
// Every entry is stamped with the node state's generation (kms::State::Generation) under which
// it was read. A lookup passes the current generation, read under the node state's shared
// lock, and only an entry of exactly that generation is a hit: every change (applied or
// replicated command, restore) releases the exclusive lock and so moves the generation, and
// generations are unique within the process, so nothing stale and nothing of another node state
// is ever served. Failures are never cached.
//
// keyCache holds the key version that encryption, decryption and data-key generation chose for
// (enclave, key name, requested version); statusCache holds the encoded KEY:STATUS answer frame
// for the same triple (metadata only, no key material); accessCache holds the caller's privilege
// and policy in an enclave. Each cache is bounded and emptied when full; cached keys are cleansed
// when their entries go. Thread-safe: one process-wide instance of each is shared by every thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/mutex.h"
#include "crypto/secret_key.h"

namespace kyrix::server {

// A bounded map from text keys to values of one generation each.
template <class V>
class generationCache {
 public:
  explicit generationCache(size_t maxEntries) : max_(maxEntries) {}

  std::optional<V> Get(uint64_t gen, const std::string& key) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.first != gen) return std::nullopt;
    return it->second.second;
  }

  void Put(uint64_t gen, const std::string& key, V value) {
    std::unique_lock lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      it->second = {gen, std::move(value)};
      return;
    }
    if (entries_.size() >= max_) entries_.clear();
    entries_.emplace(key, std::make_pair(gen, std::move(value)));
  }

  size_t Size() const {
    std::shared_lock lock(mu_);
    return entries_.size();
  }

 private:
  const size_t max_;
  mutable SharedMutex mu_;  // reports waits to the contention profiles
  std::unordered_map<std::string, std::pair<uint64_t, V>> entries_;
};

struct cachedKey {
  crypto::SecretKey Key;
  uint32_t Version = 0;  // the version the key belongs to (the latest when 0 was asked for)
};

namespace keyCache {

inline constexpr size_t kMaxEntries = 4096;

// The key cached for (enclave, name, version) at generation gen, or nullopt.
std::optional<cachedKey> Get(uint64_t gen, std::string_view enclave, std::string_view name,
                             uint32_t version);
// Remembers key as the answer to (enclave, name, version) at generation gen.
void Put(uint64_t gen, std::string_view enclave, std::string_view name, uint32_t version,
         const cachedKey& key);
// Number of entries (for tests).
size_t Size();

}  // namespace keyCache

namespace statusCache {

// The KEY:STATUS frame cached for (enclave, name, version) at generation gen, or nullopt.
std::optional<std::string> Get(uint64_t gen, std::string_view enclave, std::string_view name,
                               uint32_t version);
void Put(uint64_t gen, std::string_view enclave, std::string_view name, uint32_t version,
         std::string frame);

}  // namespace statusCache
}  // namespace kyrix::server
