// The metrics text: names, types and labels as scrapers read them.
#include "monitor/metrics_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

// Matches a whole line only: the text must sit between two line feeds or open the output, with a
// line feed after it. So "velmora_registered 1" is not found in "velmora_registered 10", and a
// last line without a line feed does not count.
bool has(const std::string& text, const std::string& line) { return text.find("\n" + line + "\n") != std::string::npos || text.rfind(line + "\n", 0) == 0; }

TEST(MetricsText, EveryFigureWithItsType) {
  metricsSnapshot s;
  // Larger than 32 bits can hold, and expected back digit for digit, so a narrowed or exponent
  // form would fail.
  s.bytesUp = 12345678901234ull;
  s.bytesDown = 7;
  s.tcpPairs = 2;
  s.httpStreams = 1;
  s.bufferedRequests = 3;
  s.udpSessionsLegacy = 4;
  s.udpSessionsPublic = 5;
  s.registered = true;
  s.registrations = 2;
  s.reconnectAttempts = 6;
  s.roundTripSeconds = 0.0125;
  // The port is 0 here, yet a "velmora_public_port 0" line is expected: an announcement being set
  // decides that the line appears, not the port's value.
  s.announced = metricsSnapshot::announcement{"http", "velmora.dev:443", "https://app.velmora.dev", 0};
  s.version = "4.2.0";
  s.process.residentBytes = 4096;
  s.process.openDescriptors = 9;
  s.process.cpuSeconds = 1.5;
  const std::string t = renderMetrics(s);
  for (const std::string line : {
           "# TYPE velmora_bytes_up_total counter",
           "velmora_bytes_up_total 12345678901234",
           "velmora_bytes_down_total 7",
           "# TYPE velmora_tcp_pairs_open gauge",
           "velmora_tcp_pairs_open 2",
           "velmora_http_streams_open 1",
           "velmora_http_buffered_requests_in_flight 3",
           "velmora_udp_sessions_open{channel=\"legacy\"} 4",
           "velmora_udp_sessions_open{channel=\"public\"} 5",
           "velmora_registered 1",
           "# TYPE velmora_registrations_total counter",
           "velmora_registrations_total 2",
           "velmora_reconnect_attempts_total 6",
           "velmora_control_round_trip_seconds 0.0125",
           "velmora_tunnel_info{protocol=\"http\",public_host=\"velmora.dev:443\",public_url=\"https://app.velmora.dev\"} 1",
           "velmora_public_port 0",
           "velmora_build_info{version=\"4.2.0\"} 1",
           "process_resident_memory_bytes 4096",
           "process_open_fds 9",
           "# TYPE process_cpu_seconds_total counter",
           "process_cpu_seconds_total 1.5",
       }) {
    EXPECT_TRUE(has(t, line)) << line << "\n" << t;
  }
}

TEST(MetricsText, WhatIsNotKnownIsLeftOut) {
  metricsSnapshot s;
  s.version = "4.2.0";
  const std::string t = renderMetrics(s);
  EXPECT_TRUE(has(t, "velmora_registered 0"));
  for (const std::string name : {"velmora_control_round_trip_seconds", "velmora_tunnel_info", "velmora_public_port",
                                 "process_resident_memory_bytes", "process_cpu_seconds_total"}) {
    // A plain substring search instead of has(), so a leftover "# TYPE" line for an unknown figure
    // fails too.
    EXPECT_EQ(t.find(name), std::string::npos) << name;
  }
}

TEST(MetricsText, LabelValuesAreEscaped) {
  // Past the C++ escaping, seven characters become ten: the backslash, the quote and the line feed
  // each turn into two.
  EXPECT_EQ(escapeLabelValue("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
  metricsSnapshot s;
  // The empty third member is the URL; the expected line has no public_url label at all instead of
  // an empty one.
  s.announced = metricsSnapshot::announcement{"tcp", "we\"ird\nhost:1", "", 1};
  EXPECT_TRUE(has(renderMetrics(s), "velmora_tunnel_info{protocol=\"tcp\",public_host=\"we\\\"ird\\nhost:1\"} 1"));
}

}  // namespace
}  // namespace velmora
