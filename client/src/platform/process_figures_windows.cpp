/*
 * Fills the figures from Win32 process calls, where a failed call leaves just its own field
 * absent; maxDescriptors is never set here.
 */
#include "platform/process_figures.hpp"

#include <windows.h>

#include <psapi.h>

namespace velmora::platform {

processFigures readProcessFigures() {
  processFigures p;
  const HANDLE self = GetCurrentProcess();
  PROCESS_MEMORY_COUNTERS mem{};
  mem.cb = sizeof mem;
  if (GetProcessMemoryInfo(self, &mem, sizeof mem)) p.residentBytes = static_cast<std::uint64_t>(mem.WorkingSetSize);
  DWORD handles = 0;
  if (GetProcessHandleCount(self, &handles)) p.openDescriptors = handles;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    // FILETIME counts 100-nanosecond steps.
    auto seconds = [](const FILETIME& t) {
      // Joins the two 32-bit halves into one count: high 1 and low 0 give 4294967296 ticks, about
      // 429.5 seconds.
      const ULONGLONG ticks = (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
      return static_cast<double>(ticks) / 1e7;
    };
    p.cpuSeconds = seconds(kernel) + seconds(user);
  }
  return p;
}

}  // namespace velmora::platform
