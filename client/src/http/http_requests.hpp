#pragma once
// Buffered HTTP requests: a whole request carried inside one control message
// and answered with one whole response.
#include "control/control_handler.hpp"
#include "core/client.hpp"
#include "core/registration.hpp"

#include <boost/asio/awaitable.hpp>

namespace velmora {

// "http_request": each request runs in a task of the client's own, on a
// connection loop, and outlives the session it came in on.
controlHandlerRows httpRequestHandlers();

// Serves one request against the origin of the registration it arrived
// under; the reply it sends on the control connection is its only result.
boost::asio::awaitable<void> handleHTTPRequest(client& c, registrationPtr reg, tunnel::Message msg);

}  // namespace velmora
