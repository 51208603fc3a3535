#pragma once
// The floor's client end, in the tunnel client's place: for each public
// connection the server announces, a connection to the local service and a
// link connection to the server, copied both ways.
#include <boost/asio/ip/tcp.hpp>

namespace relayfloor {

// Runs until the control connection ends or SIGINT or SIGTERM; returns the
// process's exit status.
int runClient(const boost::asio::ip::tcp::endpoint& server, const boost::asio::ip::tcp::endpoint& local);

}  // namespace relayfloor
