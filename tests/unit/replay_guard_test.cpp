// The replay guard's window: first in, first out by acceptance, refusals that
// leave no trace, and one check-and-record step under concurrent callers.
#include "tunnel/replay_guard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <random>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes nonce(std::uint32_t i) {
  Bytes n(12, 0);
  n[0] = static_cast<std::uint8_t>(i);
  n[1] = static_cast<std::uint8_t>(i >> 8);
  n[2] = static_cast<std::uint8_t>(i >> 16);
  n[11] = 0x77;
  return n;
}

TEST(ReplayGuard, RepeatIsRefusedWithoutChangingTheWindow) {
  auto g = tunnel::NewPublicUDPReplayGuard(3);
  EXPECT_TRUE(g->Accept(nonce(1)));
  EXPECT_TRUE(g->Accept(nonce(2)));
  EXPECT_FALSE(g->Accept(nonce(1)));  // a refused repeat must not count as accepted
  EXPECT_TRUE(g->Accept(nonce(3)));
  // If the refusal had been recorded, nonce 1 would now be the newest entry
  // and nonce 2 the one evicted.
  EXPECT_TRUE(g->Accept(nonce(4)));   // evicts 1
  EXPECT_FALSE(g->Accept(nonce(2)));
  EXPECT_FALSE(g->Accept(nonce(3)));
  EXPECT_TRUE(g->Accept(nonce(1)));   // evicts 2
  EXPECT_TRUE(g->Accept(nonce(2)));   // evicts 3
}

TEST(ReplayGuard, WindowOf4096EvictsTheOldestFirst) {
  auto g = tunnel::NewPublicUDPReplayGuard(tunnel::kPublicUDPReplayWindow);
  for (std::uint32_t i = 0; i < 4096; ++i) ASSERT_TRUE(g->Accept(nonce(i))) << i;
  for (std::uint32_t i : {0u, 1u, 2048u, 4095u}) EXPECT_FALSE(g->Accept(nonce(i))) << i;
  EXPECT_TRUE(g->Accept(nonce(4096)));  // the 4097th pushes out the first
  EXPECT_TRUE(g->Accept(nonce(0)));     // which is new again, and pushes out the second
  EXPECT_FALSE(g->Accept(nonce(2)));
  EXPECT_FALSE(g->Accept(nonce(4096)));
  EXPECT_TRUE(g->Accept(nonce(1)));
  // Several laps around the ring keep the same order.
  for (std::uint32_t i = 4097; i < 4097 + 3 * 4096; ++i) ASSERT_TRUE(g->Accept(nonce(i))) << i;
  EXPECT_FALSE(g->Accept(nonce(4097 + 3 * 4096 - 4096)));
  EXPECT_TRUE(g->Accept(nonce(4097 + 3 * 4096 - 4097)));
}

TEST(ReplayGuard, RefusedInputsLeaveTheGuardAsItWas) {
  auto g = tunnel::NewPublicUDPReplayGuard(2);
  ASSERT_TRUE(g->Accept(nonce(1)));
  Bytes eleven = nonce(9);
  eleven.pop_back();
  Bytes thirteen = nonce(9);
  thirteen.push_back(0);
  for (const Bytes& bad : {eleven, thirteen, Bytes{}}) EXPECT_FALSE(g->Accept(bad));
  // Had a malformed nonce entered the ring, nonce 1 would be evicted here.
  EXPECT_TRUE(g->Accept(nonce(2)));
  EXPECT_FALSE(g->Accept(nonce(1)));
  // The 12-byte prefix of a refused 13-byte nonce was not remembered either.
  EXPECT_TRUE(g->Accept(nonce(9)));
}

TEST(ReplayGuard, GuardsThatRefuseEverything) {
  for (int capacity : {0, -1, -4096}) {
    auto g = tunnel::NewPublicUDPReplayGuard(capacity);
    EXPECT_FALSE(g->Accept(nonce(1))) << capacity;
    EXPECT_FALSE(g->Accept(nonce(1))) << capacity;
  }
  EXPECT_FALSE(tunnel::Accept(nullptr, nonce(1)));
  auto g = tunnel::NewPublicUDPReplayGuard(4);
  EXPECT_TRUE(tunnel::Accept(g.get(), nonce(1)));
  EXPECT_FALSE(tunnel::Accept(g.get(), nonce(1)));
}

TEST(ReplayGuard, ZeroNonceIsOrdinary) {
  auto g = tunnel::NewPublicUDPReplayGuard(4);
  EXPECT_TRUE(g->Accept(Bytes(12, 0)));
  EXPECT_FALSE(g->Accept(Bytes(12, 0)));
}

// Against a plain model of the window (the last `capacity` accepted nonces),
// with nonces drawn from a small set so repeats, evictions and colliding
// entries in the guard's index all happen often; small windows crowd the
// index most.
TEST(ReplayGuard, AgreesWithAPlainWindowUnderChurn) {
  for (int capacity : {1, 2, 3, 5, 64, 1000}) {
    auto g = tunnel::NewPublicUDPReplayGuard(capacity);
    std::deque<std::uint32_t> window;
    std::mt19937 rng(static_cast<unsigned>(capacity));
    std::uniform_int_distribution<std::uint32_t> pick(0, static_cast<std::uint32_t>(3 * capacity + 4));
    for (int step = 0; step < 50'000; ++step) {
      const std::uint32_t n = pick(rng);
      const bool fresh = std::find(window.begin(), window.end(), n) == window.end();
      ASSERT_EQ(g->Accept(nonce(n)), fresh) << "capacity " << capacity << ", step " << step << ", nonce " << n;
      if (!fresh) continue;
      window.push_back(n);
      if (window.size() > static_cast<std::size_t>(capacity)) window.pop_front();
    }
  }
}

// Callers race with the same nonces: each nonce must be accepted exactly once.
TEST(ReplayGuard, ConcurrentCallersAcceptEachNonceOnce) {
  auto g = tunnel::NewPublicUDPReplayGuard(tunnel::kPublicUDPReplayWindow);
  constexpr std::uint32_t kNonces = 2000;
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (std::uint32_t i = 0; i < kNonces; ++i) {
        if (g->Accept(nonce(i))) ++accepted;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(accepted.load(), static_cast<int>(kNonces));
}

}  // namespace
