#pragma once
// The UDP side of a scripted client for tests of the development server: a
// connected socket to the server's UDP port that speaks whichever channel
// the "registered" reply settled (public frames when it confirmed them,
// legacy packets otherwise, sealed when it handed out a secret), through
// the library's codecs. Tests can also send bytes a real client never would.
// Public peers of a tunnel are plain connected UDP sockets.
//
// Thread safety: used from the one io_context thread the test runs.
#include "async/datagram_conn.hpp"
#include "scripted_client.hpp"
#include "tunnel/message.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

Bytes asBytes(std::string_view text);
std::string asText(std::span<const std::uint8_t> bytes);

// What the server sent, in either format. `kind` is the frame kind or the
// packet type; data payloads are already opened.
struct UDPReceived {
  std::uint8_t kind = 0;
  std::string id;
  Bytes payload;
};

class ScriptedUDPChannel {
 public:
  // Opens a socket to the server's UDP port for the tunnel `reply` registered.
  static std::unique_ptr<ScriptedUDPChannel> open(boost::asio::io_context& ioc, std::uint16_t serverPort,
                                                  const tunnel::Message& reply);

  bool isPublic() const { return public_; }
  const Bytes& secret() const { return secret_; }
  const std::string& clientId() const { return clientId_; }
  std::uint8_t dataKind() const;
  std::uint8_t closeKind() const;

  // The whole handshake of the channel's format; false when the server
  // did not complete it in time.
  boost::asio::awaitable<bool> handshake();

  // A datagram as this client would send it: a frame from client to server
  // or a packet with this tunnel's key, data payloads sealed as the secret says.
  Bytes datagram(std::uint8_t kind, const std::string& id, std::span<const std::uint8_t> payload) const;

  boost::asio::awaitable<void> send(std::uint8_t kind, const std::string& id, std::span<const std::uint8_t> payload);
  boost::asio::awaitable<void> sendRaw(Bytes bytes);

  // The next datagram from the server that decodes in this channel's
  // format, or nothing within `within`. Frames are decoded only, with no
  // replay guard: tests look at what the server sends, duplicates included.
  boost::asio::awaitable<std::optional<UDPReceived>> next(std::chrono::milliseconds within = kReplyWait);
  // The next one of `kind`, skipping others.
  boost::asio::awaitable<std::optional<UDPReceived>> nextOf(std::uint8_t kind,
                                                            std::chrono::milliseconds within = kReplyWait);

  const async::DatagramConnPtr& conn() const { return conn_; }

 private:
  ScriptedUDPChannel() = default;
  std::optional<UDPReceived> decode(std::span<const std::uint8_t> datagram) const;

  async::DatagramConnPtr conn_;
  bool public_ = false;
  std::string key_;
  std::string clientId_;
  Bytes secret_;
};

// A public peer of a tunnel: a UDP socket connected to the public port.
async::DatagramConnPtr connectPublicUDP(boost::asio::io_context& ioc, std::uint16_t port);

// The next datagram on `c`, or nothing within `within`.
boost::asio::awaitable<std::optional<Bytes>> receiveDatagram(async::DatagramConn& c,
                                                             std::chrono::milliseconds within = kReplyWait);

}  // namespace testsupport
