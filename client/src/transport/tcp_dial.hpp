#pragma once
// TCP connections to "host:port" addresses under one absolute deadline and
// the awaiting coroutine's cancellation. Errors name the address that
// failed: "dial tcp 127.0.0.1:9: connect: connection refused",
// "dial tcp 10.0.0.1:443: i/o timeout".
#include "async/error.hpp"
#include "async/stream_conn.hpp"
#include "transport/dial_plan.hpp"
#include "transport/host_lookup.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace velmora {

struct hostPort {
  std::string host;  // IPv6 without brackets
  std::string port;
};

// Splits "host:port" or "[v6]:port"; the error text says what is wrong.
async::Result<hostPort> splitHostPort(std::string_view addr);

// The inverse: brackets around a host that contains a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

struct tcpDialOptions {
  hostLookup lookup = systemLookup;
  tcpDialPacing pacing;
  // Zero for a local service or origin; for the tunnel server, how long a
  // silent path may last before the connection ends (setServerTCPOpts).
  std::chrono::seconds deadPath{0};
};

// Looks the host up and races connection attempts to its addresses (see
// connectFirst), all within `deadline`. The socket comes tuned, once and
// for good (no-delay, keep-alive, and the dead path limit of a server
// connection), and lives on the awaiting coroutine's executor.
boost::asio::awaitable<async::Result<boost::asio::ip::tcp::socket>> dialTCP(std::string addr,
                                                                           async::Clock::time_point deadline,
                                                                           tcpDialOptions options = {});

}  // namespace velmora
