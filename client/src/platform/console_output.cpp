#include "platform/console_output.hpp"

#ifdef _WIN32
#include <cstdio>
#else
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace velmora::platform {

#ifdef _WIN32

bool writeStdout(std::string_view text) {
  const bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  return std::fflush(stdout) == 0 && ok;
}

#else

bool writeStdout(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone else made the shared descriptor non-blocking; wait our turn
      // rather than drop the rest of a frame.
      pollfd p{STDOUT_FILENO, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

#endif

}  // namespace velmora::platform
