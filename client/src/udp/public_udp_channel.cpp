#include "udp/public_udp_channel.hpp"

#include <mutex>
#include <utility>

namespace velmora {

boost::asio::awaitable<void> closePublicUDP(client& c) {
  std::shared_ptr<publicUDPClient> channel;
  {
    std::lock_guard g(c.udpMu);
    channel = std::exchange(c.publicUDP, nullptr);
  }
  // Shutting the channel down and waiting for its tasks arrive with the
  // channel itself; until then none is ever set up.
  co_return;
}

}  // namespace velmora
