#include "transport/data_transport.hpp"

#include "core/config.hpp"
#include "transport/tls_dial.hpp"
#include "transport/wss_address.hpp"
#include "transport/wss_dial.hpp"

namespace velmora {

boost::asio::awaitable<dialResult> dialDataConn(const config& cfg, boost::asio::any_io_executor strand,
                                                std::string token, std::string clientID) {
  // The same test as the control connection's: a wss address in any letter
  // case passes start-up, and dialling it as host:port could only fail.
  if (isWSSAddress(cfg.serverAddr)) return dialWSS(cfg, std::move(strand), std::move(token), std::move(clientID));
  return dialTLSContext(cfg, std::move(strand));
}

boost::asio::awaitable<dialResult> dialProxyConn(const config& cfg, boost::asio::any_io_executor strand,
                                                 std::string clientID) {
  return withoutCancellation(dialDataConn(cfg, std::move(strand), cfg.authToken, std::move(clientID)));
}

}  // namespace velmora
