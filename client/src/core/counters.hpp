#pragma once
// Process-wide figures for the dashboard. Every member is changed only
// atomically and may be read from any thread.
#include <atomic>
#include <cstdint>

namespace velmora {

struct counters {
  // Bytes carried since the current control session registered.
  std::atomic<std::uint64_t> bytesUp{0};
  std::atomic<std::uint64_t> bytesDown{0};
  // Unix nanoseconds of the unanswered heartbeat ping; 0 when none.
  std::atomic<std::int64_t> pingSent{0};
  std::atomic<std::int64_t> activeSessions{0};
  std::atomic<std::uint64_t> totalSessions{0};
  std::atomic<std::uint64_t> totalUDPSessions{0};

  // For the metrics endpoint: the bytes of earlier sessions, so that the
  // totals it reports never go back when a new session starts from 0.
  std::atomic<std::uint64_t> bytesUpBefore{0};
  std::atomic<std::uint64_t> bytesDownBefore{0};
  // HTTP streams carrying data (also counted in activeSessions) and
  // buffered HTTP requests being served.
  std::atomic<std::int64_t> activeHTTPStreams{0};
  std::atomic<std::int64_t> bufferedRequests{0};
  // UDP sessions open now, by channel; kept by the channel that owns them.
  std::atomic<std::int64_t> legacyUDPSessions{0};
  std::atomic<std::int64_t> publicUDPSessions{0};
  // The latest control round trip in nanoseconds; negative: none measured.
  std::atomic<std::int64_t> lastRoundTrip{-1};

  // Starts the per-session byte counts at 0, carrying what they held into
  // the totals. A reader that meets the restart halfway sees its total a
  // little short, never ahead: it reads the carried part first.
  void restartSessionBytes() {
    bytesUpBefore.fetch_add(bytesUp.exchange(0));
    bytesDownBefore.fetch_add(bytesDown.exchange(0));
  }
  std::uint64_t totalBytesUp() const { return total(bytesUpBefore, bytesUp); }
  std::uint64_t totalBytesDown() const { return total(bytesDownBefore, bytesDown); }

 private:
  static std::uint64_t total(const std::atomic<std::uint64_t>& before, const std::atomic<std::uint64_t>& now) {
    const std::uint64_t carried = before.load();
    return carried + now.load();
  }
};

// Counts one of something on a gauge for as long as it lives.
class gaugeHold {
 public:
  explicit gaugeHold(std::atomic<std::int64_t>& gauge) : gauge_(gauge) { gauge_.fetch_add(1); }
  ~gaugeHold() { gauge_.fetch_sub(1); }
  gaugeHold(const gaugeHold&) = delete;
  gaugeHold& operator=(const gaugeHold&) = delete;

 private:
  std::atomic<std::int64_t>& gauge_;
};

}  // namespace velmora
