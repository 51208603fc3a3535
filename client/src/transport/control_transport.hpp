#pragma once
// The transport of the control connection: the WebSocket connector when the
// server address is a wss URL (HTTP tunnels only), TLS otherwise.
#include "transport/dial_deadline.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>

namespace velmora {

struct config;

// Not cancellable by the caller: the dial ends by itself within its deadline.
// `protocol` is the tunnel's as it stands (the WebSocket connector carries
// HTTP tunnels only); `cfg` must outlive the dial.
boost::asio::awaitable<dialResult> dialControlTransport(const config& cfg, std::string protocol,
                                                        boost::asio::any_io_executor strand);

}  // namespace velmora
