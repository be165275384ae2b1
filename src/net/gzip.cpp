/*
 * Decompresses and compresses gzip streams with zlib, over io::Reader and io::Writer. The reader
 * holds one input buffer that is refilled from the source only after zlib has used all of it. New
 * parses the gzip header before any Read. After each member ends, Read resets inflate, so
 * concatenated members come out as one stream. The writer hands the caller's bytes straight to
 * deflate and drains the output through a fixed buffer into the destination; Close must run to
 * write the trailer. Both wipe their buffers when destroyed.
 */
#include "net/gzip.h"

#include <array>
#include <cstring>

#include <openssl/crypto.h>
#include <zlib.h>

namespace kyrix::net {
namespace {

// Size of each staging buffer: one source read fills at most this many bytes, and one deflate pass
// produces at most this many.
constexpr size_t kChunk = 32 * 1024;

Error zerr(std::string_view what, const z_stream& z, int code) {
  return Errorf("gzip: {}: {}", what, z.msg ? z.msg : zError(code));
}

}  // namespace

struct GzipReader::State {
  explicit State(io::Reader& r) : src(r) {}
  ~State() {
    inflateEnd(&z);
    OPENSSL_cleanse(in.data(), in.size());
  }
  io::Reader& src;
  z_stream z{};
  gz_header header{};
  std::array<uint8_t, kChunk> in;
  bool srcEOF = false;
  bool done = false;
  bool memberEnded = false;  // a member ended while the header was being read

  // After the end of a member: the next one starts, or the stream is done.
  Result<bool> nextMember() {
    auto more = fill();
    if (!more) return Fail(more.error());
    // The source ended right after a member's trailer, which is a clean end; any further byte is
    // taken as the start of another member.
    if (!*more) {
      done = true;
      return false;
    }
    inflateReset(&z);
    return true;
  }

  // Refills the input when zlib has used it all; false at the end of src.
  Result<bool> fill() {
    // Bytes zlib has not used are still in `in`, so reading now would overwrite them.
    if (z.avail_in > 0) return true;
    if (srcEOF) return false;
    auto n = src.Read(in);
    if (!n) return Fail(n.error());
    if (*n == 0) {
      srcEOF = true;
      return false;
    }
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(*n);
    return true;
  }
};

GzipReader::GzipReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
GzipReader::~GzipReader() = default;

Result<std::unique_ptr<GzipReader>> GzipReader::New(io::Reader& src) {
  auto s = std::make_unique<State>(src);
  // 16 + MAX_WBITS makes zlib expect a gzip wrapper and check its CRC and length trailer.
  if (int rc = inflateInit2(&s->z, 16 + MAX_WBITS); rc != Z_OK) {
    return Fail(zerr("init", s->z, rc));
  }
  if (int rc = inflateGetHeader(&s->z, &s->header); rc != Z_OK) {
    return Fail(zerr("invalid header", s->z, rc));
  }
  // Inflate with no output room until the header has been parsed.
  uint8_t none = 0;
  // With avail_out at 0 inflate can only use header bytes; Z_BUF_ERROR just means it needs more
  // input, and header.done turns nonzero once the header is complete.
  while (s->header.done == 0) {
    auto more = s->fill();
    if (!more) return Fail(more.error());
    if (!*more) return Fail(io::ErrUnexpectedEOF());
    s->z.next_out = &none;
    s->z.avail_out = 0;
    int rc = inflate(&s->z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      s->memberEnded = true;  // an empty member: nothing but header and trailer
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return Fail(zerr("invalid header", s->z, rc));
  }
  return std::unique_ptr<GzipReader>(new GzipReader(std::move(s)));
}

Result<size_t> GzipReader::Read(std::span<uint8_t> buf) {
  State& s = *s_;
  if (buf.empty() || s.done) return size_t{0};
  if (s.memberEnded) {
    s.memberEnded = false;
    auto next = s.nextMember();
    if (!next) return Fail(next.error());
    if (!*next) return size_t{0};
  }
  s.z.next_out = buf.data();
  // avail_out is 32-bit, so one Read fills at most UINT32_MAX bytes.
  s.z.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), UINT32_MAX));
  for (;;) {
    auto more = s.fill();
    if (!more) return Fail(more.error());
    if (!*more) {
      // Bytes already produced are returned first; the next Read then produces nothing and reports
      // the unexpected EOF.
      if (s.z.avail_out < buf.size()) break;
      return Fail(io::ErrUnexpectedEOF());
    }
    int rc = inflate(&s.z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      // Another member may follow.
      auto next = s.nextMember();
      if (!next) return Fail(next.error());
      if (!*next) break;
      if (s.z.avail_out < buf.size()) break;
      continue;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return Fail(zerr("invalid data", s.z, rc));
    // Returns as soon as any output exists instead of filling buf: if buf has 100 bytes and
    // inflate yields 40, Read returns 40.
    if (s.z.avail_out < buf.size()) break;
  }
  return buf.size() - s.z.avail_out;
}

struct GzipWriter::State {
  explicit State(io::Writer& w) : dst(w) {}
  ~State() {
    deflateEnd(&z);
    OPENSSL_cleanse(out.data(), out.size());
  }
  io::Writer& dst;
  z_stream z{};
  std::array<uint8_t, kChunk> out;
  bool closed = false;
  Error err;

  Error pump(int flush) {
    for (;;) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      int rc = deflate(&z, flush);
      // Z_BUF_ERROR is not fatal here; it only means deflate made no progress on this pass.
      if (rc == Z_STREAM_ERROR) return zerr("compress", z, rc);
      size_t n = out.size() - z.avail_out;
      if (n > 0) {
        if (Error e = dst.Write(std::span<const uint8_t>(out.data(), n)); e) return e;
      }
      // Without Z_FINISH, output room left over means deflate took all the input. With it, the
      // loop runs until the trailer is written.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_out != 0) return {};
    }
  }
};

GzipWriter::GzipWriter(std::unique_ptr<State> s) : s_(std::move(s)) {}
GzipWriter::~GzipWriter() = default;

Result<std::unique_ptr<GzipWriter>> GzipWriter::New(io::Writer& dst, int level) {
  auto s = std::make_unique<State>(dst);
  if (level < -1 || level > 9) return Fail(Errorf("gzip: invalid compression level: {}", level));
  if (int rc = deflateInit2(&s->z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      rc != Z_OK) {
    return Fail(zerr("init", s->z, rc));
  }
  return std::unique_ptr<GzipWriter>(new GzipWriter(std::move(s)));
}

Error GzipWriter::Write(std::span<const uint8_t> data) {
  State& s = *s_;
  if (s.err) return s.err;
  if (s.closed) return Error::New("gzip: write after close");
  while (!data.empty()) {
    size_t n = std::min<size_t>(data.size(), UINT32_MAX);
    s.z.next_in = const_cast<uint8_t*>(data.data());
    s.z.avail_in = static_cast<uInt>(n);
    // The error is stored, so every later Write and Close returns it.
    if (Error e = s.pump(Z_NO_FLUSH); e) return s.err = e;
    data = data.subspan(n);
  }
  return {};
}

Error GzipWriter::Close() {
  State& s = *s_;
  // A second Close writes nothing and returns the first one's result.
  if (s.closed) return s.err;
  s.closed = true;
  if (s.err) return s.err;
  s.z.next_in = nullptr;
  s.z.avail_in = 0;
  s.err = s.pump(Z_FINISH);
  return s.err;
}

}  // namespace kyrix::net
