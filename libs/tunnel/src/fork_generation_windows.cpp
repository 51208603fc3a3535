#include "tunnel/detail/fork_generation.hpp"

namespace tunnel::detail {

// Windows processes do not fork: a child starts with fresh memory.
void watchForks() {}

std::uint64_t forkGeneration() { return 0; }

}  // namespace tunnel::detail
