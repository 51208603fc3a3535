/*
 * Seals and opens UDP payloads with AES-GCM, laid out as nonce, ciphertext and tag, without
 * associated data. The span functions work in the caller's buffer; the vector functions size a
 * buffer and delegate to them. The detail functions take their nonce source as a parameter, and
 * the public sealing functions pass NonceSource().
 */
#include "tunnel/udp_cipher.hpp"

namespace tunnel {

namespace detail {

async::Error sealUDP(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext,
                     std::span<std::uint8_t> out, const RandomSource& random) {
  auto gcm = AESGCM::ForKey(key);
  if (!gcm) return gcm.error();
  // Checked here because Seal gets a bare pointer and cannot know how much room is behind it.
  if (out.size() < kUDPSealOverhead + plaintext.size()) {
    return async::Error("sealed UDP payload does not fit its buffer");
  }
  // The nonce is drawn straight into the head of the output, where OpenUDP looks for it, and Seal
  // writes behind it.
  auto nonce = out.first<kGCMNonceSize>();
  if (auto err = random(nonce)) return err;
  return gcm->Seal(nonce, {}, plaintext, out.data() + kGCMNonceSize);
}

async::Result<std::vector<std::uint8_t>> encryptUDP(std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> plaintext,
                                                    const RandomSource& random) {
  std::vector<std::uint8_t> out(kUDPSealOverhead + plaintext.size());
  if (auto err = sealUDP(key, plaintext, out, random)) return err;
  return out;
}

}  // namespace detail

async::Error SealUDP(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext,
                     std::span<std::uint8_t> out) {
  return detail::sealUDP(key, plaintext, out, detail::NonceSource());
}

async::Result<std::vector<std::uint8_t>> EncryptUDP(std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> plaintext) {
  return detail::encryptUDP(key, plaintext, detail::NonceSource());
}

async::Result<std::size_t> OpenUDP(std::span<const std::uint8_t> key,
                                   std::span<const std::uint8_t> sealed,
                                   std::span<std::uint8_t> out) {
  // The key is checked before the length, so a bad key wins over a short input.
  auto gcm = detail::AESGCM::ForKey(key);
  if (!gcm) return gcm.error();
  if (sealed.size() < detail::kGCMNonceSize) return async::Error("ciphertext too short");
  const auto nonce = sealed.first<detail::kGCMNonceSize>();
  const auto body = sealed.subspan(detail::kGCMNonceSize);
  // Inputs of 12 to 27 bytes cannot hold a tag; Open reports them as failed
  // authentication, like any other forgery.
  const std::size_t size = body.size() >= detail::kGCMTagSize ? body.size() - detail::kGCMTagSize : 0;
  // A 40-byte input has a 28-byte body and needs 12 bytes of room. A body too short for a tag
  // needs none and goes on to Open.
  if (out.size() < size) return async::Error("opened UDP payload does not fit its buffer");
  if (auto err = gcm->Open(nonce, {}, body, out.data())) return err;
  // The plaintext length, which can be less than out.size() when the caller's buffer is larger.
  return size;
}

async::Result<std::vector<std::uint8_t>> DecryptUDP(std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> sealed) {
  // Input too short to subtract the overhead gets an empty buffer instead of a wrapped size, and
  // OpenUDP then reports the error.
  std::vector<std::uint8_t> out(sealed.size() >= kUDPSealOverhead ? sealed.size() - kUDPSealOverhead : 0);
  auto opened = OpenUDP(key, sealed, out);
  if (!opened) return opened.error();
  return out;
}

}  // namespace tunnel
