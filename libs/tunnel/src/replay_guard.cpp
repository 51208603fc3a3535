/*
 * Remembers a bounded number of recent nonces and refuses one it still holds. The nonces sit in a
 * ring that overwrites its oldest entry, while an open-addressing table with linear probing finds
 * a nonce's ring slot. Accept holds the mutex across lookup, eviction and insertion; the helpers
 * take no lock and rely on that.
 */
#include "tunnel/replay_guard.hpp"

#include <bit>
#include <cstring>

namespace tunnel {

PublicUDPReplayGuard::PublicUDPReplayGuard(int capacity)
    : nonces(static_cast<std::size_t>(capacity > 0 ? capacity : 0)) {
  if (nonces.empty()) return;
  // A power-of-two size lets `& mask` wrap a probe, and at least twice the capacity keeps half the
  // table empty, so each probe ends at a zero. Capacity 5 gives 16 entries and mask 15.
  index.assign(std::bit_ceil(2 * nonces.size()), 0);
  mask = index.size() - 1;
}

std::size_t PublicUDPReplayGuard::home(const Nonce& n) const {
  // Nonces are random and only authentic ones are recorded, so a cheap mix
  // of their bytes spreads them well enough.
  std::uint64_t a = 0;
  std::uint32_t b = 0;
  std::memcpy(&a, n.data(), 8);
  std::memcpy(&b, n.data() + 8, 4);
  const std::uint64_t h = (a ^ (std::uint64_t{b} << 29)) * 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(h >> 32) & mask;
}

bool PublicUDPReplayGuard::contains(const Nonce& n) const {
  for (std::size_t i = home(n); index[i] != 0; i = (i + 1) & mask) {
    if (nonces[index[i] - 1] == n) return true;
  }
  return false;
}

void PublicUDPReplayGuard::recordSlot(std::size_t ringSlot) {
  std::size_t i = home(nonces[ringSlot]);
  while (index[i] != 0) i = (i + 1) & mask;
  // Stored one higher than the slot, because 0 marks an empty entry.
  index[i] = static_cast<std::uint32_t>(ringSlot + 1);
}

// The old nonce must still be in its ring slot, since the probe starts from its hash.
void PublicUDPReplayGuard::forgetSlot(std::size_t ringSlot) {
  std::size_t i = home(nonces[ringSlot]);
  while (index[i] != ringSlot + 1) i = (i + 1) & mask;
  // Backward shift: entries after the gap that may not stay past it move
  // into it, so every probe run stays unbroken without tombstones.
  for (std::size_t j = (i + 1) & mask; index[j] != 0; j = (j + 1) & mask) {
    const std::size_t k = home(nonces[index[j] - 1]);
    // An entry stays if its home k lies cyclically after i and up to j. With i = 14, j = 1 and
    // mask 15, home 15 stays but home 13 moves into the gap.
    const bool staysAfterGap = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (staysAfterGap) continue;
    index[i] = index[j];
    i = j;
  }
  index[i] = 0;
}

bool PublicUDPReplayGuard::Accept(std::span<const std::uint8_t> nonce) {
  if (nonce.size() != std::tuple_size_v<Nonce>) return false;
  Nonce key;
  std::memcpy(key.data(), nonce.data(), key.size());

  std::lock_guard lock(mu);
  if (nonces.empty()) return false;
  if (contains(key)) return false;
  const auto slot = static_cast<std::size_t>(next);
  // In a full ring `next` is the oldest nonce, which leaves the index before its slot is
  // overwritten.
  if (held == nonces.size()) {
    forgetSlot(slot);
  } else {
    ++held;
  }
  nonces[slot] = key;
  recordSlot(slot);
  next = (next + 1) % static_cast<std::ptrdiff_t>(nonces.size());
  return true;
}

std::unique_ptr<PublicUDPReplayGuard> NewPublicUDPReplayGuard(int capacity) {
  return std::make_unique<PublicUDPReplayGuard>(capacity);
}

bool Accept(PublicUDPReplayGuard* guard, std::span<const std::uint8_t> nonce) {
  return guard != nullptr && guard->Accept(nonce);
}

}  // namespace tunnel
