#pragma once
// Values a peer must not be able to guess (proxy keys, connection ids, client
// ids) and comparisons that do not leak how much of a guess was right.
// Thread safety: every function may be called from any thread.
#include "async/error.hpp"

#include <cstddef>
#include <functional>
#include <span>
#include <string>

namespace devserver {

// Fills `out` with random bytes, or says why it could not.
using RandomSource = std::function<async::Error(std::span<unsigned char> out)>;

// The system's cryptographic source.
async::Error systemRandom(std::span<unsigned char> out);

// `bytes` random bytes as lower-case hex. A failing source fails the call:
// a guessable key would be worse than none.
async::Result<std::string> randomHex(std::size_t bytes, const RandomSource& random = systemRandom);

// A random (version 4) UUID in its 36-character lower-case text form.
async::Result<std::string> randomUUID(const RandomSource& random = systemRandom);

}  // namespace devserver
