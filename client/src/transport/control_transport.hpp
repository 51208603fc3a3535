#pragma once
// The transport of the control connection: the WebSocket connector when the
// server address is a wss URL (HTTP tunnels only), TLS otherwise.
#include "transport/dial_deadline.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace velmora {

struct client;

// Not cancellable by the caller: the dial ends by itself within its deadline.
boost::asio::awaitable<dialResult> dialControlTransport(client& c, boost::asio::any_io_executor strand);

}  // namespace velmora
