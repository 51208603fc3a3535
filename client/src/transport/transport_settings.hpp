#pragma once
// Time limits and extra trust anchors of the server and origin dials. The
// program runs with the defaults; tests shorten the times and trust their own
// CA, since a test cannot add to the system's roots.
//
// Thread safety: set before any dial starts (tests do so in their set-up);
// read from any thread afterwards.
#include "tunnel/websocket_limits.hpp"

#include <chrono>
#include <string>

namespace velmora {

struct transportSettings {
  // One absolute deadline over TCP connect, TLS handshake and, for the WSS
  // transport, the WebSocket opening handshake.
  std::chrono::nanoseconds dialTimeout = std::chrono::seconds(10);
  std::chrono::seconds keepAlivePeriod = std::chrono::seconds(15);
  tunnel::WebSocketTimings webSocket;
  // PEM certificates trusted for the tunnel server besides the system's roots.
  std::string extraServerRootsPEM;
};

transportSettings& internalTransportSettings();

}  // namespace velmora
