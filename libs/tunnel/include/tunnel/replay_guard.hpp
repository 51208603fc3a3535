#pragma once
// Remembers the nonces of the last `capacity` accepted public UDP frames so a
// captured frame sent again is dropped. The window is a count of frames, not
// a span of time; the oldest nonce is forgotten first, in acceptance order.
//
// Thread safety: Accept may be called from any number of threads at once; its
// check and record are one step under the guard's lock.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tunnel {

inline constexpr int kPublicUDPReplayWindow = 4096;

class PublicUDPReplayGuard {
 public:
  // A capacity of zero or less gives a guard that refuses every nonce.
  explicit PublicUDPReplayGuard(int capacity);

  // True when `nonce` is 12 bytes, not remembered, and now recorded.
  bool Accept(std::span<const std::uint8_t> nonce);

 private:
  using Nonce = std::array<std::uint8_t, 12>;
  struct NonceHash {
    std::size_t operator()(const Nonce& n) const noexcept {
      return std::hash<std::string_view>{}(
          std::string_view(reinterpret_cast<const char*>(n.data()), n.size()));
    }
  };

  std::mutex mu;
  std::unordered_set<Nonce, NonceHash> seen;
  std::vector<Nonce> nonces;  // ring in acceptance order
  std::ptrdiff_t next = 0;    // slot of the next accepted nonce; the oldest once full
};

std::unique_ptr<PublicUDPReplayGuard> NewPublicUDPReplayGuard(int capacity);

// Accept through a guard that may be absent: an absent guard refuses all.
bool Accept(PublicUDPReplayGuard* guard, std::span<const std::uint8_t> nonce);

}  // namespace tunnel
