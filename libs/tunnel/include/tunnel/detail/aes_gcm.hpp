#pragma once
// AES-GCM with a 12-byte nonce and a 16-byte tag, shared by both UDP wire
// formats. Not part of the library's interface: the UDP codecs are its only
// users, and tests reach it to pin nonces.
//
// Keying a cipher context costs more than sealing a datagram, so each thread
// keeps a few contexts keyed with the keys it used last and re-keys only on a
// miss. The bytes produced are the same as with a fresh context per call.
//
// Thread safety: every function may be called from any number of threads at
// once; an AESGCM handle belongs to the thread that made it.
#include "async/error.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

struct evp_cipher_ctx_st;

namespace tunnel::detail {

inline constexpr std::size_t kGCMNonceSize = 12;
inline constexpr std::size_t kGCMTagSize = 16;

// What a failed tag check reports; callers wrap it where their format says so.
inline constexpr std::string_view kGCMAuthFailed = "message authentication failed";

// Where nonces come from: the cryptographic source in production, fixed bytes
// in tests that compare against another implementation's output.
using RandomSource = std::function<async::Error(std::span<std::uint8_t> out)>;

// The process's cryptographic random source (OpenSSL's DRBG), one draw per call.
async::Error CryptoRandom(std::span<std::uint8_t> out);

// Where sealing takes its nonces: the same source, drawn in bulk into a
// per-thread pool because each draw costs several times a whole datagram's
// sealing. Every byte is handed out once; a forked child discards what its
// parent had drawn. For nonces only, which travel in clear anyway.
const RandomSource& NonceSource();

class AESGCM {
 public:
  // A 16-, 24- or 32-byte key selects AES-128, -192 or -256; any other size
  // is refused.
  //
  // The handle borrows this thread's context for the key: use it within the
  // current call on the current thread, never across a suspension point.
  static async::Result<AESGCM> ForKey(std::span<const std::uint8_t> key);

  // Writes plaintext.size() bytes of ciphertext and then the tag to `out`.
  // `out` may be exactly `plaintext.data()` (sealing in place).
  async::Error Seal(std::span<const std::uint8_t, kGCMNonceSize> nonce,
                    std::span<const std::uint8_t> aad,
                    std::span<const std::uint8_t> plaintext, std::uint8_t* out) const;

  // `sealed` is ciphertext then tag; writes sealed.size() - kGCMTagSize bytes
  // to `out`. On any failure `out` is wiped, so unauthenticated plaintext
  // never reaches a caller that ignores the error.
  async::Error Open(std::span<const std::uint8_t, kGCMNonceSize> nonce,
                    std::span<const std::uint8_t> aad,
                    std::span<const std::uint8_t> sealed, std::uint8_t* out) const;

 private:
  explicit AESGCM(evp_cipher_ctx_st* ctx) : ctx_(ctx) {}
  async::Error beginOpen(std::span<const std::uint8_t, kGCMNonceSize> nonce,
                         std::span<const std::uint8_t> aad) const;
  async::Error decrypt(std::span<const std::uint8_t> ciphertext, std::uint8_t* out) const;
  async::Error finishOpen(std::span<const std::uint8_t, kGCMTagSize> tag) const;

  evp_cipher_ctx_st* ctx_;
};

}  // namespace tunnel::detail
