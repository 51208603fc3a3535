#include "record_cipher.hpp"

#include <stdexcept>

namespace relayfloor {

namespace {

// The values a TLS application-data record carries, so the bytes on the
// wire are laid out as the tunnel's own.
constexpr unsigned char kRecordType = 23;
constexpr unsigned char kRecordVersion[2] = {3, 3};

void check(int ok, const char* what) {
  // Only a broken OpenSSL build fails these; the bench cannot go on.
  if (ok != 1) throw std::runtime_error(what);
}

}  // namespace

std::optional<std::size_t> recordSize(const unsigned char* header) {
  if (header[0] != kRecordType || header[1] != kRecordVersion[0] || header[2] != kRecordVersion[1]) {
    return std::nullopt;
  }
  const std::size_t body = std::size_t{header[3]} << 8 | header[4];
  // No writer seals an empty record; a longer one would only make the reader's buffer grow.
  if (body <= kRecordTagSize || body > kMaxRecordPlaintext + kRecordTagSize) return std::nullopt;
  return kRecordHeaderSize + body;
}

RecordCipher::RecordCipher(const LinkKey& key, std::uint32_t direction, Mode mode) : ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_) throw std::runtime_error("AES-GCM context");
  // Keyed once: each record only sets its nonce, which keeps the key schedule.
  check(EVP_CipherInit_ex(ctx_, EVP_aes_128_gcm(), nullptr, key.data(), nullptr, mode == Mode::seal ? 1 : 0),
        "AES-GCM key setup");
  for (int i = 0; i < 4; ++i) nonce_[i] = static_cast<unsigned char>(direction >> (24 - 8 * i));
}

RecordCipher::~RecordCipher() { EVP_CIPHER_CTX_free(ctx_); }

const unsigned char* RecordCipher::nextNonce() {
  const std::uint64_t n = counter_++;
  for (int i = 0; i < 8; ++i) nonce_[4 + i] = static_cast<unsigned char>(n >> (56 - 8 * i));
  return nonce_.data();
}

std::size_t RecordCipher::seal(const unsigned char* plain, std::size_t n, unsigned char* out) {
  const std::size_t body = n + kRecordTagSize;
  out[0] = kRecordType;
  out[1] = kRecordVersion[0];
  out[2] = kRecordVersion[1];
  out[3] = static_cast<unsigned char>(body >> 8);
  out[4] = static_cast<unsigned char>(body);
  unsigned char* ciphertext = out + kRecordHeaderSize;
  int len = 0;
  check(EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nextNonce(), -1), "AES-GCM nonce");
  check(EVP_CipherUpdate(ctx_, nullptr, &len, out, kRecordHeaderSize), "AES-GCM header");
  check(EVP_CipherUpdate(ctx_, ciphertext, &len, plain, static_cast<int>(n)), "AES-GCM seal");
  check(EVP_CipherFinal_ex(ctx_, ciphertext + len, &len), "AES-GCM seal");
  check(EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kRecordTagSize, ciphertext + n), "AES-GCM tag");
  return kRecordHeaderSize + body;
}

bool RecordCipher::open(const unsigned char* record, std::size_t size, unsigned char* out) {
  const std::size_t n = size - kRecordHeaderSize - kRecordTagSize;
  int len = 0;
  check(EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nextNonce(), -1), "AES-GCM nonce");
  check(EVP_CipherUpdate(ctx_, nullptr, &len, record, kRecordHeaderSize), "AES-GCM header");
  check(EVP_CipherUpdate(ctx_, out, &len, record + kRecordHeaderSize, static_cast<int>(n)), "AES-GCM open");
  // The control call takes a writable pointer, though it only reads the tag.
  unsigned char tag[kRecordTagSize];
  for (std::size_t i = 0; i < kRecordTagSize; ++i) tag[i] = record[kRecordHeaderSize + n + i];
  check(EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kRecordTagSize, tag), "AES-GCM tag");
  return EVP_CipherFinal_ex(ctx_, out + len, &len) == 1;
}

}  // namespace relayfloor
