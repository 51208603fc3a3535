/*
 * Turns a certificate into a pin: the SHA-256 of its DER encoding, written as 64 lowercase hex
 * digits.
 */
#include "tunnel/cert_pin.hpp"

#include <openssl/evp.h>

namespace tunnel {

std::string CertificatePin(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed digest yields an empty string, never a partial pin.
  if (X509_digest(cert, EVP_sha256(), digest, &len) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace tunnel
