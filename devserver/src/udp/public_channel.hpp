#pragma once
// The public channel: authenticated frames that name the client by its
// UUID. Its handshake proves that the client is reachable at the address it
// sends from: HELLO gets a CHALLENGE whose cookie only that address
// receives, a RESPONSE carrying the cookie gets READY and makes the address
// the client's. Every frame from the client is decoded, checked against the
// client ID and passed through a replay guard before anything acts on it.
#include "udp/client_channel.hpp"
#include "udp/datagram_socket.hpp"

#include "tunnel/replay_guard.hpp"

#include <array>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace devserver {

class PublicChannel final : public ClientChannel {
 public:
  using CookieKey = std::array<std::uint8_t, 32>;
  using Cookie = std::array<std::uint8_t, 16>;

  PublicChannel(UDPSocketPtr sock, std::string clientId, std::vector<std::uint8_t> secret, CookieKey cookieKey,
                RelaySink& sink, std::function<void(std::string_view)> log);

  void onDatagram(std::span<const std::uint8_t> datagram, const boost::asio::ip::udp::endpoint& from) override;
  bool ready() const override { return client_.has_value(); }
  std::size_t maxPayload() const override;
  void sendData(const std::string& id, std::span<const std::uint8_t> payload) override;

  // The cookie an address must return. Derived, not stored, so a flood of
  // HELLOs from many addresses costs no memory; the same address always
  // gets the same cookie, which keeps a client's repeated RESPONSEs valid.
  static Cookie cookieFor(const CookieKey& key, const boost::asio::ip::udp::endpoint& addr);

 private:
  void handshake(std::uint8_t kind, std::span<const std::uint8_t> payload,
                 const boost::asio::ip::udp::endpoint& from);
  void send(std::uint8_t kind, std::string_view sessionId, std::span<const std::uint8_t> payload,
            const boost::asio::ip::udp::endpoint& to);

  UDPSocketPtr sock_;
  const std::string clientId_;
  const std::vector<std::uint8_t> secret_;
  const CookieKey cookieKey_;
  RelaySink& sink_;
  std::function<void(std::string_view)> log_;
  tunnel::PublicUDPReplayGuard replay_{tunnel::kPublicUDPReplayWindow};
  std::optional<boost::asio::ip::udp::endpoint> client_;
};

}  // namespace devserver
