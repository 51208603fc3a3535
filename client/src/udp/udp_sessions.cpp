#include "udp/udp_sessions.hpp"

#include <map>
#include <mutex>

namespace velmora {

namespace asio = boost::asio;

// Sessions are refused by silence until the UDP session path is built.
asio::awaitable<void> handleUDPOpen(client&, tunnel::Message) { co_return; }

asio::awaitable<void> handleUDPClose(client&, std::string) { co_return; }

asio::awaitable<void> closeAllUDPSessions(client& c) {
  std::map<std::string, std::shared_ptr<udpClientSession>> sessions;
  {
    std::lock_guard g(c.udpMu);
    sessions.swap(c.udpSessions);
  }
  co_return;
}

}  // namespace velmora
