#pragma once
// Sessions of the legacy UDP channel: one socket toward the local UDP service
// per public peer, in `udpSessions` under `udpMu`.
#include "core/client.hpp"
#include "tunnel/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace velmora {

// Opens the session that a "udp_open" announces; runs inside the receive loop.
boost::asio::awaitable<void> handleUDPOpen(client& c, tunnel::Message msg);

// Ends the session with this ID, if there is one.
boost::asio::awaitable<void> handleUDPClose(client& c, std::string id);

// Ends every session; called once when the control connection is torn down.
boost::asio::awaitable<void> closeAllUDPSessions(client& c);

}  // namespace velmora
