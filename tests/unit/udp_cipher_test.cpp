// The legacy channel's payload cipher: sizes on the wire, every refusal, and
// that no change to a sealed payload goes unnoticed. The per-thread context
// cache must never let one key's context seal for another.
#include "tunnel/udp_cipher.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes keyOf(std::size_t n, std::uint8_t seed = 0) {
  Bytes k(n);
  for (std::size_t i = 0; i < n; ++i) k[i] = static_cast<std::uint8_t>(seed + i * 7);
  return k;
}

Bytes datagram(std::size_t n) {
  Bytes d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return d;
}

TEST(UDPCipher, SealedSizeIsPlaintextPlus28AndOpensBack) {
  const Bytes key = keyOf(32);
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 1275u, 65000u}) {
    SCOPED_TRACE(n);
    const Bytes plain = datagram(n);
    auto sealed = tunnel::EncryptUDP(key, plain);
    ASSERT_TRUE(sealed) << sealed.error().text();
    EXPECT_EQ(sealed->size(), n + 28);
    auto opened = tunnel::DecryptUDP(key, *sealed);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, plain);
  }
}

// The calls into caller buffers: exact sizes work, one byte short is refused
// before anything is written, and nothing past the given span is touched.
TEST(UDPCipher, CallerBuffers) {
  const Bytes key = keyOf(32);
  const Bytes plain = datagram(100);
  Bytes sealed(128 + 1, 0xEE);
  const async::Error tooShort = tunnel::SealUDP(key, plain, std::span(sealed).first(127));
  EXPECT_TRUE(tooShort);
  EXPECT_EQ(sealed, Bytes(129, 0xEE));
  const async::Error fits = tunnel::SealUDP(key, plain, std::span(sealed).first(128));
  ASSERT_FALSE(fits) << fits.text();
  EXPECT_EQ(sealed.back(), 0xEE);

  const auto in = std::span<const std::uint8_t>(sealed).first(128);
  Bytes opened(101, 0xEE);
  EXPECT_FALSE(tunnel::OpenUDP(key, in, std::span(opened).first(99)));
  auto n = tunnel::OpenUDP(key, in, std::span(opened).first(100));
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 100u);
  EXPECT_EQ(Bytes(opened.begin(), opened.begin() + 100), plain);
  EXPECT_EQ(opened.back(), 0xEE);
}

TEST(UDPCipher, EachSealingTakesAFreshNonce) {
  const Bytes key = keyOf(32);
  const Bytes plain = datagram(40);
  auto a = tunnel::EncryptUDP(key, plain);
  auto b = tunnel::EncryptUDP(key, plain);
  ASSERT_TRUE(a && b);
  EXPECT_NE(Bytes(a->begin(), a->begin() + 12), Bytes(b->begin(), b->begin() + 12));
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*tunnel::DecryptUDP(key, *a), plain);
  EXPECT_EQ(*tunnel::DecryptUDP(key, *b), plain);
}

TEST(UDPCipher, KeySizeSelectsTheAESVariant) {
  const Bytes plain = datagram(20);
  for (std::size_t n : {16u, 24u, 32u}) {
    SCOPED_TRACE(n);
    auto sealed = tunnel::EncryptUDP(keyOf(n), plain);
    ASSERT_TRUE(sealed) << sealed.error().text();
    EXPECT_EQ(*tunnel::DecryptUDP(keyOf(n), *sealed), plain);
    // A key of another size that starts with the same bytes is another key.
    EXPECT_FALSE(tunnel::DecryptUDP(keyOf(n == 32 ? 16 : 32), *sealed));
  }
}

