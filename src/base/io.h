// Byte-stream interfaces shared by modules that move bodies, files and snapshots around.
//
// Read fills at most buf.size() bytes and returns how many it read; 0 (for a non-empty buf)
// means the end of the stream. Write writes all of data or fails. Implementations state their
// own thread safety; none of these helpers add locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace kyrix::io {

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::span<const uint8_t> data) = 0;
};

// "unexpected EOF": a stream ended before the expected number of bytes.
const Error& ErrUnexpectedEOF();

// Reads exactly buf.size() bytes; a stream that ends early gives ErrUnexpectedEOF().
Error ReadFull(Reader& r, std::span<uint8_t> buf);

// Copies r to w until r ends; returns the number of bytes copied or the first error.
Result<uint64_t> Copy(Writer& w, Reader& r);

}  // namespace kyrix::io
