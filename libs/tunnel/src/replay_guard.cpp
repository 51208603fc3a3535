#include "tunnel/replay_guard.hpp"

#include <cstring>

namespace tunnel {

PublicUDPReplayGuard::PublicUDPReplayGuard(int capacity)
    : nonces(static_cast<std::size_t>(capacity > 0 ? capacity : 0)) {
  // Reserving up front keeps the bucket array from ever growing: the set
  // never holds more than the ring.
  seen.reserve(nonces.size());
}

bool PublicUDPReplayGuard::Accept(std::span<const std::uint8_t> nonce) {
  if (nonce.size() != std::tuple_size_v<Nonce>) return false;
  Nonce key;
  std::memcpy(key.data(), nonce.data(), key.size());

  std::lock_guard lock(mu);
  if (nonces.empty()) return false;
  if (seen.contains(key)) return false;
  if (seen.size() == nonces.size()) seen.erase(nonces[static_cast<std::size_t>(next)]);
  seen.insert(key);
  nonces[static_cast<std::size_t>(next)] = key;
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
