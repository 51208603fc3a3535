#pragma once
// The figures the metrics endpoint serves, and their text in the Prometheus
// exposition format (version 0.0.4).
//
// A handful of gauges and counters read from the client's atomics at scrape
// time need no metric objects or registry: the snapshot is taken in one
// place and written out by one pure function, which the tests check against
// promtool.
#include "platform/process_figures.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

struct client;

struct metricsSnapshot {
  std::uint64_t bytesUp = 0;
  std::uint64_t bytesDown = 0;
  std::int64_t tcpPairs = 0;
  std::int64_t httpStreams = 0;
  std::int64_t bufferedRequests = 0;
  std::int64_t udpSessionsLegacy = 0;
  std::int64_t udpSessionsPublic = 0;
  bool registered = false;
  std::uint64_t registrations = 0;
  std::uint64_t reconnectAttempts = 0;
  std::optional<double> roundTripSeconds;
  // What the latest registration announced; absent before the first.
  struct announcement {
    std::string protocol;
    std::string publicHost;
    std::string publicURL;  // HTTP tunnels only
    std::int64_t publicPort = 0;
  };
  std::optional<announcement> announced;
  std::string version;
  platform::processFigures process;
};

// What the client shows now. Reads atomics and takes the UDP channels'
// locks for a count each; never waits.
metricsSnapshot takeMetricsSnapshot(client& c);

std::string renderMetrics(const metricsSnapshot& s);

// A label value with the escapes of the text format.
std::string escapeLabelValue(const std::string& v);

}  // namespace velmora
