// The texts the dashboard shows for sizes, rates, round trips and sessions.
#include "control/control_session.hpp"
#include "dashboard/traffic_stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace std::chrono_literals;

namespace {

using velmora::formatBytesFloat;
using velmora::formatPingDisplay;
using velmora::formatRate;

// Checks the exact texts made from byte counts, rates and round-trip times, then the two places
// that feed on running counters. The formatting functions are run over tables of inputs, with the
// edges of each range as rows. The meter tests pass cumulative counts to sample(), which remembers
// the previous ones, so the order of its calls matters. The last test fills a client's counters by
// hand and checks how they are summed.
TEST(TrafficFormat, BytesFloatTexts) {
  const double kib = 1024;
  // The number of decimals follows the scaled value before rounding: two below 10, one below 100,
  // none from there on. The largest 64-bit count becomes 2^64 as a double, and divided by 2^50
  // that is 16384 PB.
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0, "0.00 B"},
      {-1, "0.00 B"},
      {-1e9, "0.00 B"},
      {-0.0, "0.00 B"},  // must not print "-0.00 B"
      {std::numeric_limits<double>::quiet_NaN(), "0.00 B"},
      {9.5, "9.50 B"},
      {9.999, "10.00 B"},  // below 10 before rounding keeps two decimals
      {10, "10.0 B"},
      {99.99, "100.0 B"},
      {100, "100 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {10 * kib, "10.0 KB"},
      {100 * kib, "100 KB"},
      {99.99 * kib, "100.0 KB"},
      {kib * kib, "1.00 MB"},
      {kib * kib * kib, "1.00 GB"},
      {std::pow(kib, 4), "1.00 TB"},
      {std::pow(kib, 5), "1.00 PB"},
      {std::pow(kib, 6), "1024 PB"},  // PB is the last unit
      {std::pow(kib, 7), "1048576 PB"},
      {static_cast<double>(std::numeric_limits<std::uint64_t>::max()), "16384 PB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatBytesFloat(c.value), c.text) << "value " << c.value;
  }
}

TEST(TrafficFormat, RateDividesByTheInterval) {
  struct Case {
    std::uint64_t bytes;
    std::chrono::nanoseconds interval;
    const char* text;
  } cases[] = {
      {2048, 1s, "2.00 KB"},
      {0, 1s, "0.00 B"},
      {2048, 0s, "2.00 KB"},            // no interval: the count itself
      {2048, -1s, "2.00 KB"},
      {1000, 0ns, "1000 B"},
      {1024, 500ms, "2.00 KB"},         // fractions of a second count
      {3 * 1024, 1500ms, "2.00 KB"},
      {1024, 2s, "512 B"},
      {1, 1ns, "954 MB"},               // 1e9 B/s
      {std::numeric_limits<std::uint64_t>::max(), 1s, "16384 PB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRate(c.bytes, c.interval), c.text) << c.bytes << " bytes over " << c.interval.count() << "ns";
  }
}

// Each bar limit (50, 120, 250 and 500 ms) still belongs to the better gauge. The limits apply to
// the truncated milliseconds, so 50.999 ms keeps all four bars. A negative time means there is no
// measurement.
TEST(TrafficFormat, PingTextAndGauge) {
  struct Case {
    std::chrono::nanoseconds rtt;
    const char* time;
    const char* gauge;
  } cases[] = {
      {-1ns, "N/A", "[----]"},
      {-5s, "N/A", "[----]"},
      {0ns, "0 ms", "[||||]"},
      {999999ns, "0 ms", "[||||]"},  // truncated, not rounded
      {50ms, "50 ms", "[||||]"},
      {50ms + 999us, "50 ms", "[||||]"},
      {51ms, "51 ms", "[||| ]"},
      {120ms, "120 ms", "[||| ]"},
      {121ms, "121 ms", "[||  ]"},
      {250ms, "250 ms", "[||  ]"},
      {251ms, "251 ms", "[|   ]"},
      {500ms, "500 ms", "[|   ]"},
      {501ms, "501 ms", "[    ]"},
      {3s, "3000 ms", "[    ]"},
  };
  for (const auto& c : cases) {
    const auto p = formatPingDisplay(c.rtt);
    EXPECT_EQ(p.time, c.time) << c.rtt.count() << "ns";
    EXPECT_EQ(p.gauge, c.gauge) << c.rtt.count() << "ns";
  }
}

TEST(TrafficMeter, RatesFromDifferencesTotalsFromCounters) {
  // One meter serves all steps, as each rate is the difference from the step before. In the last
  // step 3072 - 2048 gives 1.00 KB up, and 1536 - 512 gives the same down.
  velmora::trafficMeter meter(1s);
  struct Step {
    std::uint64_t up, down;
    const char *upRate, *downRate, *totalUp, *totalDown;
  } steps[] = {
      {0, 0, "0.00 B", "0.00 B", "0.00 B", "0.00 B"},
      {2048, 512, "2.00 KB", "512 B", "2.00 KB", "512 B"},
      {2048, 512, "0.00 B", "0.00 B", "2.00 KB", "512 B"},  // idle second
      {3072, 1536, "1.00 KB", "1.00 KB", "3.00 KB", "1.50 KB"},
  };
  for (const auto& s : steps) {
    const auto r = meter.sample(s.up, s.down);
    EXPECT_EQ(r.upRate, s.upRate) << s.up;
    EXPECT_EQ(r.downRate, s.downRate) << s.down;
    EXPECT_EQ(r.totalUp, s.totalUp) << s.up;
    EXPECT_EQ(r.totalDown, s.totalDown) << s.down;
  }
}

// The first sample is measured against zero: 1024 bytes in a tenth of a second is 10240 per
// second, "10.0 KB".
TEST(TrafficMeter, ShortIntervalStillGivesPerSecondRates) {
  velmora::trafficMeter meter(100ms);
  EXPECT_EQ(meter.sample(1024, 0).upRate, "10.0 KB");
}

TEST(TrafficMeter, ZeroRecordReadsZeroEverywhere) {
  const auto z = velmora::zeroTrafficStats();
  EXPECT_EQ(z.upRate, "0.00 B");
  EXPECT_EQ(z.downRate, "0.00 B");
  EXPECT_EQ(z.totalUp, "0.00 B");
  EXPECT_EQ(z.totalDown, "0.00 B");
}

// Open sessions are 3 + 1 + 1 = 5. The total is 10 + 4 = 14, without the two open UDP counts,
// which would otherwise be counted twice.
TEST(SessionStats, AddsUDPSessionsOfEitherChannelAndTotals) {
  velmora::client c;
  c.stats.activeSessions = 3;
  c.stats.totalSessions = 10;
  c.stats.totalUDPSessions = 4;
  c.stats.legacyUDPSessions = 1;
  c.stats.publicUDPSessions = 1;
  auto s = velmora::getSessionStats(c);
  EXPECT_EQ(s.open, 5);
  EXPECT_EQ(s.total, 14u);

  // Ending every session brings the open count to 0 but leaves the total, whose counters were not
  // touched.
  c.stats.legacyUDPSessions = 0;
  c.stats.publicUDPSessions = 0;
  c.stats.activeSessions = 0;
  s = velmora::getSessionStats(c);
  EXPECT_EQ(s.open, 0);
  EXPECT_EQ(s.total, 14u);
}

}  // namespace
