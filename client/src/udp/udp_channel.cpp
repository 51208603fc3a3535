#include "udp/udp_channel.hpp"

#include <boost/asio/post.hpp>

#include <array>
#include <utility>

namespace velmora {

namespace asio = boost::asio;

namespace {

constexpr std::array<controlHandlerRow, 2> kRows{{
    {"udp_open", handleUDPOpen},
    {"udp_close", handleUDPClose},
}};

}  // namespace

controlHandlerRows udpChannel::handlers() { return kRows; }

// Until the channel is built a "udp" tunnel registers without one, which is
// what a server that never answers the handshake would leave behind as well.
asio::awaitable<async::Error> udpChannel::setup(client&, registrationPtr) { co_return async::Error{}; }

// Sessions are refused by silence until the UDP session path is built.
asio::awaitable<void> handleUDPOpen(client&, std::shared_ptr<controlSession>, tunnel::Message) { co_return; }

asio::awaitable<void> handleUDPClose(client&, std::shared_ptr<controlSession>, tunnel::Message) { co_return; }

asio::awaitable<void> udpChannel::shutdown() {
  std::map<std::string, std::shared_ptr<udpClientSession>> sessions;
  {
    std::lock_guard g(udpMu);
    sessions.swap(udpSessions);
  }
  stopPing();
  closeSocket(true);
  co_return;
}

void udpChannel::abandon() {
  closeSocket(false);
  stopPing();
}

std::size_t udpChannel::sessionCount() {
  std::lock_guard g(udpMu);
  return udpSessions.size();
}

void udpChannel::closeSocket(bool clearReady) {
  std::shared_ptr<asio::ip::udp::socket> sock;
  {
    std::lock_guard g(udpMu);
    sock = std::exchange(udpConn, nullptr);
    if (clearReady) udpReady = false;
  }
  // A socket is closed on its own executor, where its reader waits.
  if (sock) {
    asio::post(sock->get_executor(), [sock] {
      boost::system::error_code ignored;
      sock->close(ignored);
    });
  }
}

void udpChannel::stopPing() {
  std::shared_ptr<asio::steady_timer> ticker;
  std::shared_ptr<async::Signal> stop;
  {
    std::lock_guard g(udpCtrlMu);
    ticker = std::exchange(udpPingTicker, nullptr);
    stop = std::exchange(udpPingStop, nullptr);
  }
  if (stop) stop->close();
  // A timer may only be touched on its own executor.
  if (ticker) asio::post(ticker->get_executor(), [ticker] { ticker->cancel(); });
}

}  // namespace velmora
