#include "server/key_cache.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace kyrix::server::keyCache {

namespace {

struct entry {
  uint64_t Gen = 0;
  cachedKey Key;
};

struct cache {
  std::shared_mutex mu;
  std::unordered_map<std::string, entry> entries;
};

cache& instance() {
  static cache* c = new cache();  // never destroyed: handlers may run during static teardown
  return *c;
}

// The map key, built in a per-thread buffer so that a lookup does not allocate. Names cannot
// hold a NUL byte, which therefore separates the parts unambiguously.
const std::string& keyOf(std::string_view enclave, std::string_view name, uint32_t version) {
  thread_local std::string k;
  k.assign(enclave);
  k.push_back('\0');
  k.append(name);
  k.push_back('\0');
  k.append(reinterpret_cast<const char*>(&version), sizeof(version));
  return k;
}

}  // namespace

std::optional<cachedKey> Get(uint64_t gen, std::string_view enclave, std::string_view name,
                             uint32_t version) {
  cache& c = instance();
  const std::string& k = keyOf(enclave, name, version);
  std::shared_lock lock(c.mu);
  auto it = c.entries.find(k);
  if (it == c.entries.end() || it->second.Gen != gen) return std::nullopt;
  return it->second.Key;
}

void Put(uint64_t gen, std::string_view enclave, std::string_view name, uint32_t version,
         const cachedKey& key) {
  cache& c = instance();
  const std::string& k = keyOf(enclave, name, version);
  std::unique_lock lock(c.mu);
  auto it = c.entries.find(k);
  if (it != c.entries.end()) {
    it->second = entry{gen, key};
    return;
  }
  if (c.entries.size() >= kMaxEntries) c.entries.clear();
  c.entries.emplace(k, entry{gen, key});
}

size_t Size() {
  cache& c = instance();
  std::shared_lock lock(c.mu);
  return c.entries.size();
}

}  // namespace kyrix::server::keyCache
