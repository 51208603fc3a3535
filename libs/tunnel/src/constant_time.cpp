/*
 * Compares two byte strings through their SHA-256 digests, so inputs of different lengths still
 * meet as 32 bytes each; the text overload views its characters as bytes and forwards.
 */
#include "tunnel/constant_time.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace tunnel {

bool ConstantTimeEquals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Comparing digests hides the length of the expected text as well.
  unsigned char da[32], db[32];
  unsigned int la = 0, lb = 0;
  EVP_Digest(a.data(), a.size(), da, &la, EVP_sha256(), nullptr);
  EVP_Digest(b.data(), b.size(), db, &lb, EVP_sha256(), nullptr);
  // Unlike memcmp, this does not stop at the first difference, so timing does not show where the
  // digests diverge.
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  const auto bytes = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  return ConstantTimeEquals(bytes(a), bytes(b));
}

}  // namespace tunnel
