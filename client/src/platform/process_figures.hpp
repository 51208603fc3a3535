#pragma once
// The usual figures of a running process, as monitoring systems expect them.
// Each is absent when the system would not tell.
#include <cstdint>
#include <optional>

namespace velmora::platform {

struct processFigures {
  std::optional<std::uint64_t> residentBytes;
  // Open file descriptors; on Windows, open handles.
  std::optional<std::uint64_t> openDescriptors;
  std::optional<std::uint64_t> maxDescriptors;
  // User and system time together.
  std::optional<double> cpuSeconds;
};

// Cheap enough for every scrape: a few system calls, no waiting.
processFigures readProcessFigures();

}  // namespace velmora::platform
