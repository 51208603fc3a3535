/*
 * The calling thread sends stamped datagrams on schedule while a second thread receives on the
 * same socket and counts the echoes of this run. When the last datagram is out, the sender clears
 * a flag, the receiver drains what is in flight and ends, and the totals are collected after the
 * join. The socket needs a receive time-out, or the receiver could block without seeing the flag.
 */
#include "udp_pace.hpp"

#include "udp_socket.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace loadgen {

namespace {

using Clock = std::chrono::steady_clock;

// Echoes still in flight when sending stops: a relay's queues drain well within this.
constexpr auto kDrain = std::chrono::milliseconds(300);
// Also sizes the receive buffer: 32 slots of 64 KiB make 2 MiB.
constexpr int kBatch = 32;
constexpr std::size_t kCap = 65536;

std::uint64_t nowNs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Run at 0, sequence at 4, send time at 12: 20 bytes in all. Copied with memcpy because the 8-byte
// fields may be unaligned, and in host byte order because this process also reads them back.
void stamp(std::uint8_t* d, std::uint32_t run, std::uint64_t seq, std::uint64_t sentNs) {
  std::memcpy(d, &run, 4);
  std::memcpy(d + 4, &seq, 8);
  std::memcpy(d + 12, &sentNs, 8);
}

}  // namespace

PacedRun runPaced(int fd, std::uint32_t runId, std::size_t size, double rate, double seconds, bool keepRtt) {
  PacedRun r;
  std::atomic<bool> sending{true};
  std::atomic<std::uint64_t> received{0};
  std::vector<double> rtts;

  std::thread receiver([&] {
    std::vector<std::uint8_t> bufs(kBatch * kCap);
    std::vector<unsigned> lens;
    Clock::time_point quietSince{};
    for (;;) {
      const int n = receiveBatch(fd, bufs.data(), kCap, kBatch, lens);
      const auto now = Clock::now();
      if (n < 0) break;
      for (int i = 0; i < n; ++i) {
        const std::uint8_t* d = bufs.data() + i * kCap;
        std::uint32_t run = 0;
        // The length is checked first so that the run number is read only from bytes that arrived.
        if (lens[i] < kMinPacedSize || (std::memcpy(&run, d, 4), run != runId)) continue;
        received.fetch_add(1, std::memory_order_relaxed);
        if (keepRtt) {
          std::uint64_t sentNs = 0;
          std::memcpy(&sentNs, d + 12, 8);
          rtts.push_back(static_cast<double>(nowNs() - sentNs) / 1e6);
        }
      }
      if (sending.load()) {
        quietSince = {};
      } else {
        if (quietSince == Clock::time_point{}) quietSince = now;
        // One empty receive ends the drain; the time limit covers echoes that keep trickling in.
        if (n == 0 || now - quietSince > kDrain) break;
      }
    }
  });

  std::vector<std::uint8_t> out(kBatch * size, 0x5a);
  const auto total = static_cast<std::uint64_t>(rate * seconds);
  const auto start = Clock::now();
  while (r.sent < total) {
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    // The extra one sends the first datagram at time zero. At 2000 per second, 1.2 ms in, 2.4
    // truncates to 2 and 3 are due.
    const auto due = std::min(total, static_cast<std::uint64_t>(rate * elapsed.count()) + 1);
    if (due <= r.sent) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
      continue;
    }
    // After a late wake-up the backlog goes out in batches of at most 32, without sleeping until
    // it is caught up.
    const int n = static_cast<int>(std::min<std::uint64_t>(due - r.sent, kBatch));
    const std::uint64_t t = nowNs();
    for (int i = 0; i < n; ++i) stamp(out.data() + i * size, runId, r.sent + i, t);
    // A datagram the socket refuses counts as sent and lost: the rate was
    // asked of the whole path, the sender included.
    sendBatch(fd, out.data(), size, n);
    r.sent += n;
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Must come before the join, since the receiver leaves its loop only once this is false or on a
  // socket error. The round trips need no lock because they are read after the join.
  sending = false;
  receiver.join();
  r.received = received.load();
  r.rttMs = std::move(rtts);
  return r;
}

}  // namespace loadgen
