/*
 * Sorts a copy of the samples once, reads percentiles from it by position and formats the summary
 * as JSON members without enclosing braces.
 */
#include "latency.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace loadgen {

namespace {

// Needs a sorted, non-empty vector. With 10 samples, q 0.99 gives ceil(9.9) = 10, so index 9.
double rank(const std::vector<double>& sorted, double q) {
  const auto n = static_cast<double>(sorted.size());
  const auto i = static_cast<std::size_t>(std::max(1.0, std::ceil(q * n)));
  return sorted[std::min(i, sorted.size()) - 1];
}

}  // namespace

LatencySummary summarize(std::vector<double> ms) {
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  return {rank(ms, 0.50), rank(ms, 0.99), ms.back()};
}

std::string jsonFields(const LatencySummary& s, const std::string& prefix) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "\"%sp50_ms\":%.3f,\"%sp99_ms\":%.3f,\"%smax_ms\":%.3f", prefix.c_str(), s.p50,
                prefix.c_str(), s.p99, prefix.c_str(), s.max);
  return buf;
}

}  // namespace loadgen
