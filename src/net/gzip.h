// gzip streams (RFC 1952) over io::Reader / io::Writer, for compressed transfer bodies.
// Not thread-safe; one user at a time.
#pragma once

#include <memory>

#include "base/error.h"
#include "base/io.h"

namespace kyrix::net {

// Decompresses a gzip stream (concatenated members included) read from src.
class GzipReader final : public io::Reader {
 public:
  // Reads and checks the gzip header; a stream that does not start with one is an error.
  static Result<std::unique_ptr<GzipReader>> New(io::Reader& src);
  ~GzipReader() override;
  Result<size_t> Read(std::span<uint8_t> buf) override;

  struct State;

 private:
  explicit GzipReader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Compresses into a gzip stream written to dst. Close writes the trailer; without Close the
// stream is incomplete.
class GzipWriter final : public io::Writer {
 public:
  // level: 0 (none) to 9 (best), or -1 for zlib's default.
  static Result<std::unique_ptr<GzipWriter>> New(io::Writer& dst, int level);
  ~GzipWriter() override;
  Error Write(std::span<const uint8_t> data) override;
  Error Close();

  struct State;

 private:
  explicit GzipWriter(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace kyrix::net
