#pragma once
// Every time limit and period of the client in one place. The program runs
// with the defaults; tests shorten them here instead of waiting.
#include "tunnel/websocket_limits.hpp"

#include <chrono>
#include <functional>

namespace velmora {

// UDP tunnels, both channels.
struct udpTimings {
  // Legacy channel: the handshake burst, its retries and their limit.
  std::chrono::nanoseconds burstPause = std::chrono::milliseconds(50);
  std::chrono::nanoseconds handshakeRetry = std::chrono::milliseconds(500);
  std::chrono::nanoseconds handshakeLimit = std::chrono::seconds(10);
  // After a round of retries that went unanswered, the pause before the
  // next round: doubled each round up to the cap.
  std::chrono::nanoseconds handshakeBackoff = std::chrono::seconds(1);
  std::chrono::nanoseconds handshakeBackoffCap = std::chrono::seconds(30);
  // How long a session waits for the local service to answer, three times.
  std::chrono::nanoseconds backendWait = std::chrono::seconds(5);
  // Keep-alive ping of the legacy channel and the silence that is reported.
  std::chrono::nanoseconds ping = std::chrono::seconds(3);
  std::chrono::nanoseconds pingSilence = std::chrono::seconds(6);

  // Public channel.
  std::chrono::nanoseconds publicHandshakeWait = std::chrono::milliseconds(500);
  std::chrono::nanoseconds publicHandshakeLimit = std::chrono::seconds(10);
  std::chrono::nanoseconds frameWrite = std::chrono::seconds(1);  // one frame, and one datagram to the local service
  std::chrono::nanoseconds sessionIdle = std::chrono::seconds(15);
  std::chrono::nanoseconds keepalive = std::chrono::seconds(20);
  std::chrono::nanoseconds liveness = std::chrono::seconds(60);
};

struct timings {
  // Control session.
  std::chrono::nanoseconds heartbeat = std::chrono::seconds(20);
  std::chrono::nanoseconds controlWrite = std::chrono::seconds(10);  // one control message
  // From sending "register" to the whole reply.
  std::chrono::nanoseconds registration = std::chrono::seconds(30);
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
  // A connection to the tunnel server whose path stays silent this long
  // ends (platform/tcp_options.hpp).
  std::chrono::seconds deadPath = std::chrono::seconds(35);
  tunnel::WebSocketTimings webSocket;

  // Buffered HTTP requests: the whole exchange with the origin (connect,
  // send, response header and body), and the wait for the response header
  // once the request is written.
  std::chrono::nanoseconds httpRequest = std::chrono::seconds(30);
  std::chrono::nanoseconds httpResponseHeader = std::chrono::seconds(30);
  // Writing the first line of an HTTP stream's data connection.
  std::chrono::nanoseconds streamHello = std::chrono::seconds(10);

  udpTimings udp;

  // Supervisor: the pause after the n-th consecutive failure (n is 1 after
  // a session that had registered). Empty: the jittered back-off.
  std::function<std::chrono::nanoseconds(int)> reconnectPause;
  // A session that drops sooner than this after registering backs the
  // next pause off as a failed attempt would.
  std::chrono::nanoseconds briefSession = std::chrono::seconds(10);
};

}  // namespace velmora
