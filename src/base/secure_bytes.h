// Byte buffers for secrets (key material, key records, HSM secrets).
//
// SecureBytes is a std::vector whose storage is cleansed with OPENSSL_cleanse whenever it is
// released, including the old storage left behind when the vector grows, so a secret never
// stays behind in freed heap memory. Same thread-safety as std::vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <openssl/crypto.h>

namespace kyrix {

template <class T>
struct CleansingAllocator {
  using value_type = T;

  CleansingAllocator() noexcept = default;
  template <class U>
  CleansingAllocator(const CleansingAllocator<U>&) noexcept {}  // NOLINT: rebinding is implicit

  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }

  template <class U>
  bool operator==(const CleansingAllocator<U>&) const noexcept {
    return true;
  }
};

using SecureBytes = std::vector<uint8_t, CleansingAllocator<uint8_t>>;

}  // namespace kyrix
