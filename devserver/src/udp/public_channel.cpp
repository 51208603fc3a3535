/*
 * Turns each received frame into a handshake reply, a call on the sink, or nothing. A frame must
 * decode under the secret, name this client and carry a fresh nonce before its kind is looked at.
 * Handshake kinds go to handshake(), the one place that sets client_; data and close frames then
 * count only from that address. Outgoing frames all pass through send(), and sendData() has no
 * destination until client_ is set.
 */
#include "udp/public_channel.hpp"

#include "async/endpoint_text.hpp"
#include "tunnel/constant_time.hpp"
#include "tunnel/public_udp_frame.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

namespace devserver {

PublicChannel::PublicChannel(UDPSocketPtr sock, std::string clientId, std::vector<std::uint8_t> secret,
                             CookieKey cookieKey, RelaySink& sink, std::function<void(std::string_view)> log)
    : sock_(std::move(sock)),
      clientId_(std::move(clientId)),
      secret_(std::move(secret)),
      cookieKey_(cookieKey),
      sink_(sink),
      log_(std::move(log)) {}

std::size_t PublicChannel::maxPayload() const { return tunnel::kPublicUDPMaxDataPayload; }

PublicChannel::Cookie PublicChannel::cookieFor(const CookieKey& key, const boost::asio::ip::udp::endpoint& addr) {
  const std::string text = async::endpointText(addr);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &macLen);
  Cookie c{};
  // HMAC-SHA-256 yields 32 bytes and the cookie keeps the first 16, so the copy stays inside what
  // was written to mac.
  std::copy_n(mac, c.size(), c.begin());
  return c;
}

void PublicChannel::onDatagram(std::span<const std::uint8_t> datagram, const boost::asio::ip::udp::endpoint& from) {
  auto frame = tunnel::DecodePublicUDP(secret_, datagram, tunnel::kPublicUDPClientToServer);
  if (!frame || frame->ClientID != clientId_) return;
  // Only authentic frames reach the guard, so forged ones cannot push
  // genuine nonces out of its window.
  if (!replay_.Accept(frame->Nonce)) return;
  const auto kind = frame->Kind;
  if (kind == tunnel::kPublicUDPHello || kind == tunnel::kPublicUDPResponse) {
    // A handshake frame that names a session is dropped, though its nonce is already used up.
    if (frame->SessionID.empty()) handshake(kind, frame->Payload, from);
    return;
  }
  // Session frames count only from the address that completed the handshake.
  if (client_ != from) return;
  if (kind == tunnel::kPublicUDPData) {
    sink_.deliverToPeer(frame->SessionID, frame->Payload);
  } else if (kind == tunnel::kPublicUDPClose) {
    sink_.closedByClient(frame->SessionID);
  }
}

void PublicChannel::handshake(std::uint8_t kind, std::span<const std::uint8_t> payload,
                              const boost::asio::ip::udp::endpoint& from) {
  if (kind == tunnel::kPublicUDPHello) {
    // A HELLO from the client's own address is its keep-alive probe.
    if (client_ == from) {
      send(tunnel::kPublicUDPReady, {}, {}, from);
      return;
    }
    const Cookie cookie = cookieFor(cookieKey_, from);
    send(tunnel::kPublicUDPChallenge, {}, cookie, from);
    return;
  }
  // Recomputed from the address this RESPONSE came from: a cookie issued to one address does not
  // match when returned from another.
  const Cookie want = cookieFor(cookieKey_, from);
  if (!tunnel::ConstantTimeEquals(payload, want)) return;
  if (client_ != from) log_("ready at " + async::endpointText(from) + " (public frames)");
  // A finished handshake from a new address replaces the old one, whose session frames are ignored
  // from then on. Sessions themselves are untouched.
  client_ = from;
  // Answered every time: a lost READY makes the client repeat its RESPONSE.
  send(tunnel::kPublicUDPReady, {}, {}, from);
}

void PublicChannel::sendData(const std::string& id, std::span<const std::uint8_t> payload) {
  // Before the handshake the datagram is dropped, not queued.
  if (client_) send(tunnel::kPublicUDPData, id, payload, *client_);
}

void PublicChannel::send(std::uint8_t kind, std::string_view sessionId, std::span<const std::uint8_t> payload,
                         const boost::asio::ip::udp::endpoint& to) {
  auto frame = tunnel::EncodePublicUDP(secret_, clientId_, kind, sessionId, tunnel::kPublicUDPServerToClient, payload);
  // A frame that cannot be encoded or sent is simply lost; callers get no report.
  if (frame) sendDatagram(*sock_, *frame, to);
}

}  // namespace devserver
