#pragma once
// A client's data connection for one announced public connection: it is
// matched against the waiting connection by proxy key, client id and id,
// and the two are spliced.
#include "control/message_io.hpp"
#include "core/server_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace devserver {

// Runs on the data connection's executor. `hello` is its first message.
boost::asio::awaitable<void> serveProxyData(StatePtr st, std::shared_ptr<MessageReader> reader, tunnel::Message hello);

}  // namespace devserver
