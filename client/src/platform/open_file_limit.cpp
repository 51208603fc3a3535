#include "platform/open_file_limit.hpp"

#if defined(_WIN32)

namespace velmora::platform {

// Windows has no per-process descriptor limit of this kind.
void raiseOpenFileLimit() {}

}  // namespace velmora::platform

#else

#include <sys/resource.h>

namespace velmora::platform {

void raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace velmora::platform

#endif
