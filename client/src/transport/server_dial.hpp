#pragma once
// The one dial to the tunnel server, for the control connection and every
// data connection alike: over the WebSocket connector when the server
// address is a wss URL, over TLS to host:port otherwise. One absolute
// deadline covers the TCP connect and every handshake; the connection comes
// back with no deadline left on it.
#include "core/tls_config.hpp"
#include "transport/tcp_dial.hpp"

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
// awaits it through async::withoutCancellation. `cfg` must outlive the dial.
boost::asio::awaitable<dialResult> dialServer(const config& cfg, serverCredentials who);

// The control connection of a tunnel whose protocol is `protocol`: the
// connector carries HTTP tunnels only ("WSS connector is web-only"), and the
// dial ends by itself within its deadline, whatever the caller does.
boost::asio::awaitable<dialResult> dialControl(const config& cfg, std::string protocol);

// Settings for a TLS connection to the tunnel server. The TLS context is
// shared by every connection with the same pin and roots and must not be
// changed.
struct serverTLSConfig {
  TLSConfigPtr context;    // TLS 1.2 at least; system roots; the pin check when a pin is set
  std::string serverName;  // SNI and, without a pin, the name the certificate must carry
  bool pinned = false;     // the pin replaces chain and name verification
};

// Logs "[client] Explicit server certificate pin enabled" each time it
// builds settings with a pin.
serverTLSConfig buildTLSConfig(const config& cfg);

// The TLS transport of dialServer, on its own.
boost::asio::awaitable<dialResult> dialTLS(const config& cfg);

}  // namespace velmora
