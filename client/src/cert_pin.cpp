/*
 * Checks a TLS server by comparing the SHA-256 fingerprint of its leaf certificate with a
 * configured pin, in place of OpenSSL's chain verification. installCertPin stores the pin on the
 * SSL_CTX and registers checkPin, which gathers the presented certificates as DER during the
 * handshake and hands them to verifyCertFingerprint. A mismatch ends the handshake; its text
 * reaches the caller only if setPinFailureSink was called on that connection beforehand.
 */
#include "cert_pin.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <climits>

namespace velmora {

namespace {

// OpenSSL runs this when the SSL_CTX is freed, so the context owns its pin string.
void freePin(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }

int pinIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freePin);
  return idx;
}

// Registered without a free callback, unlike the pin's slot: the string behind it stays the
// caller's.
int sinkIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Takes the oldest queued error and drops the rest, since leftovers in the thread's queue could
// confuse a later SSL_get_error.
std::string takeOpenSSLReason() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  const char* reason = e ? ERR_reason_error_string(e) : nullptr;
  return reason ? reason : "malformed certificate";
}

rawCertificate derOf(X509* x) {
  rawCertificate out;
  const int n = i2d_X509(x, nullptr);
  if (n <= 0) return out;
  out.resize(static_cast<std::size_t>(n));
  // i2d_X509 moves the pointer it is given past the bytes written, so it gets a copy and not the
  // vector's own.
  unsigned char* p = out.data();
  i2d_X509(x, &p);
  return out;
}

// Replaces X509_verify_cert for pinned contexts: receives the chain exactly
// as the server sent it.
int checkPin(X509_STORE_CTX* store, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* pin = ssl ? static_cast<const std::string*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), pinIndex()))
                        : nullptr;
  std::vector<rawCertificate> raw;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  // The leaf must come first, because verifyCertFingerprint looks only at the front entry.
  if (leaf) raw.push_back(derOf(leaf));
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) {
      X509* x = sk_X509_value(sent, i);
      if (x != leaf) raw.push_back(derOf(x));
    }
  }
  // A context without its pin must not turn into "accept anything".
  async::Error err = pin ? verifyCertFingerprint(raw, *pin) : async::Error("certificate pin missing");
  if (err) {
    if (auto* sink = ssl ? static_cast<std::string*>(SSL_get_ex_data(ssl, sinkIndex())) : nullptr) {
      *sink = err.text();
    }
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

}  // namespace

std::string certFingerprint(std::span<const unsigned char> der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0xa7 becomes "a7", and a 32-byte digest gives 64 lower-case
    // characters.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

async::Error verifyCertFingerprint(std::span<const rawCertificate> rawCerts, std::string_view pin) {
  if (pin.empty()) return {};
  if (rawCerts.empty()) return async::Error("no certificates presented by server");
  const rawCertificate& der = rawCerts.front();
  // d2i_X509 takes its length as a long, so a larger size would not survive the cast.
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) {
    return async::Error("failed to parse certificate: certificate too large");
  }
  const unsigned char* p = der.data();
  X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!leaf) return async::Error("failed to parse certificate: " + takeOpenSSLReason());
  X509_free(leaf);
  // d2i_X509 left p just past the certificate it parsed: 904 bytes holding a 900-byte certificate
  // stop four short of the end and are refused.
  if (p != der.data() + der.size()) return async::Error("failed to parse certificate: trailing data");
  const std::string got = certFingerprint(der);
  if (got != pin) return async::Error("certificate fingerprint mismatch: expected " + std::string(pin) + ", got " + got);
  return {};
}

void installCertPin(SSL_CTX* ctx, std::string pin) {
  auto* held = new std::string(std::move(pin));
  // SSL_CTX_set_ex_data does not free the value it replaces, so an earlier pin is deleted by hand.
  if (auto* old = static_cast<std::string*>(SSL_CTX_get_ex_data(ctx, pinIndex()))) delete old;
  SSL_CTX_set_ex_data(ctx, pinIndex(), held);
  // Without SSL_VERIFY_PEER a client's handshake would go on even when checkPin returns 0.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, checkPin, nullptr);
}

// The string must outlive the handshake, as checkPin writes through this pointer.
void setPinFailureSink(SSL* ssl, std::string* out) { SSL_set_ex_data(ssl, sinkIndex(), out); }

}  // namespace velmora
