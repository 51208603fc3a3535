/*
 * Produces the metrics page in two steps. takeMetricsSnapshot() copies the client's counters,
 * health and latest registration into a plain struct, and renderMetrics() turns that struct into
 * text without touching the client. The values are read one after another under no common lock, so
 * a snapshot can mix slightly different moments. A figure that is absent drops its whole family
 * from the page instead of showing as zero.
 */
#include "monitor/metrics_text.hpp"

#include "core/client.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <type_traits>

namespace velmora {
namespace {

// The special values are spelled out because to_chars would write "nan" and "inf", not the
// format's spellings. For the rest it gives the shortest text that reads back as the same double,
// whatever the locale. It adds no terminating null, hence the end pointer.
std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Appends lines in call order and checks nothing: the caller must call family() first and keep
// that family's samples together, under the same name.
class writer {
 public:
  // The help text is written unescaped, so it must not contain a backslash or a line break.
  void family(const char* name, const char* type, const char* help) {
    out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  // Labels must arrive already escaped and joined by commas. A value of 2 with the legacy channel
  // label gives velmora_udp_sessions_open{channel="legacy"} 2.
  template <class T>
  void sample(const char* name, T value, const std::string& labels = {}) {
    out_.append(name);
    if (!labels.empty()) out_.append("{").append(labels).append("}");
    if constexpr (std::is_floating_point_v<T>) {
      out_.append(" ").append(number(value)).append("\n");
    } else {
      out_.append(" ").append(std::to_string(value)).append("\n");
    }
  }
  // Moves the text out, so the writer is finished after this call.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string label(const char* name, const std::string& value) {
  return std::string(name) + "=\"" + escapeLabelValue(value) + "\"";
}

}  // namespace

// One pass over the input, so the backslashes it adds are not escaped again: a"b becomes a\"b.
// Other bytes, UTF-8 included, pass unchanged.
std::string escapeLabelValue(const std::string& v) {
  std::string out;
  out.reserve(v.size());
  for (const char ch : v) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '"') {
      out += "\\\"";
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
  return out;
}

metricsSnapshot takeMetricsSnapshot(client& c) {
  metricsSnapshot s;
  s.bytesUp = c.stats.totalBytesUp();
  s.bytesDown = c.stats.totalBytesDown();
  // Read before the active count, which it is subtracted from below: 7 active with 3 streams gives
  // 4 pairs. If the active count has fallen to 2 by then, the -1 becomes 0.
  s.httpStreams = c.stats.activeHTTPStreams.load();
  // The active count holds TCP pairs and HTTP streams together; the two
  // reads may straddle a change, never below zero.
  s.tcpPairs = std::max<std::int64_t>(0, c.stats.activeSessions.load() - s.httpStreams);
  s.bufferedRequests = c.stats.bufferedRequests.load();
  s.udpSessionsLegacy = c.stats.legacyUDPSessions.load();
  s.udpSessionsPublic = c.stats.publicUDPSessions.load();
  // One read supplies all three health fields below.
  const auto health = c.health.read();
  s.registered = health.state == controlState::registered;
  s.registrations = health.registrations;
  s.reconnectAttempts = health.reconnectAttempts;
  // A negative value means there is no round trip to show and leaves the field unset. The division
  // turns nanoseconds into seconds: 25,000,000 becomes 0.025.
  if (const std::int64_t rtt = c.stats.lastRoundTrip.load(); rtt >= 0) s.roundTripSeconds = static_cast<double>(rtt) / 1e9;
  // Loaded once and held, so the fields come from one registration even if a newer one is stored
  // meanwhile.
  if (auto reg = c.reg.load()) {
    metricsSnapshot::announcement t;
    t.protocol = reg->protocol;
    t.publicHost = reg->publicHost;
    t.publicPort = reg->remotePort;
    // Without a base domain the URL stays empty, and its label is left out later. An empty
    // subdomain gives the base domain alone, with no leading dot.
    if (reg->protocol == "http" && !reg->baseDomain.empty()) {
      t.publicURL = "https://" + (reg->subdomain.empty() ? reg->baseDomain : reg->subdomain + "." + reg->baseDomain);
    }
    s.announced = std::move(t);
  }
  s.version = kEngineVersion;
  s.process = platform::readProcessFigures();
  return s;
}

std::string renderMetrics(const metricsSnapshot& s) {
  writer w;
  w.family("velmora_bytes_up_total", "counter", "Bytes carried from the local service toward the tunnel server.");
  w.sample("velmora_bytes_up_total", s.bytesUp);
  w.family("velmora_bytes_down_total", "counter", "Bytes carried from the tunnel server toward the local service.");
  w.sample("velmora_bytes_down_total", s.bytesDown);
  w.family("velmora_tcp_pairs_open", "gauge", "Forwarded TCP connections open now.");
  w.sample("velmora_tcp_pairs_open", s.tcpPairs);
  w.family("velmora_http_streams_open", "gauge", "HTTP streams relaying now.");
  w.sample("velmora_http_streams_open", s.httpStreams);
  w.family("velmora_http_buffered_requests_in_flight", "gauge", "Buffered HTTP requests being served now.");
  w.sample("velmora_http_buffered_requests_in_flight", s.bufferedRequests);
  w.family("velmora_udp_sessions_open", "gauge", "UDP sessions open now, by channel.");
  w.sample("velmora_udp_sessions_open", s.udpSessionsLegacy, label("channel", "legacy"));
  w.sample("velmora_udp_sessions_open", s.udpSessionsPublic, label("channel", "public"));
  w.family("velmora_registered", "gauge", "1 while a control connection is registered, else 0.");
  w.sample("velmora_registered", s.registered ? 1 : 0);
  w.family("velmora_registrations_total", "counter", "Successful registrations since start.");
  w.sample("velmora_registrations_total", s.registrations);
  w.family("velmora_reconnect_attempts_total", "counter", "Control connection attempts after the first.");
  w.sample("velmora_reconnect_attempts_total", s.reconnectAttempts);
  // Left out until there is a measurement; a 0 would read as an instant round trip.
  if (s.roundTripSeconds) {
    w.family("velmora_control_round_trip_seconds", "gauge", "The latest heartbeat round trip to the tunnel server.");
    w.sample("velmora_control_round_trip_seconds", *s.roundTripSeconds);
  }
  if (s.announced) {
    std::string labels = label("protocol", s.announced->protocol) + "," + label("public_host", s.announced->publicHost);
    if (!s.announced->publicURL.empty()) labels += "," + label("public_url", s.announced->publicURL);
    w.family("velmora_tunnel_info", "gauge", "What the latest registration announced.");
    // The value is a constant 1 and the facts are in the labels, so a changed announcement appears
    // as a new series.
    w.sample("velmora_tunnel_info", 1, labels);
    w.family("velmora_public_port", "gauge", "Public port the server assigned; 0 when none.");
    w.sample("velmora_public_port", s.announced->publicPort);
  }
  w.family("velmora_build_info", "gauge", "The client's version.");
  w.sample("velmora_build_info", 1, label("version", s.version));
  // The process figures are optional one by one, so one that could not be read does not hide the
  // others.
  if (s.process.residentBytes) {
    w.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    w.sample("process_resident_memory_bytes", *s.process.residentBytes);
  }
  if (s.process.openDescriptors) {
    w.family("process_open_fds", "gauge", "Number of open file descriptors.");
    w.sample("process_open_fds", *s.process.openDescriptors);
  }
  if (s.process.maxDescriptors) {
    w.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    w.sample("process_max_fds", *s.process.maxDescriptors);
  }
  if (s.process.cpuSeconds) {
    w.family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    w.sample("process_cpu_seconds_total", *s.process.cpuSeconds);
  }
  return w.take();
}

}  // namespace velmora
