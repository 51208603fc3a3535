#pragma once
// Percentiles of latency samples in milliseconds (nearest rank).
#include <string>
#include <vector>

namespace loadgen {

struct LatencySummary {
  double p50 = 0;
  double p99 = 0;
  double max = 0;
};

// All zero for no samples.
LatencySummary summarize(std::vector<double> ms);

// `"p50_ms":..,"p99_ms":..,"max_ms":..` for a JSON object; `prefix` goes
// before each name.
std::string jsonFields(const LatencySummary& s, const std::string& prefix = "");

}  // namespace loadgen
