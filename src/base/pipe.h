// Pipe: a bounded in-memory byte stream from one writer thread to one reader thread.
//
// Write blocks while `capacity` bytes are buffered; Read blocks until bytes arrive or the write
// side is closed (then 0). Either side may close with an error, which the other side then gets.
// Thread-safe for one reader and one writer.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/io.h"

namespace kyrix::io {

class Pipe final : public Reader, public Writer {
 public:
  explicit Pipe(size_t capacity = 1 << 20) : capacity_(capacity) {}

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Error Write(std::span<const uint8_t> data) override;
  // Ends the stream for the reader: at the end of the data (err empty) or with err.
  void CloseWrite(Error err = {});
  // Stops the writer: later writes fail with err (or "io: read/write on closed pipe").
  void CloseRead(Error err = {});

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint8_t> buf_;
  size_t capacity_;
  bool writeClosed_ = false, readClosed_ = false;
  Error writeErr_, readErr_;
};

}  // namespace kyrix::io
