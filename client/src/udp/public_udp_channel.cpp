#include "udp/public_udp_channel.hpp"

#include <utility>

namespace velmora {

boost::asio::awaitable<void> publicUDPChannel::shutdown() {
  std::shared_ptr<publicUDPClient> channel;
  {
    std::lock_guard g(mu);
    channel = std::exchange(publicUDP, nullptr);
  }
  // Shutting the channel down and waiting for its tasks arrive with the
  // channel itself; until then none is ever set up.
  co_return;
}

// No channel is ever set up yet, so there is nothing to count.
std::size_t publicUDPChannel::sessionCount() { return 0; }

}  // namespace velmora
