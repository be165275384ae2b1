#include "server/key_cache.h"

namespace kyrix::server::keyCache {

namespace {

generationCache<cachedKey>& instance() {
  // Never destroyed: handlers may still run during static teardown.
  static auto* c = new generationCache<cachedKey>(kMaxEntries);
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
  return instance().Get(gen, keyOf(enclave, name, version));
}

void Put(uint64_t gen, std::string_view enclave, std::string_view name, uint32_t version,
         const cachedKey& key) {
  instance().Put(gen, keyOf(enclave, name, version), key);
}

size_t Size() { return instance().Size(); }

}  // namespace kyrix::server::keyCache
