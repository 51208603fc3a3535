#include "transport/control_transport.hpp"

#include "core/client.hpp"
#include "transport/tls_dial.hpp"
#include "transport/wss_address.hpp"
#include "transport/wss_dial.hpp"

namespace velmora {

boost::asio::awaitable<dialResult> dialControlTransport(client& c, boost::asio::any_io_executor strand) {
  // Start-up accepts the scheme in any letter case, so the dial must too, or
  // a "WSS://" address would pass start-up and then be dialled as TLS.
  if (isWSSAddress(c.serverAddr)) {
    if (c.protocol != "http") co_return async::Error("WSS connector is web-only");
    co_return co_await withoutCancellation(dialWSS(c, std::move(strand), c.authToken, ""));
  }
  co_return co_await dialTLS(c, std::move(strand));
}

}  // namespace velmora
