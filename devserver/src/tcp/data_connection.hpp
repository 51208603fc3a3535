#pragma once
// A client's data connection for one announced public connection: it is
// matched against the waiting connection by proxy key, client id and id,
// and the two are spliced.
#include "tunnel/control_reader.hpp"
#include "core/server_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace devserver {

// Runs on the data connection's executor. `hello` is its first message. The
// claim is made when this is called, the relay when it is awaited.
boost::asio::awaitable<void> serveProxyData(StatePtr st, std::shared_ptr<tunnel::ControlReader> reader, tunnel::Message hello);

// Joins a claimed public socket to the data connection whose hello `reader`
// has just read, and relays until either side ends. `fromPublic` is what the
// public peer sent before the claim and the server already read; it goes to
// the client first. Runs on the data connection's executor; the socket may
// still live on another.
boost::asio::awaitable<void> relayAfterHello(StatePtr st, std::shared_ptr<tunnel::ControlReader> reader,
                                             boost::asio::ip::tcp::socket waiting, std::string fromPublic = {});

}  // namespace devserver
