#pragma once
// A client's data connection for one HTTP stream: matched against the
// waiting public connection by stream key, client id and stream id, then
// relayed raw.
#include "tunnel/control_reader.hpp"
#include "core/server_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace devserver {

// Runs on the data connection's executor. `hello` is its first message.
boost::asio::awaitable<void> serveStreamData(StatePtr st, std::shared_ptr<tunnel::ControlReader> reader,
                                             tunnel::Message hello);

}  // namespace devserver
