#pragma once
// The server's side of one control connection: checks the registration,
// answers it with the tunnel's identity and what the protocol's service adds
// (a "tcp" tunnel's public port), then serves the connection until it ends,
// handing the service the messages of its protocol.
#include "tunnel/control_reader.hpp"
#include "core/server_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace devserver {

// Runs on the connection's executor. `reg` is the first message, already
// read with `reader`.
boost::asio::awaitable<void> serveControl(StatePtr st, std::shared_ptr<tunnel::ControlReader> reader, tunnel::Message reg);

// The reply's capability list: what the client announced and the server
// serves, in the client's order.
std::vector<std::string> confirmCapabilities(const std::vector<std::string>& announced,
                                             const std::vector<std::string>& served);

}  // namespace devserver
