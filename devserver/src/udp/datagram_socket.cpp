#include "udp/datagram_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace devserver {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Datagrams taken per wake-up before the loop lets its other tasks run.
constexpr int kBatch = 64;
constexpr std::size_t kMaxDatagram = 65535;

}  // namespace

async::Result<UDPSocketPtr> bindDatagramSocket(const asio::any_io_executor& ex, const udp::endpoint& at) {
  auto sock = std::make_shared<udp::socket>(ex);
  boost::system::error_code ec;
  sock->open(at.protocol(), ec);
  if (!ec) sock->bind(at, ec);
  if (!ec) sock->non_blocking(true, ec);
  if (ec) {
    return async::Error("listen on udp " + at.address().to_string() + ":" + std::to_string(at.port()) + ": " +
                            ec.message(),
                        ec);
  }
  boost::system::error_code ignored;  // the system may cap the sizes; smaller still works
  sock->set_option(asio::socket_base::receive_buffer_size(kUDPSocketBuffer), ignored);
  sock->set_option(asio::socket_base::send_buffer_size(kUDPSocketBuffer), ignored);
  return sock;
}

asio::awaitable<void> receiveDatagrams(UDPSocketPtr sock, DatagramHandler onDatagram) {
  std::vector<std::uint8_t> buf(kMaxDatagram);
  udp::endpoint from;
  for (;;) {
    auto [ec] = co_await sock->async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec || !sock->is_open()) co_return;
    for (int i = 0; i < kBatch; ++i) {
      boost::system::error_code rec;
      const std::size_t n = sock->receive_from(asio::buffer(buf), from, 0, rec);
      if (rec == asio::error::would_block) break;
      if (!sock->is_open()) co_return;
      // Errors a peer can cause (an ICMP answer to an earlier send) do not
      // end the socket for everyone else.
      if (rec) continue;
      onDatagram(std::span<const std::uint8_t>(buf.data(), n), from);
      // The handler may have closed the socket (a tunnel shutting down).
      if (!sock->is_open()) co_return;
    }
  }
}

bool sendDatagram(udp::socket& sock, std::span<const std::uint8_t> datagram, const udp::endpoint& to) {
  boost::system::error_code ec;
  sock.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
  return !ec;
}

}  // namespace devserver
