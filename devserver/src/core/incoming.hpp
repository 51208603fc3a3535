#pragma once
// Every connection to the server's port, control or data alike: TLS
// handshake, then the first message decides what the connection is.
#include "core/server_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace devserver {

// Runs on the socket's executor, which is the connection's own strand.
boost::asio::awaitable<void> serveIncoming(StatePtr st, boost::asio::ip::tcp::socket sock);

}  // namespace devserver
