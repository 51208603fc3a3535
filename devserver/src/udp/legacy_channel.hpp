#pragma once
// The legacy channel: packets that name the tunnel by its proxy key. A
// handshake packet makes its sender the client's address and is
// acknowledged; pings are answered with their payload; data payloads are
// sealed with the UDP secret when the tunnel has one. Only the payload is
// protected in this format, so packets other than handshakes count only
// from the address that shook hands. A handshake from another address moves
// the tunnel there in clear mode; with a secret it moves it only once a data
// packet from that address opens under the secret.
#include "udp/client_channel.hpp"
#include "udp/datagram_socket.hpp"

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace devserver {

class LegacyChannel final : public ClientChannel {
 public:
  // `secret` empty: payloads travel in clear.
  LegacyChannel(UDPSocketPtr sock, std::string key, std::vector<std::uint8_t> secret, RelaySink& sink,
                std::function<void(std::string_view)> log);

  void onDatagram(std::span<const std::uint8_t> datagram, const boost::asio::ip::udp::endpoint& from) override;
  bool ready() const override { return client_.has_value(); }
  std::size_t maxPayload() const override;
  void sendData(const std::string& id, std::span<const std::uint8_t> payload) override;

 private:
  void moveTo(const boost::asio::ip::udp::endpoint& to);
  void send(std::uint8_t type, std::string_view id, std::span<const std::uint8_t> payload,
            const boost::asio::ip::udp::endpoint& to);

  UDPSocketPtr sock_;
  const std::string key_;
  const std::vector<std::uint8_t> secret_;
  RelaySink& sink_;
  std::function<void(std::string_view)> log_;
  std::optional<boost::asio::ip::udp::endpoint> client_;
  // Sealed mode: the last address that shook hands but has not yet sent a
  // data packet that opens.
  std::optional<boost::asio::ip::udp::endpoint> candidate_;
};

}  // namespace devserver