TEST(UDPCipher, Refusals) {
  const Bytes good = keyOf(32);
  auto sealed = tunnel::EncryptUDP(good, datagram(5));
  ASSERT_TRUE(sealed);
  struct Case {
    const char* name;
    Bytes key;
    Bytes input;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"11 bytes", good, Bytes(11, 0), "ciphertext too short"},
      {"empty input", good, {}, "ciphertext too short"},
      {"nonce only", good, Bytes(12, 0), "message authentication failed"},
      {"nonce and a partial tag", good, Bytes(27, 0), "message authentication failed"},
      {"nonce and a zero tag", good, Bytes(28, 0), "message authentication failed"},
      {"wrong key", keyOf(32, 1), *sealed, "message authentication failed"},
      {"key of 31 bytes", keyOf(31), *sealed, "invalid AES key size 31"},
      {"key of 33 bytes", keyOf(33), *sealed, "invalid AES key size 33"},
      // The key is checked before the input's length.
      {"bad key and short input", {}, Bytes(3, 0), "invalid AES key size 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tunnel::DecryptUDP(c.key, c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
  }
  for (std::size_t n : {0u, 31u, 33u, 64u}) {
    auto r = tunnel::EncryptUDP(keyOf(n), datagram(3));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid AES key size " + std::to_string(n));
  }
}

TEST(UDPCipher, AnyFlippedBitFailsToOpen) {
  const Bytes key = keyOf(32);
  auto sealed = tunnel::EncryptUDP(key, datagram(9));
  ASSERT_TRUE(sealed);
  // Nonce (0..11), ciphertext (12..20) and tag (21..36), every bit.
  for (std::size_t bit = 0; bit < sealed->size() * 8; ++bit) {
    Bytes bad = *sealed;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto r = tunnel::DecryptUDP(key, bad);
    ASSERT_FALSE(r) << "bit " << bit;
    EXPECT_EQ(r.error().text(), "message authentication failed");
  }
  // A failed open leaves the cached context usable for the next datagram.
  EXPECT_TRUE(tunnel::DecryptUDP(key, *sealed));
}

TEST(UDPCipher, InjectedRandomSourceGivesTheNonceOrItsError) {
  const Bytes key = keyOf(32);
  auto fixed = [](std::span<std::uint8_t> out) {
    for (auto& b : out) b = 0xAB;
    return async::Error();
  };
  auto sealed = tunnel::detail::encryptUDP(key, datagram(4), fixed);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(Bytes(sealed->begin(), sealed->begin() + 12), Bytes(12, 0xAB));

  auto broken = [](std::span<std::uint8_t>) { return async::Error("entropy gone"); };
  auto r = tunnel::detail::encryptUDP(key, datagram(4), broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "entropy gone");
}

// More keys than one thread caches, interleaved on several threads: a stale
// or shared context would seal under the wrong key and fail to open.
TEST(UDPCipher, ManyKeysOnManyThreads) {
  constexpr int kKeys = 7;
  std::vector<Bytes> keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back(keyOf(i % 3 == 0 ? 16 : 32, std::uint8_t(i * 31)));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const Bytes& k = keys[(i * (t + 1)) % kKeys];
        const Bytes& other = keys[(i * (t + 1) + 1) % kKeys];
        const Bytes plain = datagram(static_cast<std::size_t>(i % 50));
        auto s = tunnel::EncryptUDP(k, plain);
        if (!s) { ++failures; continue; }
        if (tunnel::DecryptUDP(other, *s)) ++failures;
        auto o = tunnel::DecryptUDP(k, *s);
        if (!o || *o != plain) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

using Nonce = std::array<std::uint8_t, 12>;

Nonce nonceOf(const Bytes& sealed) {
  Nonce n;
  std::copy_n(sealed.begin(), n.size(), n.begin());
  return n;
}

// Nonces are drawn in bulk per thread; across many refills and threads no
// byte may be handed out twice.
TEST(UDPCipher, NoncesNeverRepeatAcrossRefillsAndThreads) {
  const Bytes key = keyOf(32);
  std::mutex mu;
  std::set<Nonce> seen;
  std::atomic<int> repeats{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      std::vector<Nonce> mine;
      for (int i = 0; i < 1000; ++i) {
        auto s = tunnel::EncryptUDP(key, datagram(1));
        ASSERT_TRUE(s);
        mine.push_back(nonceOf(*s));
      }
      std::lock_guard lock(mu);
      for (const auto& n : mine) {
        if (!seen.insert(n).second) ++repeats;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(repeats.load(), 0);
  EXPECT_EQ(seen.size(), 3000u);
}

}  // namespace
