#pragma once
// The server's UDP sockets (its own UDP port and every tunnel's public UDP
// port) are unconnected: one socket talks to many peers. Each lives on one
// loop and is driven there without a coroutine per datagram: a wake-up when
// it turns readable, then every queued datagram in one go, and sends that
// never wait.
//
// Thread safety: a socket and these calls belong to the socket's executor.
#include "async/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace devserver {

using UDPSocketPtr = std::shared_ptr<boost::asio::ip::udp::socket>;
using DatagramHandler =
    std::function<void(std::span<const std::uint8_t> datagram, const boost::asio::ip::udp::endpoint& from)>;

// Socket buffers big enough that a burst does not overflow while the loop
// is busy elsewhere.
inline constexpr int kUDPSocketBuffer = 4 * 1024 * 1024;

// A non-blocking socket bound to `at`.
async::Result<UDPSocketPtr> bindDatagramSocket(const boost::asio::any_io_executor& ex,
                                               const boost::asio::ip::udp::endpoint& at);

// Hands every datagram to `onDatagram` until the socket is closed.
boost::asio::awaitable<void> receiveDatagrams(UDPSocketPtr sock, DatagramHandler onDatagram);

// Sends one datagram at once. A full send buffer drops it, as a congested
// network would; false then or on any other failure.
bool sendDatagram(boost::asio::ip::udp::socket& sock, std::span<const std::uint8_t> datagram,
                  const boost::asio::ip::udp::endpoint& to);

}  // namespace devserver
