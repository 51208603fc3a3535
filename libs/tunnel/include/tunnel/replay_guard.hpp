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
#include <memory>
#include <mutex>
#include <span>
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

  std::size_t home(const Nonce& n) const;
  bool contains(const Nonce& n) const;
  void forgetSlot(std::size_t ringSlot);
  void recordSlot(std::size_t ringSlot);

  std::mutex mu;
  std::vector<Nonce> nonces;  // ring in acceptance order
  std::ptrdiff_t next = 0;    // slot of the next accepted nonce; the oldest once full
  std::size_t held = 0;       // nonces in the ring
  // An open-addressing index over the ring, at most half full: each entry
  // is a ring slot plus one, 0 when empty. Sized once, so a frame never
  // costs an allocation (a node-based set paid one per frame).
  std::vector<std::uint32_t> index;
  std::size_t mask = 0;
};

std::unique_ptr<PublicUDPReplayGuard> NewPublicUDPReplayGuard(int capacity);

// Accept through a guard that may be absent: an absent guard refuses all.
bool Accept(PublicUDPReplayGuard* guard, std::span<const std::uint8_t> nonce);

}  // namespace tunnel
