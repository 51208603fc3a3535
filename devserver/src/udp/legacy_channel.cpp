#include "udp/legacy_channel.hpp"

#include "async/endpoint_text.hpp"
#include "tunnel/udp_cipher.hpp"
#include "tunnel/udp_packet.hpp"

namespace devserver {

namespace {

constexpr std::size_t kMaxUDPDatagram = 65507;
// Session IDs this server hands out: 32 hexadecimal digits.
constexpr std::size_t kSessionIDSize = 32;

}  // namespace

LegacyChannel::LegacyChannel(UDPSocketPtr sock, std::string key, std::vector<std::uint8_t> secret,
                             RelaySink& sink, std::function<void(std::string_view)> log)
    : sock_(std::move(sock)), key_(std::move(key)), secret_(std::move(secret)), sink_(sink), log_(std::move(log)) {}

std::size_t LegacyChannel::maxPayload() const {
  const std::size_t header = 5 + key_.size() + kSessionIDSize;
  const std::size_t seal = secret_.empty() ? 0 : tunnel::kUDPSealOverhead;
  return kMaxUDPDatagram - header - seal;
}

void LegacyChannel::onDatagram(std::span<const std::uint8_t> datagram, const boost::asio::ip::udp::endpoint& from) {
  auto check = tunnel::CheckUDPPacket(datagram, key_, false);
  if (check.Drop != tunnel::UDPDrop::none) return;
  auto& p = check.Packet;
  if (p.Type == tunnel::kUDPHandshake) {
    // Every handshake is answered: the client sends a burst and retries
    // until one acknowledgement gets through.
    if (!client_ || client_ == from || secret_.empty()) {
      // In clear mode nothing in a packet is secret: whoever has seen one
      // can move the tunnel with a handshake, as the format allows.
      moveTo(from);
    } else {
      // Sealed: the handshake carries nothing sealed, so a new address is
      // only a candidate until a data packet from it opens under the secret.
      candidate_ = from;
    }
    send(tunnel::kUDPHandshake, {}, {}, from);
    return;
  }
  if (client_ != from) {
    if (p.Type != tunnel::kUDPData || candidate_ != from || p.Payload.empty()) return;
    auto plain = tunnel::DecryptUDP(secret_, p.Payload);
    if (!plain) return;
    moveTo(from);
    if (!plain->empty()) sink_.deliverToPeer(p.ID, *plain);
    return;
  }
  switch (p.Type) {
    case tunnel::kUDPData: {
      if (p.Payload.empty()) return;
      if (secret_.empty()) {
        sink_.deliverToPeer(p.ID, p.Payload);
        return;
      }
      auto plain = tunnel::DecryptUDP(secret_, p.Payload);
      if (plain && !plain->empty()) sink_.deliverToPeer(p.ID, *plain);
      return;
    }
    case tunnel::kUDPClose:
      sink_.closedByClient(p.ID);
      return;
    case tunnel::kUDPPing:
      send(tunnel::kUDPPong, {}, p.Payload, from);
      return;
    default:
      return;  // a pong: the server sends no pings of its own
  }
}

void LegacyChannel::moveTo(const boost::asio::ip::udp::endpoint& to) {
  if (client_ != to) log_("ready at " + async::endpointText(to) + " (legacy packets)");
  client_ = to;
  candidate_.reset();
}

void LegacyChannel::sendData(const std::string& id, std::span<const std::uint8_t> payload) {
  if (!client_) return;
  if (secret_.empty()) {
    send(tunnel::kUDPData, id, payload, *client_);
    return;
  }
  auto sealed = tunnel::EncryptUDP(secret_, payload);
  if (sealed) send(tunnel::kUDPData, id, *sealed, *client_);
}

void LegacyChannel::send(std::uint8_t type, std::string_view id, std::span<const std::uint8_t> payload,
                         const boost::asio::ip::udp::endpoint& to) {
  const auto packet = tunnel::buildUDPMessage(type, key_, id, payload);
  sendDatagram(*sock_, packet, to);
}

}  // namespace devserver
