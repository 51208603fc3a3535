#pragma once
// Data connections to the tunnel server, one per forwarded TCP connection and
// one per HTTP stream. They travel like the control connection: over the
// WebSocket connector when the server address is a wss URL, over TLS to
// host:port otherwise.
#include "transport/dial_deadline.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>

namespace velmora {

struct config;

// Over the connector, `token` is the bearer credential of the opening
// handshake and `clientID` its client id header; over TLS both are unused,
// the connection's first line names it. Cancelling the awaiting coroutine
// abandons the dial. `cfg` must outlive the dial.
boost::asio::awaitable<dialResult> dialDataConn(const config& cfg, boost::asio::any_io_executor strand,
                                                std::string token, std::string clientID);

// The data connection of a proxied TCP connection, with the auth token as
// credential; it runs to its own end or deadline, whatever the caller does.
boost::asio::awaitable<dialResult> dialProxyConn(const config& cfg, boost::asio::any_io_executor strand,
                                                 std::string clientID = {});

}  // namespace velmora
