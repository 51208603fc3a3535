#pragma once
// The client's end of a "udp" tunnel as the server sees it: datagrams on the
// server's UDP port, in one of two wire formats. A channel learns the
// client's address from its handshake, carries session datagrams both ways
// and hands what the client sends to the tunnel's relay.
//
// Thread safety: none; everything runs on the UDP loop.
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace devserver {

// What a channel reports to the relay that owns the sessions.
class RelaySink {
 public:
  virtual ~RelaySink() = default;
  // One datagram the client sent in a session, for the public peer.
  virtual void deliverToPeer(const std::string& id, std::span<const std::uint8_t> payload) = 0;
  // The client ended a session on the channel itself.
  virtual void closedByClient(const std::string& id) = 0;
};

class ClientChannel {
 public:
  virtual ~ClientChannel() = default;

  // One datagram from the server's UDP port that names this tunnel.
  virtual void onDatagram(std::span<const std::uint8_t> datagram, const boost::asio::ip::udp::endpoint& from) = 0;

  // The handshake is done and the client's address known.
  virtual bool ready() const = 0;

  // The largest public datagram one packet or frame can carry to the client.
  virtual std::size_t maxPayload() const = 0;

  // Sends one datagram of session `id` to the client.
  virtual void sendData(const std::string& id, std::span<const std::uint8_t> payload) = 0;
};

}  // namespace devserver
