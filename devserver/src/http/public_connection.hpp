#pragma once
// One connection to the public HTTP front: its first request's Host picks
// the tunnel, whose mode then serves the connection (raw stream or buffered
// requests).
#include "core/server_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace devserver {

// Runs on the socket's executor.
boost::asio::awaitable<void> servePublicHTTP(StatePtr st, boost::asio::ip::tcp::socket sock);

}  // namespace devserver
