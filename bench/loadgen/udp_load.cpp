/*
 * Both measurements warm up one socket until an echo returns, then hand it to paced runs and print
 * the result as one JSON line. The search keeps the last rate that passed and the last that
 * failed, and narrows the gap between them; the fixed-rate run also collects round trips and
 * summarizes them.
 */
#include "udp_load.hpp"

#include "latency.hpp"
#include "udp_pace.hpp"
#include "udp_socket.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace loadgen {

namespace {

// Doubling from here tries 2000, 4000 and so on up to 1,024,000; the next step, 2,048,000, is
// above the maximum.
constexpr double kStartRate = 2000;
constexpr double kMaxRate = 2'000'000;
constexpr int kRefineSteps = 4;

int fail(const std::string& why) {
  std::printf("{\"error\":\"%s\"}\n", why.c_str());
  return 1;
}

// Opens the socket and waits until an echo comes back: the path is up and,
// through a tunnel, the session exists before the first counted run.
int openWarm(const UDPLoadOptions& o, std::string& why) {
  const int fd = connectUDP(o.port, std::chrono::milliseconds(100), why);
  if (fd < 0) return -1;
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Ten per second for 0.1 s is a single datagram per attempt. Run numbers from 1000 keep a late
    // warm-up echo from being counted in the measured runs, which start at 1.
    if (runPaced(fd, 1000 + attempt, kMinPacedSize, 10, 0.1, false).received > 0) return fd;
  }
  close(fd);
  why = "no echo within 10 s";
  return -1;
}

std::string runJSON(const PacedRun& r, double rate) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "{\"rate\":%.0f,\"sent\":%llu,\"received\":%llu,\"loss\":%.6f}", rate,
                static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.received), r.loss());
  return buf;
}

}  // namespace

int udpMaxRate(const UDPLoadOptions& o) {
  std::string why;
  const int fd = openWarm(o, why);
  if (fd < 0) return fail(why);
  std::uint32_t run = 1;
  std::vector<std::string> runs;
  double good = 0, bad = 0;
  PacedRun best;
  // Each try takes a fresh run number, so echoes left over from a faster run do not improve the
  // next one's loss.
  const auto tryRate = [&](double rate) {
    auto r = runPaced(fd, run++, o.size, rate, o.seconds, false);
    runs.push_back(runJSON(r, rate));
    std::fprintf(stderr, "udp %zu B at %.0f/s: loss %.4f%%\n", o.size, rate, r.loss() * 100);
    if (r.loss() <= o.maxLoss) {
      good = rate;
      best = r;
      return true;
    }
    bad = rate;
    return false;
  };
  // The work happens in the condition: the first failing rate ends the loop with good at half of
  // bad.
  for (double rate = kStartRate; rate <= kMaxRate && tryRate(rate); rate *= 2) {
  }
  // Skipped when the first rate already failed or none did, as there is no gap to halve. Between
  // 16000 and 32000 the first try is 24000, and four steps leave a gap of 1000.
  for (int i = 0; i < kRefineSteps && good > 0 && bad > 0; ++i) tryRate((good + bad) / 2);
  close(fd);
  std::string all;
  for (const auto& r : runs) all += (all.empty() ? "" : ",") + r;
  std::printf("{\"size\":%zu,\"max_loss\":%.4f,\"best_rate\":%.0f,\"best_loss\":%.6f,\"best_received_per_s\":%.0f,"
              "\"runs\":[%s]}\n",
              o.size, o.maxLoss, good, good > 0 ? best.loss() : 1.0,
              good > 0 ? static_cast<double>(best.received) / best.seconds : 0.0, all.c_str());
  return 0;
}

int udpFixedRate(const UDPLoadOptions& o) {
  std::string why;
  const int fd = openWarm(o, why);
  if (fd < 0) return fail(why);
  auto r = runPaced(fd, 1, o.size, o.rate, o.seconds, true);
  close(fd);
  std::printf("{\"size\":%zu,\"rate\":%.0f,\"sent\":%llu,\"received\":%llu,\"loss\":%.6f,%s}\n", o.size, o.rate,
              static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.received), r.loss(),
              jsonFields(summarize(std::move(r.rttMs)), "rtt_").c_str());
  return 0;
}

}  // namespace loadgen
