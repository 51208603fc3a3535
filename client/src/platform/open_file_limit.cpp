/*
 * Reads the soft RLIMIT_NOFILE limit and raises it to the hard one; on Windows the raise does
 * nothing and no limit is reported.
 */
#include "platform/open_file_limit.hpp"

#if defined(_WIN32)

namespace velmora::platform {

// Windows has no per-process descriptor limit of this kind.
void raiseOpenFileLimit() {}

std::optional<std::uint64_t> openFileLimit() { return std::nullopt; }

}  // namespace velmora::platform

#else

#include <sys/resource.h>

namespace velmora::platform {

void raiseOpenFileLimit() {
  rlimit lim{};
  // With soft 1024 and hard 4096 the soft limit becomes 4096; equal limits need no call.
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

std::optional<std::uint64_t> openFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

}  // namespace velmora::platform

#endif
