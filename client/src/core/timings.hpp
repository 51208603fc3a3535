#pragma once
// Every time limit and period of the client in one place. The program runs
// with the defaults; tests shorten them here instead of waiting.
#include "tunnel/websocket_limits.hpp"

#include <chrono>
#include <functional>

namespace velmora {

struct timings {
  // Control session.
  std::chrono::nanoseconds heartbeat = std::chrono::seconds(20);
  std::chrono::nanoseconds controlWrite = std::chrono::seconds(10);  // one control message
  std::chrono::nanoseconds trafficTick = std::chrono::seconds(1);

  // Dashboard.
  std::chrono::nanoseconds displayTick = std::chrono::seconds(1);
  // How long a lone ESC waits for the rest of a key sequence before it
  // counts as the ESC key itself.
  std::chrono::nanoseconds escapeWait = std::chrono::milliseconds(50);

  // Dials. One absolute deadline covers TCP connect, TLS handshake and, for
  // the WSS transport, the WebSocket opening handshake.
  std::chrono::nanoseconds dial = std::chrono::seconds(10);
  std::chrono::nanoseconds localDial = std::chrono::seconds(10);
  tunnel::WebSocketTimings webSocket;

  // Buffered HTTP requests: the whole exchange with the origin (connect,
  // send, response header and body), and the wait for the response header
  // once the request is written.
  std::chrono::nanoseconds httpRequest = std::chrono::seconds(30);
  std::chrono::nanoseconds httpResponseHeader = std::chrono::seconds(30);
  // Writing the first line of an HTTP stream's data connection.
  std::chrono::nanoseconds streamHello = std::chrono::seconds(10);

  // Supervisor: the pause after the n-th consecutive failure (n is 1 after
  // a session that had registered). Empty: the jittered back-off.
  std::function<std::chrono::nanoseconds(int)> reconnectPause;
};

}  // namespace velmora
