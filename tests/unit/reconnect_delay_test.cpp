// The back-off between control connection attempts.
#include "control/supervisor_delay.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <set>

using namespace std::chrono_literals;

namespace {

TEST(ReconnectDelay, BaseDoublesUpToSixteenSecondsPlusJitter) {
  struct Case {
    int n;
    std::chrono::milliseconds jitter;
    std::chrono::milliseconds want;
  } cases[] = {
      {1, 0ms, 1000ms},     {1, 999ms, 1999ms},   {2, 0ms, 2000ms},    {2, 999ms, 2999ms},
      {3, 500ms, 4500ms},   {4, 1ms, 8001ms},     {5, 0ms, 16000ms},   {5, 999ms, 16999ms},
      {6, 0ms, 16000ms},    {100, 0ms, 16000ms},  {100, 999ms, 16999ms}, {INT_MAX, 0ms, 16000ms},
      {0, 0ms, 1000ms},     {0, 7ms, 1007ms},     {-1, 0ms, 1000ms},   {INT_MIN, 999ms, 1999ms},
  };
  for (const auto& c : cases) {
    int draws = 0;
    const auto got = velmora::reconnectDelay(c.n, [&] {
      ++draws;
      return c.jitter;
    });
    EXPECT_EQ(got, c.want) << "n=" << c.n << " jitter=" << c.jitter.count();
    EXPECT_EQ(draws, 1) << "n=" << c.n;
  }
}

TEST(ReconnectDelay, DefaultJitterStaysInRangeAndVaries) {
  std::set<std::chrono::milliseconds::rep> seen;
  for (int i = 0; i < 300; ++i) {
    const auto j = velmora::drawReconnectJitter();
    ASSERT_GE(j, 0ms);
    ASSERT_LE(j, 999ms);
    seen.insert(j.count());
    const auto d = velmora::reconnectDelay(3);
    ASSERT_GE(d, 4000ms);
    ASSERT_LE(d, 4999ms);
  }
  // A stuck source would bring every dropped client back at once.
  EXPECT_GT(seen.size(), 100u);
}

// Clients that have all backed off to the longest pause must still come
// back spread over a second, not in step: the jitter is added after the
// base is capped, never capped away with it.
TEST(ReconnectDelay, JitterHoldsAtTheCap) {
  std::set<std::chrono::milliseconds::rep> seen;
  for (int i = 0; i < 300; ++i) {
    const auto d = velmora::reconnectDelay(50);
    ASSERT_GE(d, 16000ms);
    ASSERT_LE(d, 16999ms);
    seen.insert(d.count());
  }
  EXPECT_GT(seen.size(), 100u);
}

}  // namespace
