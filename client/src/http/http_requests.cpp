#include "http/http_requests.hpp"

namespace velmora {

// Requests are left unanswered until the buffered request path is built; the
// server then times them out on its side.
boost::asio::awaitable<void> handleHTTPRequest(client&, tunnel::Message) { co_return; }

}  // namespace velmora
