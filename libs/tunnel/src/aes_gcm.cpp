#include "tunnel/detail/aes_gcm.hpp"
#include "tunnel/detail/fork_generation.hpp"
#include "tunnel/detail/thread_exit.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <string>

namespace tunnel::detail {
namespace {

// OpenSSL reports through a per-thread queue; take its newest entry and leave
// the queue empty so a later failure is not blamed on this one.
async::Error opensslError(std::string_view what) {
  unsigned long code = ERR_peek_last_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return async::Error(std::move(text));
}

const EVP_CIPHER* cipherForKeySize(std::size_t n) {
  switch (n) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

// One keyed context. The copy of the key only serves to recognise it again;
// both are wiped when the slot is reused or the thread ends.
struct Slot {
  std::array<std::uint8_t, 32> key{};
  std::size_t keyLen = 0;
  EVP_CIPHER_CTX* ctx = nullptr;

  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { forget(); }

  void forget() {
    EVP_CIPHER_CTX_free(ctx);  // wipes the key schedule
    ctx = nullptr;
    OPENSSL_cleanse(key.data(), key.size());
    keyLen = 0;
  }
};

// Compared on every call, so word by word rather than byte by byte; without
// an early exit, so the time taken says nothing about where keys differ.
bool sameKey(const std::uint8_t* cached, std::span<const std::uint8_t> key) {
  std::uint64_t diff = 0;
  for (std::size_t i = 0; i < key.size(); i += 8) {
    std::uint64_t a, b;
    std::memcpy(&a, cached + i, 8);
    std::memcpy(&b, key.data() + i, 8);
    diff |= a ^ b;
  }
  return diff == 0;
}

// A thread rarely sees more than one or two keys (the session's secret, and a
// peer's in tests), so a handful of slots scanned in order is enough.
struct ContextCache {
  std::array<Slot, 4> slots;
  std::size_t victim = 0;
};

// Built on a thread's first use and freed as it ends.
ContextCache& threadCache() {
  static ThreadExitKey atExit([](void* p) { delete static_cast<ContextCache*>(p); });
  thread_local ContextCache* cache = nullptr;
  if (cache == nullptr) {
    cache = new ContextCache;
    atExit.attach(cache);
  }
  return *cache;
}

}  // namespace

async::Error CryptoRandom(std::span<std::uint8_t> out) {
  if (out.size() > static_cast<std::size_t>(INT_MAX)) {
    return async::Error("random source: request too large");
  }
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return opensslError("random source failed");
  }
  return {};
}

namespace {

struct NoncePool {
  std::array<std::uint8_t, 3072> bytes{};  // 256 nonces per draw
  std::size_t used = bytes.size();
  std::uint64_t generation = 0;

  ~NoncePool() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

