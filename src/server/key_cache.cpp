#include "server/key_cache.h"

namespace kyrix::server {

namespace {

// Never destroyed: handlers may still run during static teardown.
generationCache<cachedKey>& keys() {
  static auto* c = new generationCache<cachedKey>(keyCache::kMaxEntries);
  return *c;
}
generationCache<std::string>& statuses() {
  static auto* c = new generationCache<std::string>(keyCache::kMaxEntries);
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

namespace keyCache {

std::optional<cachedKey> Get(uint64_t gen, std::string_view enclave, std::string_view name,
                             uint32_t version) {
  return keys().Get(gen, keyOf(enclave, name, version));
}

void Put(uint64_t gen, std::string_view enclave, std::string_view name, uint32_t version,
         const cachedKey& key) {
  keys().Put(gen, keyOf(enclave, name, version), key);
}

size_t Size() { return keys().Size(); }

}  // namespace keyCache

namespace statusCache {

std::optional<std::string> Get(uint64_t gen, std::string_view enclave, std::string_view name,
                               uint32_t version) {
  return statuses().Get(gen, keyOf(enclave, name, version));
}

void Put(uint64_t gen, std::string_view enclave, std::string_view name, uint32_t version,
         std::string frame) {
  statuses().Put(gen, keyOf(enclave, name, version), std::move(frame));
}

}  // namespace statusCache
}  // namespace kyrix::server
