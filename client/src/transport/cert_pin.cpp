/*
 * Checks a server's leaf certificate against a SHA-256 fingerprint, either inside the handshake or
 * on raw DER bytes. The pin is stored on the SSL_CTX and shared by its connections, while the
 * place for the failure text is set on each SSL; the handshake callback finds both through ex-data
 * indexes. The pin has to be installed before an SSL is made from the context, because the SSL
 * copies the verify mode at creation.
 */
#include "transport/cert_pin.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <climits>

namespace velmora {

namespace {

// OpenSSL runs this when a context is freed, also for one that had no pin; ptr is then null and
// the delete does nothing.
void freePin(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }

int pinIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freePin);
  return idx;
}

int sinkIndex() {
  // No free function here: the SSL only borrows the string, which belongs to whoever set it.
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

std::string takeOpenSSLReason() {
  const unsigned long e = ERR_get_error();
  // Takes the oldest error and drops the rest, since entries left in this thread's queue could be
  // blamed on a later TLS call.
  ERR_clear_error();
  const char* reason = e ? ERR_reason_error_string(e) : nullptr;
  return reason ? reason : "malformed certificate";
}

std::string hexOf(const unsigned char* digest, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: 0xa7 becomes "a7", and 32 digest bytes become 64 digits.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

std::string fingerprintOf(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed digest gives an empty text, which cannot equal a 64-digit pin.
  if (X509_digest(cert, EVP_sha256(), digest, &len) != 1) return {};
  return hexOf(digest, len);
}

async::Error comparePin(const std::string& got, std::string_view pin) {
  if (got == pin) return {};
  return async::Error("certificate fingerprint mismatch: expected " + std::string(pin) + ", got " + got);
}

// Replaces X509_verify_cert for pinned contexts: receives the chain exactly
// as the server sent it.
int checkPin(X509_STORE_CTX* store, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* pin = ssl ? static_cast<const std::string*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), pinIndex()))
                        : nullptr;
  // OpenSSL has parsed the leaf already and keeps the bytes it was sent in,
  // so the pin is checked on those without parsing them a second time.
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  async::Error err;
  if (!pin) {
    // A context without its pin must not turn into "accept anything".
    err = async::Error("certificate pin missing");
  } else if (!leaf) {
    err = async::Error("no certificates presented by server");
  } else {
    err = comparePin(fingerprintOf(leaf), *pin);
  }
  if (err) {
    // The sink is optional: without one the handshake fails all the same and only the detailed
    // text is lost.
    if (auto* sink = ssl ? static_cast<std::string*>(SSL_get_ex_data(ssl, sinkIndex())) : nullptr) {
      *sink = err.text();
    }
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  // The connection's verify result is taken from this value, so it has to say OK for an accepted
  // pin even though no chain was built.
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

}  // namespace

std::string certFingerprint(std::span<const unsigned char> der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha256(), nullptr);
  return hexOf(digest, len);
}

async::Error verifyCertFingerprint(std::span<const rawCertificate> rawCerts, std::string_view pin) {
  if (pin.empty()) return {};
  if (rawCerts.empty()) return async::Error("no certificates presented by server");
  const rawCertificate& der = rawCerts.front();
  // d2i_X509 takes its length as a long, so a larger size must not reach the cast.
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) {
    return async::Error("failed to parse certificate: certificate too large");
  }
  const unsigned char* p = der.data();
  X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!leaf) return async::Error("failed to parse certificate: " + takeOpenSSLReason());
  X509_free(leaf);
  // d2i_X509 moves p past what it parsed; a 900-byte certificate in a 902-byte buffer leaves p two
  // bytes short of the end.
  if (p != der.data() + der.size()) return async::Error("failed to parse certificate: trailing data");
  return comparePin(certFingerprint(der), pin);
}

void installCertPin(SSL_CTX* ctx, std::string pin) {
  auto* held = new std::string(std::move(pin));
  // Setting ex-data does not free the value it replaces; freePin runs only when the context itself
  // goes away.
  if (auto* old = static_cast<std::string*>(SSL_CTX_get_ex_data(ctx, pinIndex()))) delete old;
  SSL_CTX_set_ex_data(ctx, pinIndex(), held);
  // Under SSL_VERIFY_NONE a client would carry on after checkPin returned 0.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, checkPin, nullptr);
}

void setPinFailureSink(SSL* ssl, std::string* out) { SSL_set_ex_data(ssl, sinkIndex(), out); }

}  // namespace velmora
