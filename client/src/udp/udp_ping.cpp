#include "udp/udp_ping.hpp"

#include <boost/asio/post.hpp>

#include <mutex>
#include <utility>

namespace velmora {

void stopUDPPing(client& c) {
  std::shared_ptr<boost::asio::steady_timer> ticker;
  std::shared_ptr<async::Signal> stop;
  {
    std::lock_guard g(c.udpCtrlMu);
    ticker = std::exchange(c.udpPingTicker, nullptr);
    stop = std::exchange(c.udpPingStop, nullptr);
  }
  if (stop) stop->close();
  // A timer may only be touched on its own executor.
  if (ticker) boost::asio::post(ticker->get_executor(), [ticker] { ticker->cancel(); });
}

}  // namespace velmora
