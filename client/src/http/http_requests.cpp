#include "http/http_requests.hpp"

#include "control/control_session.hpp"

#include <array>

namespace velmora {

namespace {

boost::asio::awaitable<void> onHTTPRequest(client& c, std::shared_ptr<controlSession> s, tunnel::Message msg) {
  c.tasks.spawn(connectionExecutor(c),
                [&c, reg = s->reg, msg = std::move(msg)]() mutable { return handleHTTPRequest(c, reg, std::move(msg)); });
  co_return;
}

constexpr std::array<controlHandlerRow, 1> kRows{{{"http_request", onHTTPRequest}}};

}  // namespace

controlHandlerRows httpRequestHandlers() { return kRows; }

// Requests are left unanswered until the buffered request path is built; the
// server then times them out on its side.
boost::asio::awaitable<void> handleHTTPRequest(client&, registrationPtr, tunnel::Message) { co_return; }

}  // namespace velmora
