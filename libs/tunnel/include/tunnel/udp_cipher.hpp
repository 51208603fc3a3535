#pragma once
// The payload cipher of the legacy UDP channel: nonce (12) | ciphertext | tag
// (16), AES-GCM with no additional data. Only the payload is covered; the
// packet's type, key and session ID travel in clear and unauthenticated.
//
// Thread safety: safe from any number of threads at once.
#include "async/error.hpp"
#include "tunnel/detail/aes_gcm.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace tunnel {

inline constexpr std::size_t kUDPSealOverhead = detail::kGCMNonceSize + detail::kGCMTagSize;

// Seals `plaintext` under a fresh random nonce. The key selects AES-128, -192
// or -256 by its size; the client always passes its 32-byte UDP secret.
async::Result<std::vector<std::uint8_t>> EncryptUDP(std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> plaintext);

// Opens a sealed payload; any change to nonce, ciphertext or tag fails.
async::Result<std::vector<std::uint8_t>> DecryptUDP(std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> sealed);

// The same two into caller buffers, so a channel that keeps its buffers
// allocates nothing per datagram. SealUDP writes exactly
// plaintext.size() + kUDPSealOverhead bytes and fails when `out` is shorter;
// OpenUDP writes the plaintext and returns its size, failing like
// DecryptUDP, or when `out` cannot hold it. `out` must not overlap the input.
async::Error SealUDP(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext,
                     std::span<std::uint8_t> out);
async::Result<std::size_t> OpenUDP(std::span<const std::uint8_t> key,
                                   std::span<const std::uint8_t> sealed,
                                   std::span<std::uint8_t> out);

namespace detail {
// SealUDP with the nonce taken from `random`.
async::Error sealUDP(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext,
                     std::span<std::uint8_t> out, const RandomSource& random);

// EncryptUDP with the nonce taken from `random`.
async::Result<std::vector<std::uint8_t>> encryptUDP(std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> plaintext,
                                                    const RandomSource& random);
}  // namespace detail

}  // namespace tunnel
