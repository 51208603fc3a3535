#pragma once
// The explicit certificate pin both ends show and compare: the SHA-256
// digest of the certificate's DER encoding as 64 lower-case hexadecimal
// digits.
#include <openssl/x509.h>

#include <string>

namespace tunnel {

// The pin of `cert`; empty when it cannot be encoded.
std::string CertificatePin(X509* cert);

}  // namespace tunnel
