// Versioned containers: key rings (SecretKeyRing) and stored secrets (Secret).
//
// Version numbers start at 1; each new version gets Total() + 1 and becomes the latest. Total
// never decreases, so a removed number is never reused. Version 0 never names a version: every
// lookup treats it as "the latest".
//
// Plain containers without locks: each is built from one stored record and owned by whoever
// read it. Const access from several threads at once is safe, as for std::map.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>

#include "base/secure_bytes.h"
#include "crypto/hmac_key.h"
#include "crypto/secret_key.h"
#include "mtls/identity.h"

namespace kyrix::crypto {

// Wall clock with nanosecond resolution.
using Time = std::chrono::system_clock::time_point;

// One version of a named key.
struct SecretKeyVersion {
  SecretKey Key;            // encrypts and decrypts
  crypto::HMACKey HMACKey;  // generated with every version, imported ones too
  Time CreatedAt{};
  mtls::Identity CreatedBy;  // zero when unknown
  bool IsImported = false;   // key material supplied by a client
};

// Code that travels with a secret value; stored and returned unchanged.
using SecretType = uint32_t;

// One version of a stored secret value. The value is cleansed when freed.
struct SecretVersion {
  SecureBytes Value;
  SecretType Type = 0;
  Time CreatedAt{};
  mtls::Identity CreatedBy;
};

namespace internal {

// The version bookkeeping shared by SecretKeyRing and Secret.
template <class V>
class VersionSet {
 public:
  using Map = std::map<uint32_t, V>;

  VersionSet() = default;
  // As decoded from a record; no checks (a latest that names no version makes the latest
  // lookup find nothing).
  VersionSet(Map versions, uint32_t total, uint32_t latest)
      : versions_(std::move(versions)), total_(total), latest_(latest) {}

  // The highest version number ever assigned; 0 for a new, empty container.
  uint32_t Total() const noexcept { return total_; }
  // The number of the version that serves requests naming no version.
  uint32_t Latest() const noexcept { return latest_; }
  const Map& Versions() const noexcept { return versions_; }
  size_t Size() const noexcept { return versions_.size(); }
  bool Empty() const noexcept { return versions_.empty(); }

  // The version numbered `version` (0: the latest), or nullptr when there is none. The pointer
  // stays valid until the container changes.
  const V* Get(uint32_t version) const {
    auto it = versions_.find(version == 0 ? latest_ : version);
    return it == versions_.end() ? nullptr : &it->second;
  }

  // True when another version can still be numbered (Total() below the largest number).
  bool CanAdd() const noexcept { return total_ < std::numeric_limits<uint32_t>::max(); }

  // Stores v as version Total() + 1, makes it the latest and returns its number. Returns 0 and
  // changes nothing when !CanAdd(). Limits on the number of versions are the caller's.
  uint32_t Add(V v) {
    if (!CanAdd()) return 0;
    ++total_;
    versions_.insert_or_assign(total_, std::move(v));
    latest_ = total_;
    return total_;
  }

  // Removes the version numbered `version` (0: the latest); false when there is none. Removing
  // the latest makes the highest remaining number the latest (0 once empty). Total is kept.
  bool Remove(uint32_t version) {
    uint32_t num = version == 0 ? latest_ : version;
    auto it = versions_.find(num);
    if (it == versions_.end()) return false;
    versions_.erase(it);
    if (num == latest_) latest_ = versions_.empty() ? 0 : versions_.rbegin()->first;
    return true;
  }

 private:
  Map versions_;
  uint32_t total_ = 0;
  uint32_t latest_ = 0;
};

}  // namespace internal

// All versions of one named key. A stored ring is never empty and holds at most kMaxVersions
// versions (enforced by the code that stores rings).
class SecretKeyRing : public internal::VersionSet<SecretKeyVersion> {
 public:
  static constexpr size_t kMaxVersions = 10000;
  using VersionSet::VersionSet;
};

// All versions of one named secret.
class Secret : public internal::VersionSet<SecretVersion> {
 public:
  using VersionSet::VersionSet;
};

}  // namespace kyrix::crypto