  async::Error take(std::span<std::uint8_t> out) {
    if (out.size() > bytes.size() / 8) return CryptoRandom(out);
    const std::uint64_t gen = forkGeneration();
    if (gen != generation || bytes.size() - used < out.size()) {
      if (auto err = CryptoRandom(bytes)) {
        used = bytes.size();
        return err;
      }
      used = 0;
      generation = gen;
    }
    std::memcpy(out.data(), bytes.data() + used, out.size());
    OPENSSL_cleanse(bytes.data() + used, out.size());
    used += out.size();
    return {};
  }
};

NoncePool& threadNoncePool() {
  static ThreadExitKey atExit([](void* p) { delete static_cast<NoncePool*>(p); });
  thread_local NoncePool* pool = nullptr;
  if (pool == nullptr) {
    pool = new NoncePool;
    atExit.attach(pool);
  }
  return *pool;
}

}  // namespace

const RandomSource& NonceSource() {
  watchForks();  // before any pool is filled
  static const RandomSource source = [](std::span<std::uint8_t> out) {
    return threadNoncePool().take(out);
  };
  return source;
}

async::Result<AESGCM> AESGCM::ForKey(std::span<const std::uint8_t> key) {
  const EVP_CIPHER* cipher = cipherForKeySize(key.size());
  if (cipher == nullptr) {
    return async::Error("invalid AES key size " + std::to_string(key.size()));
  }
  ContextCache& cache = threadCache();
  for (Slot& s : cache.slots) {
    if (s.ctx != nullptr && s.keyLen == key.size() && sameKey(s.key.data(), key)) {
      return AESGCM(s.ctx);
    }
  }
  Slot& s = cache.slots[cache.victim];
  cache.victim = (cache.victim + 1) % cache.slots.size();
  s.forget();
  s.ctx = EVP_CIPHER_CTX_new();
  if (s.ctx == nullptr) return opensslError("AES-GCM context");
  if (EVP_CipherInit_ex(s.ctx, cipher, nullptr, key.data(), nullptr, 1) != 1) {
    s.forget();
    return opensslError("AES-GCM key setup");
  }
  std::memcpy(s.key.data(), key.data(), key.size());
  s.keyLen = key.size();
  return AESGCM(s.ctx);
}

async::Error AESGCM::Seal(std::span<const std::uint8_t, kGCMNonceSize> nonce,
                          std::span<const std::uint8_t> aad,
                          std::span<const std::uint8_t> plaintext, std::uint8_t* out) const {
  if (aad.size() > static_cast<std::size_t>(INT_MAX) ||
      plaintext.size() > static_cast<std::size_t>(INT_MAX)) {
    return async::Error("AES-GCM: message too large");
  }
  int n = 0;
  // A null key keeps the schedule; only the nonce and direction are reset.
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), 1) != 1) {
    return opensslError("AES-GCM seal");
  }
  if (!aad.empty() &&
      EVP_CipherUpdate(ctx_, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) {
    return opensslError("AES-GCM seal");
  }
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_CipherUpdate(ctx_, out, &written, plaintext.data(),
                         static_cast<int>(plaintext.size())) != 1) {
      return opensslError("AES-GCM seal");
    }
  }
  if (EVP_CipherFinal_ex(ctx_, out + written, &n) != 1) return opensslError("AES-GCM seal");
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kGCMTagSize),
                          out + plaintext.size()) != 1) {
    return opensslError("AES-GCM seal");
  }
  return {};
}

async::Error AESGCM::beginOpen(std::span<const std::uint8_t, kGCMNonceSize> nonce,
                               std::span<const std::uint8_t> aad) const {
  if (aad.size() > static_cast<std::size_t>(INT_MAX)) {
    return async::Error("AES-GCM: message too large");
  }
  int n = 0;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), 0) != 1) {
    return opensslError("AES-GCM open");
  }
  if (!aad.empty() &&
      EVP_CipherUpdate(ctx_, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) {
    return opensslError("AES-GCM open");
  }
  return {};
}

async::Error AESGCM::decrypt(std::span<const std::uint8_t> ciphertext, std::uint8_t* out) const {
  if (ciphertext.empty()) return {};
  if (ciphertext.size() > static_cast<std::size_t>(INT_MAX)) {
    return async::Error("AES-GCM: message too large");
  }
  int n = 0;
  if (EVP_CipherUpdate(ctx_, out, &n, ciphertext.data(), static_cast<int>(ciphertext.size())) !=
      1) {
    return opensslError("AES-GCM open");
  }
  return {};
}

async::Error AESGCM::finishOpen(std::span<const std::uint8_t, kGCMTagSize> tag) const {
  // The control call takes a non-const pointer for both directions.
  std::array<std::uint8_t, kGCMTagSize> copy;
  std::memcpy(copy.data(), tag.data(), kGCMTagSize);
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kGCMTagSize),
                          copy.data()) != 1) {
    return opensslError("AES-GCM open");
  }
  std::uint8_t none[16];  // GCM writes nothing at the end; the call still wants a buffer
  int n = 0;
  if (EVP_CipherFinal_ex(ctx_, none, &n) != 1) {
    // A tag mismatch leaves nothing on the error queue; anything else that
    // did is stale by now.
    ERR_clear_error();
    return async::Error(std::string(kGCMAuthFailed));
  }
  return {};
}

async::Error AESGCM::Open(std::span<const std::uint8_t, kGCMNonceSize> nonce,
                          std::span<const std::uint8_t> aad,
                          std::span<const std::uint8_t> sealed, std::uint8_t* out) const {
  if (sealed.size() < kGCMTagSize) return async::Error(std::string(kGCMAuthFailed));
  const std::size_t ctLen = sealed.size() - kGCMTagSize;
  async::Error err = beginOpen(nonce, aad);
  if (!err) err = decrypt(sealed.first(ctLen), out);
  if (!err) err = finishOpen(sealed.subspan(ctLen).first<kGCMTagSize>());
  if (err) OPENSSL_cleanse(out, ctLen);
  return err;
}

}  // namespace tunnel::detail
