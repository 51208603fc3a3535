#pragma once
// The explicit server certificate pin: the SHA-256 digest of the leaf
// certificate's DER encoding as 64 lower-case hexadecimal digits. With a pin
// set, the pin check takes the place of chain and host-name verification;
// the server must still prove in the handshake that it holds the leaf's key.
#include "async/error.hpp"

#include <openssl/ssl.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

using rawCertificate = std::vector<unsigned char>;

// Succeeds for an empty pin; otherwise the leaf (the first certificate) must
// parse and its digest must equal the pin byte for byte.
async::Error verifyCertFingerprint(std::span<const rawCertificate> rawCerts, std::string_view pin);

// The pin form of a DER certificate.
std::string certFingerprint(std::span<const unsigned char> der);

// Every handshake of a connection made from `ctx` checks the server's raw
// certificates against `pin` instead of verifying chain and name. The pin is
// kept with the context and freed with it.
void installCertPin(SSL_CTX* ctx, std::string pin);

// Where a failing pin check leaves its text while a handshake on `ssl` runs,
// so the dial can hand the caller that exact text. Reset to nullptr after the
// handshake: `out` usually lives in the dialling frame.
void setPinFailureSink(SSL* ssl, std::string* out);

}  // namespace velmora
