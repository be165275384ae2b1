/*
 * Buffer owns raw storage and tracks touched_, the furthest size ever set, so that release and
 * Wipe cleanse exactly the bytes that may have held data. Pool keeps one mutex-guarded free list
 * per size class and a separate queue for larger buffers. Get takes from the smallest class that
 * fits, and Put files a buffer under the largest class it can fill, so a pooled buffer always
 * holds at least its class's size.
 */
#include "api/pool.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <openssl/crypto.h>

namespace kyrix::api {

Buffer::Buffer(size_t capacity) {
  if (capacity > 0) {
    data_ = static_cast<uint8_t*>(::operator new(capacity));
    cap_ = capacity;
  }
}

Buffer::~Buffer() { release(); }

Buffer::Buffer(Buffer&& o) noexcept
    : data_(o.data_), size_(o.size_), cap_(o.cap_), touched_(o.touched_) {
  o.data_ = nullptr;
  o.size_ = o.cap_ = o.touched_ = 0;
}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    release();
    data_ = o.data_;
    size_ = o.size_;
    cap_ = o.cap_;
    touched_ = o.touched_;
    o.data_ = nullptr;
    o.size_ = o.cap_ = o.touched_ = 0;
  }
  return *this;
}

void Buffer::release() noexcept {
  if (data_) {
    OPENSSL_cleanse(data_, touched_);
    ::operator delete(data_);
  }
  data_ = nullptr;
  size_ = cap_ = touched_ = 0;
}

void Buffer::grow(size_t n) {
  // Example: a 128-byte buffer resized to 200 gets 256 bytes, but resized to 1000 it gets exactly
  // 1000.
  size_t cap = std::max(n, cap_ * 2);
  auto* p = static_cast<uint8_t*>(::operator new(cap));
  if (size_ > 0) std::memcpy(p, data_, size_);
  size_t keep = size_;
  size_t touched = touched_;
  // release cleanses the old storage's touched bytes; only keep bytes were written into the new
  // storage, so touched_ is capped there.
  release();
  data_ = p;
  cap_ = cap;
  size_ = keep;
  touched_ = std::min(touched, keep);
}

void Buffer::reserve(size_t n) {
  if (n > cap_) grow(n);
}

void Buffer::resize(size_t n) {
  if (n > cap_) grow(n);
  size_ = n;
  touched_ = std::max(touched_, n);
}

void Buffer::append(std::span<const uint8_t> bytes) {
  size_t old = size_;
  resize(old + bytes.size());
  if (!bytes.empty()) std::memcpy(data_ + old, bytes.data(), bytes.size());
}

void Buffer::append(std::string_view bytes) {
  append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

void Buffer::Wipe() noexcept {
  if (data_) OPENSSL_cleanse(data_, touched_);
  touched_ = 0;
  size_ = 0;
}

namespace pool {
namespace {

// How many idle buffers each class keeps; bounds the memory a burst leaves behind.
constexpr std::array<size_t, kClasses.size()> kKeepPerClass = {1024, 512, 256, 64, 16};

}  // namespace

Buffer Pool::Get(size_t n) {
  // Zero and sizes above the largest class take the queue path.
  if (n == 0 || n > kClasses.back()) return getLarge(n);
  size_t i = 0;
  while (kClasses[i] < n) ++i;
  Class& c = classes_[i];
  {
    std::lock_guard lk(c.mu);
    if (!c.free.empty()) {
      Buffer b = std::move(c.free.back());
      c.free.pop_back();
      return b;
    }
  }
  return Buffer(kClasses[i]);
}

Buffer Pool::getLarge(size_t n) {
  Buffer b;
  {
    std::lock_guard lk(qmu_);
    if (queue_.empty()) return Buffer(n);
    b = std::move(queue_.front());
    queue_.pop_front();
  }
  // A queued buffer too small for n is dropped and replaced, and the oversize count starts again.
  if (b.capacity() < n) {
    oversize_.store(0);
    return Buffer(n);
  }
  // The count is shared by all callers and reset only here and above, so the 26th oversized reuse
  // since a reset gets a fresh buffer of exactly n instead.
  if (b.capacity() > 2 * n && oversize_.fetch_add(1) + 1 >= kOversizeReplaceAt) {
    oversize_.store(0);
    return Buffer(n);
  }
  return b;
}

void Pool::Put(Buffer&& in) {
  Buffer b = std::move(in);
  size_t cap = b.capacity();
  if (cap == 0 || cap > kMaxKept) return;
  b.Wipe();
  if (cap > kClasses.back()) {
    std::lock_guard lk(qmu_);
    if (queue_.size() < kQueueCapacity) queue_.push_back(std::move(b));
    return;
  }
  // The largest class the buffer can serve: a buffer is only ever handed out for requests it
  // can hold.
  if (cap < kClasses.front()) return;
  // Example: capacity 1500 is filed under the 1024 class; a buffer below 128 has already been
  // freed above.
  size_t i = kClasses.size() - 1;
  while (kClasses[i] > cap) --i;
  Class& c = classes_[i];
  std::lock_guard lk(c.mu);
  if (c.free.size() < kKeepPerClass[i]) c.free.push_back(std::move(b));
}

size_t Pool::Held(size_t class_index) const {
  const Class& c = classes_.at(class_index);
  std::lock_guard lk(c.mu);
  return c.free.size();
}

size_t Pool::QueueLen() const {
  std::lock_guard lk(qmu_);
  return queue_.size();
}

Pool& Default() {
  static Pool* p = new Pool();  // never destroyed: handlers may still run at exit
  return *p;
}

}  // namespace pool
}  // namespace kyrix::api
