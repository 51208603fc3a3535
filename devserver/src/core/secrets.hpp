#pragma once
// Values a peer must not be able to guess (proxy keys, connection ids, client
// ids) and comparisons that do not leak how much of a guess was right.
// Thread safety: every function may be called from any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace devserver {

// `bytes` random bytes from the system's cryptographic source, as lower-case hex.
std::string randomHex(std::size_t bytes);

// A random (version 4) UUID in its 36-character lower-case text form.
std::string randomUUID();

// Equality whose time depends only on the lengths, never on where the texts differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace devserver
