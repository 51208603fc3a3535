#pragma once
// Every forwarded connection holds two descriptors (local and data), so the
// common default soft limit of 1024 caps a busy tunnel near 500 connections
// long before memory does.
#include <cstdint>
#include <optional>

namespace velmora::platform {

// Raises the soft limit on open descriptors to the hard limit. Failing
// leaves the limit as it was: the client still works, with fewer connections.
void raiseOpenFileLimit();

// The soft limit on open descriptors as it stands; absent where the system
// has no such limit (Windows) or sets none.
std::optional<std::uint64_t> openFileLimit();

}  // namespace velmora::platform
