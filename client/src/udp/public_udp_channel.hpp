#pragma once
// The public UDP channel: authenticated, encrypted frames to the server.
#include "core/client.hpp"

#include <boost/asio/awaitable.hpp>

namespace velmora {

// Detaches the current channel from the client, shuts it down and waits for
// its tasks. Safe when there is no channel.
boost::asio::awaitable<void> closePublicUDP(client& c);

}  // namespace velmora
