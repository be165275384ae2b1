/*
 * Implements the two stream helpers. ReadFull calls Read repeatedly until the span is full. Copy
 * moves a Reader into a Writer through a 32 KiB stack buffer and stops at the end of the stream or
 * at the first read or write error.
 */
#include "base/io.h"

#include <array>

#include <openssl/crypto.h>

namespace kyrix::io {

const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

Error ReadFull(Reader& r, std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = r.Read(buf.subspan(done));
    if (!n) return n.error();
    // A zero-byte read before the span is full counts as an early end. For an empty buf the loop
    // never runs, and the result is success.
    if (*n == 0) return ErrUnexpectedEOF();
    done += *n;
  }
  return {};
}

Result<uint64_t> Copy(Writer& w, Reader& r) {
  std::array<uint8_t, 32 * 1024> buf;
  uint64_t total = 0;
  // Result is set on every way out of the loop, so the buffer cleanse after it runs on error paths
  // too.
  Result<uint64_t> result;
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      result = Fail(n.error());
      break;
    }
    if (*n == 0) {
      result = total;
      break;
    }
    if (Error err = w.Write(std::span<const uint8_t>(buf.data(), *n)); err) {
      result = Fail(err);
      break;
    }
    total += *n;
  }
  // The stream may carry plaintext secrets; leave nothing of it on the stack.
  OPENSSL_cleanse(buf.data(), buf.size());
  return result;
}

}  // namespace kyrix::io
