#pragma once
// A public connection of a buffered tunnel: each request is read whole, sent
// to the client as one "http_request", and answered from its one
// "http_response". Keep-alive works request by request; an upgrade or an
// event stream cannot, which is what the streamed mode is for.
#include "core/server_state.hpp"
#include "http/host_routes.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

namespace devserver {

// Runs on the socket's executor. `bytes` is what the peer sent so far.
boost::asio::awaitable<void> serveBuffered(StatePtr st, RoutePtr route,
                                           std::shared_ptr<boost::asio::ip::tcp::socket> sock, std::string bytes);

}  // namespace devserver
