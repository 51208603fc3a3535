#pragma once
// Figures for the dashboard: once-a-second transfer texts, the heartbeat
// round trip and session counts. Producers hand their values over through
// the session's capacity-1 queues and never wait on them, so a slow or
// absent dashboard cannot hold up the receive loop or the traffic task.
#include "core/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace velmora {

struct sessionFeed;

// Display texts handed from the traffic task to the dashboard.
struct trafficStats {
  std::string upRate;
  std::string downRate;
  std::string totalUp;
  std::string totalDown;
};

// Turns the byte counters into display texts once per `tick` until the
// session ends (`done` or `trafficQuit`). Rates stay per second whatever
// the tick is.
boost::asio::awaitable<void> trafficLoop(client& c, std::shared_ptr<sessionFeed> s, std::chrono::nanoseconds tick);

// Called for every heartbeat reply: measures the round trip of the
// outstanding ping on the wall clock and offers it to the session's `pingCh`.
void recordPingReply(client& c, sessionFeed& s);
// The same with the wall-clock reading supplied, so a clock that was set
// back can be shown.
void recordPingReplyAt(client& c, sessionFeed& s, std::chrono::system_clock::time_point now);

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
// Counts the serving session's UDP sessions too; takes each channel's lock
// in turn, never two at once.
sessionStats getSessionStats(client& c);

}  // namespace velmora
