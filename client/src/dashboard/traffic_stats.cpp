/*
 * Turns the client's running counters into the short texts the panel draws. A per-session loop
 * samples the byte totals on a timer, has the meter turn them into rates and sizes, and offers
 * each record to the session's status queue. Ping replies take a separate path, from an atomic
 * send time to the ping queue, while session counts are read on demand.
 */
#include "dashboard/traffic_stats.hpp"
#include "async/tuple_token.hpp"

#include "dashboard/session_feed.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cmath>
#include <cstdio>

namespace velmora {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using async::kTok;

}  // namespace

asio::awaitable<void> trafficLoop(client& c, std::shared_ptr<sessionFeed> s, std::chrono::nanoseconds tick) {
  trafficMeter meter(tick);
  // Queued before the first wait, so the panel has figures to show during the first tick.
  s->statusCh.send(zeroTrafficStats());

  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now() + tick;
  for (;;) {
    timer.expires_at(next);
    // The first wait to finish cancels the other two. Index 2 is the timer, and an error from it
    // ends the loop as well.
    auto r = co_await (s->done.wait(kTok) || s->trafficQuit.wait(kTok) || timer.async_wait(kTok));
    if (r.index() != 2 || std::get<0>(std::get<2>(r))) co_return;
    // Like a ticker that drops ticks it could not deliver: a stalled loop
    // catches up with one record, not a burst.
    next += tick;
    const auto now = std::chrono::steady_clock::now();
    // With a 1 s tick, a deadline of 5 s and a wake-up at 8.3 s, next becomes 6 s, already past,
    // so it moves to 9.3 s.
    if (next <= now) next = now + tick;
    s->statusCh.send(meter.sample(c.stats.bytesUp.load(), c.stats.bytesDown.load()));
  }
}

void recordPingReply(client& c, sessionFeed& s) { recordPingReplyAt(c, s, std::chrono::system_clock::now()); }

void recordPingReplyAt(client& c, sessionFeed& s, std::chrono::system_clock::time_point now) {
  // The exchange makes a repeated pong for the same ping a no-op.
  const std::int64_t sent = c.stats.pingSent.exchange(0);
  // Zero means no ping is outstanding, so nothing is stored or queued.
  if (sent <= 0) return;
  const auto nowNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Negative if the wall clock was set back since the ping; formatPingDisplay shows that as N/A.
  c.stats.lastRoundTrip.store(nowNanos - sent);
  s.pingCh.send(std::chrono::nanoseconds(nowNanos - sent));
}

trafficStats trafficMeter::sample(std::uint64_t up, std::uint64_t down) {
  trafficStats s{formatRate(up - prevUp_, interval_), formatRate(down - prevDown_, interval_),
                 formatBytesFloat(static_cast<double>(up)), formatBytesFloat(static_cast<double>(down))};
  // Updated only after both rates are formatted, since they need the previous totals.
  prevUp_ = up;
  prevDown_ = down;
  return s;
}

trafficStats zeroTrafficStats() {
  const std::string zero = formatBytesFloat(0);
  return {zero, zero, zero, zero};
}

std::string formatRate(std::uint64_t bytes, std::chrono::nanoseconds interval) {
  double value = static_cast<double>(bytes);
  if (interval > std::chrono::nanoseconds::zero()) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(interval);
    // Keeps fractions of a second: 3072 bytes over 1.5 s give 2048, shown as "2.00 KB".
    const double seconds =
        static_cast<double>(whole.count()) + static_cast<double>((interval - whole).count()) / 1e9;
    value /= seconds;
  }
  return formatBytesFloat(value);
}

std::string formatBytesFloat(double value) {
  static constexpr std::array<const char*, 6> kUnits{"B", "KB", "MB", "GB", "TB", "PB"};
  // Also catches -0.0, which would print as "-0.00", and NaN.
  if (!(value > 0)) value = 0;
  std::size_t unit = 0;
  // Stops at PB, so larger values keep growing in that unit.
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  const char* format = value >= 100 ? "%.0f %s" : value >= 10 ? "%.1f %s" : "%.2f %s";
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, format, value, kUnits[unit]);
  if (n < 0) return {};
  // The returned length excludes the terminator, so a length equal to the buffer size already
  // means truncation.
  if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  // Only values far beyond any byte count (a PB figure with 40-odd digits).
  std::string out(static_cast<std::size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, format, value, kUnits[unit]);
  return out;
}

pingDisplay formatPingDisplay(std::chrono::nanoseconds roundTrip) {
  if (roundTrip < std::chrono::nanoseconds::zero()) return {"N/A", "[----]"};
  // Drops the fraction, so 50.9 ms counts as 50 and still gets the full gauge.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(roundTrip).count();
  const char* gauge = ms <= 50 ? "[||||]" : ms <= 120 ? "[||| ]" : ms <= 250 ? "[||  ]" : ms <= 500 ? "[|   ]" : "[    ]";
  return {std::to_string(ms) + " ms", gauge};
}

sessionStats getSessionStats(client& c) {
  // Each counter is loaded separately, so the sums are not one atomic snapshot.
  sessionStats out{c.stats.activeSessions.load(), c.stats.totalSessions.load() + c.stats.totalUDPSessions.load()};
  out.open += c.stats.legacyUDPSessions.load() + c.stats.publicUDPSessions.load();
  return out;
}

}  // namespace velmora
