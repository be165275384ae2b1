/*
 * Writes a byte span to a file descriptor it does not own, looping until every byte is out.
 */
#include "log/fd_writer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kyrix::log {

Error FdWriter::Write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n >= 0) {
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A descriptor someone else made non-blocking: wait until it takes more.
      pollfd p{fd_, POLLOUT, 0};
      // A poll failing with EINTR also retries; any other poll failure falls through to report
      // errno.
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return Errorf("log: write to descriptor {}: {}", fd_, std::generic_category().message(errno));
  }
  return {};
}

}  // namespace kyrix::log
