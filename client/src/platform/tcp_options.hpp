#pragma once
// TCP tuning of server and local connections: no send coalescing, so small
// interactive writes go out at once, and keep-alive probes, so a peer that
// vanished without a word is noticed on an idle connection.
#include "async/stream_conn.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>

namespace velmora {

// Probes on an idle connection: the first after this much silence, then one
// every period.
inline constexpr std::chrono::seconds kKeepAlivePeriod{15};

// How long a connection to the tunnel server may go unheard before it ends,
// with or without data in flight: with the heartbeat's 20 s between pings
// the control connection ends within a minute of its path going silent.
inline constexpr std::chrono::seconds kDeadPathLimit{40};
inline constexpr int kKeepAliveProbes = 3;

// No-delay on, keep-alive on with probes every `period`. Errors are ignored:
// a connection that cannot be tuned still works.
void tuneTCPSocket(boost::asio::ip::tcp::socket& s, std::chrono::seconds period);

// For connections to the tunnel server, control and data alike: the same,
// and a silent path ends the connection after `limit` (a peer that is alive
// but stops reading is not cut; see platform/tcp_keepalive.hpp).
void setServerTCPOpts(boost::asio::ip::tcp::socket& s, std::chrono::seconds limit = kDeadPathLimit);

}  // namespace velmora
