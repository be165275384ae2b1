// kyrix client library: the values that operations take and return.
//
// All types here are plain values with no ties to a Client: copy, move and keep them as long as
// you like. Const access from many threads is safe. Nothing here can fail (WipeMemory never
// does); operations that take or return these values report errors as kyrix/status.h says.
//
// Secrets (plaintexts, data keys) are held in SecretBytes, whose memory is wiped when it is
// released; copy them only where you must, and prefer moving.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kyrix {

// Overwrites n bytes at p with zeros in a way the compiler cannot optimise away.
void WipeMemory(void* p, std::size_t n) noexcept;

// An allocator that wipes memory before giving it back.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT: allocator rebinding
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    WipeMemory(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const WipingAllocator<U>&) const noexcept {
    return false;
  }
};

// Bytes that are a secret: wiped when freed, including the old storage left behind when the
// vector grows.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;
using Bytes = std::vector<std::uint8_t>;

using Time = std::chrono::system_clock::time_point;

// A message sealed by a key of the KMS. The version names the key version that sealed it;
// keep it with the bytes, since after a key rotation only that version opens them.
struct Ciphertext {
  std::int64_t version = 0;
  Bytes bytes;
};

// A fresh data key: the plaintext to use locally (then forget) and the same key sealed by the
// named KMS key (to store).
struct DataKey {
  SecretBytes plaintext;
  Ciphertext sealed;
};

enum class KeyType {
  kDefault = 0,  // the server's choice when creating; never reported
  kAES256 = 1,
  kChaCha20 = 2,  // known by name, refused by the server
};

struct KeyInfo {
  std::string name;
  std::int64_t version = 0;
  KeyType type = KeyType::kDefault;
  Time created_at{};
  std::string created_by;  // identity text "h1:..."
};

struct EnclaveInfo {
  std::string name;
  Time created_at{};
  std::string created_by;
};

enum class Privilege {
  kUnspecified = 0,
  kSysAdmin = 1,
  kAdmin = 2,
  kUser = 3,
};

// Allow and deny rules: API command names ("KEY:ENCRYPT", case-insensitive) to key or name
// patterns ("payments-*" matches by prefix, "*" matches all). A deny rule wins over an allow
// rule.
struct Policy {
  std::map<std::string, std::vector<std::string>> allow;
  std::map<std::string, std::vector<std::string>> deny;
};

struct PolicyInfo {
  std::string name;
  Policy policy;  // command names in upper case; patterns in byte order
  Time created_at{};
  std::string created_by;
};

// The summary of a policy that listings return.
struct PolicyEntry {
  std::string name;
  Time created_at{};
  std::string created_by;
};

struct IdentityOptions {
  Privilege privilege = Privilege::kUser;
  // A service account: created by, and limited by, the calling identity.
  bool service_account = false;
  std::map<std::string, std::string> tags;
};

struct IdentityInfo {
  std::string identity;  // "h1:..."
  Privilege privilege = Privilege::kUnspecified;
  std::string policy;  // the assigned policy; empty for none
  Time created_at{};
  std::string created_by;
  bool service_account = false;
  std::vector<std::string> service_accounts;
  std::map<std::string, std::string> tags;
};

}  // namespace kyrix
