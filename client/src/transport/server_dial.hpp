#pragma once
// The one dial to the tunnel server, for the control connection and every
// data connection alike: over the WebSocket connector when the server
// address is a wss URL, over TLS to host:port otherwise.
#include "transport/dial_deadline.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace velmora {

struct config;

// Who a connection speaks for. Over the connector, `token` is the bearer
// credential of the opening handshake and `clientID` its client id header;
// over TLS both go unused, since the connection's first message names it.
struct serverCredentials {
  std::string token;
  std::string clientID;
};

// Runs in the caller's coroutine: the connection lives on the caller's
// executor, one deadline (the dial limit) covers every step, and cancelling
// the caller abandons the dial. A caller whose dial must run to its own end
// awaits it through withoutCancellation. `cfg` must outlive the dial.
boost::asio::awaitable<dialResult> dialServer(const config& cfg, serverCredentials who);

// The control connection of a tunnel whose protocol is `protocol`: the
// connector carries HTTP tunnels only ("WSS connector is web-only"), and the
// dial ends by itself within its deadline, whatever the caller does.
boost::asio::awaitable<dialResult> dialControl(const config& cfg, std::string protocol);

}  // namespace velmora
