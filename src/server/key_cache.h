// keyCache: the key versions that encryption, decryption and data-key generation chose
// recently, so that a request does not read and decrypt the enclave and the key ring again.
//
// Entries are keyed by (enclave, key name, requested version) and stamped with the node state's
// generation (kms::State::Generation) under which they were read. A lookup passes the current
// generation, read under the node state's shared lock, and only an entry of exactly that
// generation is a hit: every change (applied or replicated command, restore) releases the
// exclusive lock and so moves the generation, and no stale key is ever served. Failures (a
// missing enclave, key or version) are never cached.
//
// The cache is bounded (kMaxEntries); when full it is emptied. Keys are cleansed when their
// entries go. Thread-safe: one process-wide cache is shared by every thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "crypto/secret_key.h"

namespace kyrix::server {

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
}  // namespace kyrix::server
