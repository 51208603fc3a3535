#include "platform/host_name.hpp"

#ifdef _WIN32
#include "platform/wide_text.hpp"

#include <windows.h>
#else
#include <climits>
#include <unistd.h>
#endif

namespace velmora {

std::string hostName() {
#ifdef _WIN32
  // The DNS host name, as other systems report theirs, rather than the
  // upper-case NetBIOS name cut to 15 characters.
  wchar_t buf[256];
  DWORD size = sizeof buf / sizeof buf[0];
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &size)) return {};
  return platform::utf8FromWide(std::wstring_view(buf, size));
#else
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf);
#endif
}

}  // namespace velmora
