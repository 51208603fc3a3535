#pragma once
// Figures for the dashboard: once-a-second transfer texts, the heartbeat
// round trip and session counts. Producers hand their values over through
// the client's capacity-1 queues and never wait on them, so a slow or absent
// dashboard cannot hold up the receive loop or the traffic task.
#include "core/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace velmora {

inline constexpr std::chrono::nanoseconds kTrafficTick = std::chrono::seconds(1);

// Turns the byte counters into display texts once per `tick` until the
// control connection it started with ends (`done` or `trafficQuit`). The
// tick is shortened only by tests; rates stay per second whatever it is.
boost::asio::awaitable<void> trafficLoop(client& c, std::chrono::nanoseconds tick = kTrafficTick);

// Called for every heartbeat reply: measures the round trip of the
// outstanding ping on the wall clock and offers it to `pingCh`.
void recordPingReply(client& c);
// The same with the wall-clock reading supplied, so a clock that was set
// back can be shown.
void recordPingReplyAt(client& c, std::chrono::system_clock::time_point now);

// Per-tick arithmetic of the traffic task, apart from its timer.
class trafficMeter {
 public:
  explicit trafficMeter(std::chrono::nanoseconds interval) : interval_(interval) {}
  // The record for counters read at this tick. Differences wrap as unsigned
  // 64-bit values, like the counters themselves.
  trafficStats sample(std::uint64_t up, std::uint64_t down);

 private:
  std::chrono::nanoseconds interval_;
  std::uint64_t prevUp_ = 0;
  std::uint64_t prevDown_ = 0;
};

// The four texts of a connection that has carried nothing yet.
trafficStats zeroTrafficStats();

// `bytes` per `interval` as a size text (no "/s"); an interval of zero or
// less gives the count itself.
std::string formatRate(std::uint64_t bytes, std::chrono::nanoseconds interval);

// "9.50 B", "10.0 KB", "100 KB": B to PB in steps of 1024, two, one or no
// decimals by magnitude. Negative values and NaN read as 0.
std::string formatBytesFloat(double value);

struct pingDisplay {
  std::string time;   // "37 ms" or "N/A"
  std::string gauge;  // "[||||]" .. "[    ]", "[----]" for no measurement
};
pingDisplay formatPingDisplay(std::chrono::nanoseconds roundTrip);

struct sessionStats {
  std::int64_t open = 0;     // carrying data now
  std::uint64_t total = 0;   // opened since start-up
};
// Takes udpMu and then the public channel's own lock, never both at once.
sessionStats getSessionStats(client& c);

}  // namespace velmora
