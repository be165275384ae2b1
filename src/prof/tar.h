// TarGzWriter: a gzip-compressed tar stream written to an io::Writer as it is produced
// (libarchive; USTAR format, no blocking or padding beyond the archive's own records).
// TarReader: the members of a tar stream (plain or compressed) read from an io::Reader.
//
// Members are regular files with mode 0644 and the time of writing as modification time. A
// member's size is declared up front: BeginMember, then exactly that many bytes through Write.
// Close writes the end-of-archive records and the gzip trailer; Abort abandons the stream
// without them, so a reader sees a truncated archive instead of a complete-looking one.
//
// Not thread-safe; one writer or reader per stream. The sink or source must outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace kyrix::prof {

class TarGzWriter final : public io::Writer {
 public:
  // level: gzip level 1 (fastest) to 9 (smallest).
  static Result<std::unique_ptr<TarGzWriter>> New(io::Writer& sink, int level = 9);
  ~TarGzWriter() override;
  TarGzWriter(const TarGzWriter&) = delete;
  TarGzWriter& operator=(const TarGzWriter&) = delete;

  Error BeginMember(std::string_view name, uint64_t size);
  // Content of the current member; more than its declared size fails.
  Error Write(std::span<const uint8_t> data) override;
  // A whole member at once.
  Error WriteMember(std::string_view name, std::span<const uint8_t> data);

  // Ends the archive. The first error of the stream (or of closing) is returned; calling again
  // returns the same.
  Error Close();
  void Abort();

 private:
  struct impl;
  explicit TarGzWriter(std::unique_ptr<impl> p);
  void abandon();
  std::unique_ptr<impl> p_;
};

class TarReader final : public io::Reader {
 public:
  struct Header {
    std::string Name;
    int64_t Size = 0;
    uint32_t Mode = 0;     // permission bits
    bool Regular = false;  // a regular file
    int64_t ModTime = 0;   // seconds since the Unix epoch
  };

  static Result<std::unique_ptr<TarReader>> New(io::Reader& src);
  ~TarReader() override;
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // The next member's header; nullopt at the end of the archive. A stream that ends early or
  // is not an archive is an error.
  Result<std::optional<Header>> Next();
  // Content of the current member; 0 at its end.
  Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  struct impl;
  explicit TarReader(std::unique_ptr<impl> p);
  std::unique_ptr<impl> p_;
};

}  // namespace kyrix::prof
