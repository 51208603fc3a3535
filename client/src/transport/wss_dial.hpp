#pragma once
// The WebSocket connector transport: a WebSocket over TLS to
// wss://host[:port]/_connector/wss, wrapped as a byte stream.
#include "transport/tcp_dial.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>

namespace velmora {

struct config;

// Opens the WebSocket at `serverAddr` with the TLS settings of the server
// dial (pin included), "Authorization: Bearer <token>" and, when `clientID`
// is not empty, "X-Tunnel-Client-Id". One deadline covers connect, TLS and
// the opening handshake; cancelling the awaiting coroutine abandons it. A
// bad address fails with parseWSSAddress's error; everything after that with
// "WSS connector dial failed: ...". A token or client id with CR, LF or NUL
// is refused before anything is sent ("WSS connector dial failed: token
// contains CR, LF or NUL", "... client id contains ..."): it would split
// the header it goes into.
// Runs on the caller's executor, which the connection then lives on.
boost::asio::awaitable<dialResult> dialWSS(const config& cfg, std::string token, std::string clientID);

}  // namespace velmora
