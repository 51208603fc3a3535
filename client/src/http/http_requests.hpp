#pragma once
// Buffered HTTP requests: a whole request carried inside one control message
// and answered with one whole response.
#include "core/client.hpp"
#include "tunnel/message.hpp"

#include <boost/asio/awaitable.hpp>

namespace velmora {

// Serves one "http_request" in a task of its own; the reply it sends on the
// control connection is its only result. Takes its own copy of the message
// because the receive loop reuses nothing of it but may end first.
boost::asio::awaitable<void> handleHTTPRequest(client& c, tunnel::Message msg);

}  // namespace velmora
