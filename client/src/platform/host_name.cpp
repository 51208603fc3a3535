#include "platform/host_name.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <climits>
#include <unistd.h>
#endif

namespace velmora {

std::string hostName() {
#ifdef _WIN32
  char buf[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = sizeof buf;
  if (!GetComputerNameA(buf, &size)) return {};
  return std::string(buf, size);
#else
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf);
#endif
}

}  // namespace velmora
