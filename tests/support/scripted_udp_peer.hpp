#pragma once
// The UDP side of a scripted tunnel server: an unconnected socket on
// 127.0.0.1 that a test script drives datagram by datagram, with the codecs
// of both UDP channels on top. The scripted TLS server and this peer share
// one port number, as the client expects of a tunnel server
// (ScriptedSessionTest::listenForUDP).
//
// Thread safety: used from the one strand it was made on, like the scripted
// TLS server; scripts run there.
#include "scripted_server.hpp"
#include "scripted_udp_client.hpp"  // asBytes, asText
#include "tunnel/public_udp_frame.hpp"
#include "tunnel/udp_packet.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace testsupport {

struct Datagram {
  std::vector<std::uint8_t> bytes;
  boost::asio::ip::udp::endpoint from;
};

class ScriptedUDPPeer {
 public:
  // Binds 127.0.0.1:`port`; throws when the port is taken.
  ScriptedUDPPeer(boost::asio::any_io_executor strand, std::uint16_t port);

  // The next datagram, or nothing after `timeout`. Remembers its sender as
  // the client, where send() answers.
  boost::asio::awaitable<std::optional<Datagram>> recv(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
  // Arguments are owned by the call: a script may pass temporaries to a
  // coroutine it awaits later.
  boost::asio::awaitable<void> send(std::vector<std::uint8_t> bytes);

  // ---- public frames, keyed by the secret the reply handed out ----
  std::vector<std::uint8_t> secret = std::vector<std::uint8_t>(32, 0x42);
  std::string clientID = "0f8fad5b-d9cb-469f-a165-70867728950e";

  // A frame as the server sends it.
  std::vector<std::uint8_t> frame(std::uint8_t kind, std::string_view sessionID,
                                  std::span<const std::uint8_t> payload = {}) const;
  boost::asio::awaitable<void> sendFrame(std::uint8_t kind, std::string sessionID,
                                         std::vector<std::uint8_t> payload = {});
  // The next datagram that decodes as a frame from the client; the raw
  // size of the last one in `lastFrameSize`.
  boost::asio::awaitable<std::optional<tunnel::PublicUDPFrame>> recvFrame(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
  std::size_t lastFrameSize = 0;
  // HELLO, CHALLENGE, RESPONSE with the cookie, READY: true when the client
  // played its part.
  boost::asio::awaitable<bool> acceptHandshake();

  // ---- legacy packets, with the proxy key of the reply ----
  std::string key = "proxy-key";
  boost::asio::awaitable<void> sendPacket(std::uint8_t type, std::string id,
                                          std::vector<std::uint8_t> payload = {});
  // The next datagram that passes the acceptance rules.
  boost::asio::awaitable<std::optional<tunnel::UDPPacket>> recvPacket(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

 private:
  boost::asio::ip::udp::socket sock_;
  boost::asio::ip::udp::endpoint client_;
};

// Registration replies for a "udp" tunnel: public UDP confirmed with the
// peer's secret and client ID, or the legacy channel with or without a
// secret.
tunnel::Message publicUDPReply(const ScriptedUDPPeer& peer);
tunnel::Message legacyUDPReply(const ScriptedUDPPeer& peer, bool withSecret);

}  // namespace testsupport
