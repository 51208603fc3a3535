#pragma once
// A public connection of a streamed tunnel: announced to the client with
// "http_stream", it waits (reading ahead, watching for its peer to leave)
// until the client's stream data connection claims it, and is then relayed
// raw by the data connection's task. Keep-alive, WebSocket upgrades and
// event streams pass through untouched.
#include "core/server_state.hpp"
#include "http/host_routes.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

namespace devserver {

// Runs on the socket's executor. `bytes` is what the peer sent so far.
boost::asio::awaitable<void> serveStreamed(StatePtr st, RoutePtr route,
                                           std::shared_ptr<boost::asio::ip::tcp::socket> sock, std::string bytes);

}  // namespace devserver
