/*
 * Gathers memory, descriptor and CPU figures for the calling process from /proc, getrlimit and
 * getrusage. Each figure is read on its own, so a source that fails leaves just its own field
 * absent and the others are still filled.
 */
#include "platform/process_figures.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace velmora::platform {
namespace {

std::optional<std::uint64_t> residentBytes() {
  // /proc files are made on read from the kernel's own figures: no disk.
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return std::nullopt;
  unsigned long long size = 0, resident = 0;
  const int got = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (got != 2) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  // statm counts in pages: 2560 resident pages of 4096 bytes give 10485760 bytes.
  return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(page);
}

std::optional<std::uint64_t> openDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return std::nullopt;
  std::uint64_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    // Leaves out the "." and ".." entries; the others are named by descriptor number.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  // The directory's own descriptor was open while it was counted.
  return n > 0 ? n - 1 : 0;
}

}  // namespace

processFigures readProcessFigures() {
  processFigures p;
  p.residentBytes = residentBytes();
  p.openDescriptors = openDescriptors();
  rlimit lim{};
  // An unlimited soft limit stays absent rather than showing up as a huge number.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    p.maxDescriptors = static_cast<std::uint64_t>(lim.rlim_cur);
  }
  rusage use{};
  if (::getrusage(RUSAGE_SELF, &use) == 0) {
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    p.cpuSeconds = seconds(use.ru_utime) + seconds(use.ru_stime);
  }
  return p;
}

}  // namespace velmora::platform
