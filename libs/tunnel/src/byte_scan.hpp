#pragma once
// Word-at-a-time byte classification for the JSON hot loops: eight bytes are
// tested with a handful of integer operations, so long runs of plain text are
// skipped without a branch per byte. Internal to the tunnel library.
#include <cstdint>
#include <cstring>

namespace tunnel::detail {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHigh = 0x8080808080808080ull;

inline std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Each helper is non-zero when some byte of the word matches. Borrows can
// mark extra bytes next to a real match, so the result only answers "any";
// callers find the byte itself with a table.
inline std::uint64_t bytesEqual(std::uint64_t v, unsigned char b) {
  const std::uint64_t x = v ^ (kOnes * b);
  return (x - kOnes) & ~x & kHigh;
}
inline std::uint64_t bytesBelow(std::uint64_t v, unsigned char n) {  // n <= 128
  return (v - kOnes * n) & ~v & kHigh;
}
inline std::uint64_t bytesHigh(std::uint64_t v) { return v & kHigh; }

}  // namespace tunnel::detail
