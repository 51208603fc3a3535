#pragma once
// The link's records: a 5-byte header (type, version, length of what
// follows), the AES-128-GCM ciphertext and its 16-byte tag. The header is
// the associated data, so a record that was cut, grown or retyped does not
// open. Nonces come from a per-direction counter and never travel.
//
// Thread safety: none; a cipher belongs to one direction of one connection.
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace relayfloor {

inline constexpr std::size_t kRecordHeaderSize = 5;
inline constexpr std::size_t kRecordTagSize = 16;
inline constexpr std::size_t kMaxRecordPlaintext = 16 * 1024;
inline constexpr std::size_t kMaxRecordSize = kRecordHeaderSize + kMaxRecordPlaintext + kRecordTagSize;

using LinkKey = std::array<unsigned char, 16>;

// Bytes on the wire for `plaintext` bytes sealed as full records and one short one.
constexpr std::size_t sealedSize(std::size_t plaintext) {
  const std::size_t records = (plaintext + kMaxRecordPlaintext - 1) / kMaxRecordPlaintext;
  return plaintext + records * (kRecordHeaderSize + kRecordTagSize);
}

// The whole record's size (header included) that `header` announces, or
// nothing when no record of ours starts like this.
std::optional<std::size_t> recordSize(const unsigned char* header);

class RecordCipher {
 public:
  enum class Mode { seal, open };

  // `direction` tells the two directions' nonces apart under one key.
  RecordCipher(const LinkKey& key, std::uint32_t direction, Mode mode);
  ~RecordCipher();
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;

  // Seals `n` bytes (at most kMaxRecordPlaintext) as one record at `out`;
  // returns the record's size.
  std::size_t seal(const unsigned char* plain, std::size_t n, unsigned char* out);
  // Opens one whole record of `size` bytes, writing its plaintext to `out`.
  // False when the tag does not match; the stream is then unusable.
  bool open(const unsigned char* record, std::size_t size, unsigned char* out);

 private:
  const unsigned char* nextNonce();

  EVP_CIPHER_CTX* ctx_;
  std::array<unsigned char, 12> nonce_{};
  std::uint64_t counter_ = 0;
};

}  // namespace relayfloor
