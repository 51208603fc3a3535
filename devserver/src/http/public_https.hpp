#pragma once
// One connection to the public HTTPS front: TLS ends here, with a leaf for
// the host name the client asked for, and the plain bytes go on to the HTTP
// front over loopback, which routes them like any other. A tunnel thus
// answers at the https:// address its client shows, and nothing a client of
// the server sees changes.
#include "core/server_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace devserver {

// Runs on the socket's executor.
boost::asio::awaitable<void> servePublicHTTPS(StatePtr st, boost::asio::ip::tcp::socket sock);

}  // namespace devserver
