#include "wire.hpp"

namespace loadgen {

std::span<const unsigned char, kBlockSize> payloadBlock() {
  static const auto block = [] {
    std::array<unsigned char, kBlockSize> b{};
    std::uint32_t x = 2463534242u;  // xorshift: cheap bytes that do not compress
    for (auto& c : b) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<unsigned char>(x);
    }
    return b;
  }();
  return block;
}

}  // namespace loadgen
