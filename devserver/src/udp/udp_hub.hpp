#pragma once
// The server's own UDP port, on the same port number as its TLS listener:
// both channel formats arrive here, and each datagram goes to the tunnel it
// names, by client UUID for a public frame and by proxy key for a legacy
// packet. A datagram that names no live tunnel is dropped.
//
// Thread safety: add and remove may be called from any thread; the socket
// and every relay's datagram handling stay on the hub's loop.
#include "core/server_state.hpp"
#include "udp/datagram_socket.hpp"

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace devserver {

class UDPRelay;

class UDPHub : public std::enable_shared_from_this<UDPHub> {
 public:
  static async::Result<std::shared_ptr<UDPHub>> bind(const boost::asio::any_io_executor& ex,
                                                     const boost::asio::ip::udp::endpoint& at);

  // The UDP loop: the hub's socket, every tunnel's public port and all
  // session state live here.
  const boost::asio::any_io_executor& executor() const { return ex_; }
  const UDPSocketPtr& socket() const { return sock_; }

  // Serves the port until the server stops.
  void start(const StatePtr& st);

  // A newer tunnel under the same client UUID takes its place: that is a
  // client that reconnected before the server saw its old connection end.
  void add(const std::shared_ptr<UDPRelay>& relay);
  // Only removes entries that still name this relay.
  void remove(const UDPRelay* relay);

 private:
  UDPHub(boost::asio::any_io_executor ex, UDPSocketPtr sock) : ex_(std::move(ex)), sock_(std::move(sock)) {}
  void dispatch(std::span<const std::uint8_t> datagram, const boost::asio::ip::udp::endpoint& from);
  std::shared_ptr<UDPRelay> find(std::span<const std::uint8_t> datagram);
  std::vector<std::shared_ptr<UDPRelay>> takeAll();

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using RelayMap = std::unordered_map<std::string, std::shared_ptr<UDPRelay>, TextHash, std::equal_to<>>;

  const boost::asio::any_io_executor ex_;
  const UDPSocketPtr sock_;
  std::mutex mu_;
  RelayMap byClientId_;  // public-frame tunnels
  RelayMap byKey_;       // legacy tunnels
};

}  // namespace devserver
