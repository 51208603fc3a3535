#pragma once
// The floor's server end, in the devserver's place: public connections in,
// each spliced onto a link connection the floor client opens for it.
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>

namespace relayfloor {

// Runs until SIGINT or SIGTERM; returns the process's exit status.
int runServer(const boost::asio::ip::tcp::endpoint& listen, std::uint16_t publicPort);

}  // namespace relayfloor
