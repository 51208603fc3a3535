#include "tunnel/uuid.hpp"

#include <array>
#include <cstdint>

namespace tunnel {
namespace {

constexpr std::size_t kUUIDTextSize = 36;

constexpr bool hyphenAt(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

constexpr std::array<std::uint8_t, kUUIDTextSize> kHyphenSlot = [] {
  std::array<std::uint8_t, kUUIDTextSize> s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = hyphenAt(i) ? 1 : 0;
  return s;
}();

}  // namespace

bool IsUUIDText(std::string_view text) {
  if (text.size() != kUUIDTextSize) return false;
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  if (p[8] != '-' || p[13] != '-' || p[18] != '-' || p[23] != '-') return false;
  // Every received public datagram passes through here before any
  // cryptographic work; plain range tests over a fixed length let the
  // compiler check all digits at once.
  std::uint8_t bad = 0;
  for (std::size_t i = 0; i < kUUIDTextSize; ++i) {
    const std::uint8_t c = p[i];
    const bool digit = static_cast<std::uint8_t>(c - '0') < 10;
    const bool letter = static_cast<std::uint8_t>((c | 0x20) - 'a') < 6;
    bad |= static_cast<std::uint8_t>(!(digit | letter) & !kHyphenSlot[i]);
  }
  return bad == 0;
}

}  // namespace tunnel
