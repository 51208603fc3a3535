#include "transport/server_dial.hpp"

#include "core/config.hpp"
#include "transport/tls_dial.hpp"
#include "transport/wss_address.hpp"
#include "transport/wss_dial.hpp"

namespace velmora {

boost::asio::awaitable<dialResult> dialServer(const config& cfg, serverCredentials who) {
  // Start-up accepts the scheme in any letter case, so the dial must too, or
  // a "WSS://" address would pass start-up and then be dialled as TLS.
  if (isWSSAddress(cfg.serverAddr)) return dialWSS(cfg, std::move(who.token), std::move(who.clientID));
  return dialTLS(cfg);
}

boost::asio::awaitable<dialResult> dialControl(const config& cfg, std::string protocol) {
  if (isWSSAddress(cfg.serverAddr) && protocol != "http") co_return async::Error("WSS connector is web-only");
  // Made before the await: GCC 12 destroys a braced temporary of an await
  // expression twice.
  auto dial = dialServer(cfg, serverCredentials{cfg.authToken, ""});
  co_return co_await withoutCancellation(std::move(dial));
}

}  // namespace velmora
