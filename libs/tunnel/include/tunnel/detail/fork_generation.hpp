#pragma once
// Pools of random bytes drawn before a fork must never be used again in the
// child: the parent goes on handing out the same bytes. The generation
// changes in a forked child, which tells a pool to refill.
#include <cstdint>

namespace tunnel::detail {

// Starts counting forks; call it before the first pool is filled. Cheap to
// call again.
void watchForks();

// Bumped in every forked child; constant where processes do not fork.
std::uint64_t forkGeneration();

}  // namespace tunnel::detail
