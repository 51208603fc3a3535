#pragma once
// How the floor's two ends pair connections, in clear before any record.
// The client's first connection to the server starts with 0 and becomes the
// control connection; for each public connection the server writes its
// number there, and the client answers with a new link connection that
// starts with that number.
#include <array>
#include <cstddef>
#include <cstdint>

namespace relayfloor {

inline constexpr std::size_t kHelloSize = 8;
inline constexpr std::uint64_t kControlHello = 0;

using Hello = std::array<unsigned char, kHelloSize>;

inline Hello helloFor(std::uint64_t id) {
  Hello h{};
  for (std::size_t i = 0; i < kHelloSize; ++i) h[i] = static_cast<unsigned char>(id >> (56 - 8 * i));
  return h;
}

inline std::uint64_t helloId(const Hello& h) {
  std::uint64_t id = 0;
  for (unsigned char b : h) id = id << 8 | b;
  return id;
}

}  // namespace relayfloor
