#pragma once
// The UDP channel of a "udp" tunnel: one connected socket toward the server,
// set up after every successful registration.
#include "async/error.hpp"
#include "core/client.hpp"

#include <boost/asio/awaitable.hpp>

namespace velmora {

// Opens the channel (the public one when `publicUDPEnabled`) and starts its
// handshake; returns once the handshake is under way, or why it could not be.
boost::asio::awaitable<async::Error> setupUDPChannel(client& c);

}  // namespace velmora
