// Pooled byte buffers for request and reply bodies.
//
// Buffer is a move-only byte array with a size and a capacity. Bytes past size() are
// unspecified; callers resize() before writing and only write below size(). Every byte that was
// ever inside size() is wiped (OPENSSL_cleanse) before the storage is freed or handed out
// again, so bodies carrying key material do not linger in memory.
//
// Pool keeps buffers in the size classes 128 B, 1 KiB, 8 KiB, 64 KiB and 512 KiB plus a queue
// of at most 25 larger buffers; buffers above 8 MiB are never kept. Pool is safe for concurrent
// use. pool::Get and pool::Put use one process-wide Pool.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

namespace kyrix::api {

class Buffer {
 public:
  Buffer() noexcept = default;
  // An empty buffer with exactly `capacity` bytes of storage.
  explicit Buffer(size_t capacity);
  ~Buffer();
  Buffer(Buffer&& o) noexcept;
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  uint8_t* data() noexcept { return data_; }
  const uint8_t* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  size_t capacity() const noexcept { return cap_; }
  bool empty() const noexcept { return size_ == 0; }

  // Sets the size, growing the storage (at least doubling) when needed; new bytes are
  // unspecified.
  void resize(size_t n);
  void reserve(size_t n);
  void clear() noexcept { size_ = 0; }
  void append(std::span<const uint8_t> bytes);
  void append(std::string_view bytes);

  std::span<uint8_t> span() noexcept { return {data_, size_}; }
  std::span<const uint8_t> span() const noexcept { return {data_, size_}; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }

  // Wipes every byte that was ever in use and sets the size to 0.
  void Wipe() noexcept;

 private:
  void grow(size_t n);
  void release() noexcept;

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
  size_t touched_ = 0;  // high-water mark of size_, the extent that Wipe cleanses
};

namespace pool {

inline constexpr std::array<size_t, 5> kClasses = {128, 1024, 8192, 65536, 524288};
inline constexpr size_t kMaxKept = 8388608;
inline constexpr size_t kQueueCapacity = 25;
// A queued buffer more than twice the requested size is replaced on this reuse.
inline constexpr uint32_t kOversizeReplaceAt = 26;

class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A buffer of size 0 and capacity at least n.
  Buffer Get(size_t n);
  // Takes b back for reuse (wiped first) or frees it.
  void Put(Buffer&& b);

  // Buffers currently held (for tests and metrics).
  size_t Held(size_t class_index) const;
  size_t QueueLen() const;

 private:
  struct Class {
    mutable std::mutex mu;
    std::vector<Buffer> free;
  };
  Buffer getLarge(size_t n);

  std::array<Class, kClasses.size()> classes_;
  mutable std::mutex qmu_;
  std::deque<Buffer> queue_;
  std::atomic<uint32_t> oversize_{0};
};

Pool& Default();
inline Buffer Get(size_t n) { return Default().Get(n); }
inline void Put(Buffer&& b) { Default().Put(std::move(b)); }

// A buffer on loan from the default pool: it goes back (wiped) when the lease ends, on every
// path out of the scope that holds it. Moving a lease moves the loan.
class Lease {
 public:
  Lease() noexcept = default;
  // A fresh buffer of size 0 and capacity at least n.
  explicit Lease(size_t n) : buf_(Get(n)) {}
  // Takes over a buffer that came from the pool.
  explicit Lease(Buffer&& b) noexcept : buf_(std::move(b)) {}
  ~Lease() { Put(std::move(buf_)); }
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& o) noexcept {
    if (this != &o) {
      Put(std::move(buf_));
      buf_ = std::move(o.buf_);
    }
    return *this;
  }

  Buffer& operator*() noexcept { return buf_; }
  const Buffer& operator*() const noexcept { return buf_; }
  Buffer* operator->() noexcept { return &buf_; }
  const Buffer* operator->() const noexcept { return &buf_; }

 private:
  Buffer buf_;
};

}  // namespace pool
}  // namespace kyrix::api
