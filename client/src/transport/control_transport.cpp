#include "transport/control_transport.hpp"

#include "core/config.hpp"
#include "transport/tls_dial.hpp"
#include "transport/wss_address.hpp"
#include "transport/wss_dial.hpp"

namespace velmora {

boost::asio::awaitable<dialResult> dialControlTransport(const config& cfg, std::string protocol,
                                                        boost::asio::any_io_executor strand) {
  // Start-up accepts the scheme in any letter case, so the dial must too, or
  // a "WSS://" address would pass start-up and then be dialled as TLS.
  if (isWSSAddress(cfg.serverAddr)) {
    if (protocol != "http") co_return async::Error("WSS connector is web-only");
    co_return co_await withoutCancellation(dialWSS(cfg, std::move(strand), cfg.authToken, ""));
  }
  co_return co_await dialTLS(cfg, std::move(strand));
}

}  // namespace velmora
