#include "tunnel/udp_cipher.hpp"

namespace tunnel {

namespace detail {

async::Result<std::vector<std::uint8_t>> encryptUDP(std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> plaintext,
                                                    const RandomSource& random) {
  auto gcm = AESGCM::ForKey(key);
  if (!gcm) return gcm.error();
  std::vector<std::uint8_t> out(kUDPSealOverhead + plaintext.size());
  auto nonce = std::span(out).first<kGCMNonceSize>();
  if (auto err = random(nonce)) return err;
  if (auto err = gcm->Seal(nonce, {}, plaintext, out.data() + kGCMNonceSize)) return err;
  return out;
}

}  // namespace detail

async::Result<std::vector<std::uint8_t>> EncryptUDP(std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> plaintext) {
  return detail::encryptUDP(key, plaintext, detail::NonceSource());
}

async::Result<std::vector<std::uint8_t>> DecryptUDP(std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> sealed) {
  // The key is checked before the length, so a bad key wins over a short input.
  auto gcm = detail::AESGCM::ForKey(key);
  if (!gcm) return gcm.error();
  if (sealed.size() < detail::kGCMNonceSize) return async::Error("ciphertext too short");
  const auto nonce = sealed.first<detail::kGCMNonceSize>();
  const auto body = sealed.subspan(detail::kGCMNonceSize);
  // Inputs of 12 to 27 bytes cannot hold a tag; Open reports them as failed
  // authentication, like any other forgery.
  std::vector<std::uint8_t> out(body.size() >= detail::kGCMTagSize
                                    ? body.size() - detail::kGCMTagSize
                                    : 0);
  if (auto err = gcm->Open(nonce, {}, body, out.data())) return err;
  return out;
}

}  // namespace tunnel
