#include "platform/console_output.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::platform {

namespace {

bool writeDescriptor(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone else made the shared descriptor non-blocking; wait our turn
      // rather than drop the rest of a frame.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

bool writeStdout(std::string_view text) { return writeDescriptor(STDOUT_FILENO, text); }

bool writeStderr(std::string_view text) { return writeDescriptor(STDERR_FILENO, text); }

}  // namespace velmora::platform
