/*
 * Speaks to the server's UDP port in the format that a registration reply settled. open() takes
 * the format, key, client id and secret from the reply once, and datagram() and decode() then
 * branch on the same state: public frames or legacy packets and, for legacy data, whether there is
 * a secret. Sending runs from send() through datagram() to sendRaw(); receiving runs from nextOf()
 * through next() and receiveDatagram() to decode(). What does not decode is skipped within the
 * caller's time limit.
 */
#include "scripted_udp_client.hpp"

#include "tunnel/base64.hpp"
#include "tunnel/capabilities.hpp"
#include "tunnel/public_udp_frame.hpp"
#include "tunnel/udp_cipher.hpp"
#include "tunnel/udp_packet.hpp"

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

namespace testsupport {

namespace asio = boost::asio;
using asio::ip::udp;

Bytes asBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string asText(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

std::unique_ptr<ScriptedUDPChannel> ScriptedUDPChannel::open(asio::io_context& ioc, std::uint16_t serverPort,
                                                             const tunnel::Message& reply) {
  // The constructor is private, which std::make_unique cannot reach, hence the plain new.
  std::unique_ptr<ScriptedUDPChannel> ch(new ScriptedUDPChannel);
  auto conn = async::DatagramConn::open(ioc.get_executor(), {asio::ip::make_address("127.0.0.1"), serverPort});
  EXPECT_TRUE(conn) << conn.error().text();
  if (!conn) return nullptr;
  ch->conn_ = *conn;
  // The format follows what the reply confirmed, not what the client asked for in its
  // registration.
  ch->public_ = tunnel::HasCapability(reply.Capabilities, tunnel::kCapPublicUDP);
  ch->key_ = reply.Key;
  ch->clientId_ = reply.ClientID;
  if (!reply.UDPSecret.empty()) {
    auto secret = tunnel::Base64Decode(reply.UDPSecret);
    // A secret that does not decode fails the test, but the channel is still returned, without a
    // secret. Null is returned only when the socket could not be opened.
    EXPECT_TRUE(secret) << reply.UDPSecret;
    if (secret) ch->secret_ = std::move(*secret);
  }
  return ch;
}

// Lets a test send or await data without knowing which format the channel speaks.
std::uint8_t ScriptedUDPChannel::dataKind() const { return public_ ? tunnel::kPublicUDPData : tunnel::kUDPData; }
std::uint8_t ScriptedUDPChannel::closeKind() const { return public_ ? tunnel::kPublicUDPClose : tunnel::kUDPClose; }

Bytes ScriptedUDPChannel::datagram(std::uint8_t kind, const std::string& id,
                                   std::span<const std::uint8_t> payload) const {
  if (public_) {
    auto frame = tunnel::EncodePublicUDP(secret_, clientId_, kind, id, tunnel::kPublicUDPClientToServer, payload);
    EXPECT_TRUE(frame) << frame.error().text();
    return frame ? *frame : Bytes{};
  }
  // Legacy packets are sealed only when they carry data; handshake and close packets go out as
  // they are even when there is a secret. Public frames take the secret for every kind.
  if (kind == tunnel::kUDPData && !secret_.empty()) {
    auto sealed = tunnel::EncryptUDP(secret_, payload);
    EXPECT_TRUE(sealed);
    return tunnel::buildUDPMessage(kind, key_, id, sealed ? *sealed : Bytes{});
  }
  return tunnel::buildUDPMessage(kind, key_, id, payload);
}

asio::awaitable<void> ScriptedUDPChannel::send(std::uint8_t kind, const std::string& id,
                                               std::span<const std::uint8_t> payload) {
  co_await sendRaw(datagram(kind, id, payload));
}

// Owns the bytes for as long as the write is suspended, so send() can hand over a temporary.
asio::awaitable<void> ScriptedUDPChannel::sendRaw(Bytes bytes) {
  const auto r = co_await conn_->write(asio::buffer(bytes));
  EXPECT_FALSE(r.ec) << r.ec.message();
}

// Returns nothing for whatever is not meant for this channel: a frame that does not decode as
// server to client, another client's id, a packet that fails the key check, or sealed data that
// does not open.
std::optional<UDPReceived> ScriptedUDPChannel::decode(std::span<const std::uint8_t> d) const {
  if (public_) {
    auto f = tunnel::DecodePublicUDP(secret_, d, tunnel::kPublicUDPServerToClient);
    if (!f || f->ClientID != clientId_) return std::nullopt;
    return UDPReceived{f->Kind, f->SessionID, std::move(f->Payload)};
  }
  auto check = tunnel::CheckUDPPacket(d, key_, false);
  if (check.Drop != tunnel::UDPDrop::none) return std::nullopt;
  auto& p = check.Packet;
  if (p.Type == tunnel::kUDPData && !secret_.empty()) {
    auto plain = tunnel::DecryptUDP(secret_, p.Payload);
    if (!plain) return std::nullopt;
    p.Payload = std::move(*plain);
  }
  return UDPReceived{p.Type, std::move(p.ID), std::move(p.Payload)};
}

// The end time is fixed once, so datagrams that do not decode use up the wait instead of renewing
// it: with 2000 ms, one that arrives after 500 ms leaves about 1500 for the rest.
asio::awaitable<std::optional<UDPReceived>> ScriptedUDPChannel::next(std::chrono::milliseconds within) {
  const auto until = async::Clock::now() + within;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - async::Clock::now());
    if (left.count() <= 0) co_return std::nullopt;
    auto d = co_await receiveDatagram(*conn_, left);
    if (!d) co_return std::nullopt;
    auto got = decode(*d);
    if (got) co_return got;
  }
}

// Datagrams of other kinds are consumed and lost, so a test that needs them too has to use next()
// and sort them itself.
asio::awaitable<std::optional<UDPReceived>> ScriptedUDPChannel::nextOf(std::uint8_t kind,
                                                                       std::chrono::milliseconds within) {
  const auto until = async::Clock::now() + within;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - async::Clock::now());
    // Once the time is up the remainder is negative; clamped to zero, it makes next() return
    // nothing without reading, which ends the loop.
    auto got = co_await next(std::max(left, std::chrono::milliseconds(0)));
    if (!got || got->kind == kind) co_return got;
  }
}

// Legacy takes one exchange: a handshake packet out and one of the same type back. The public
// format takes two: hello for challenge, then response for ready. Each wait has its own default
// limit of 2000 ms, so the public handshake can take about 4 seconds to fail.
asio::awaitable<bool> ScriptedUDPChannel::handshake() {
  if (!public_) {
    co_await send(tunnel::kUDPHandshake, "", {});
    auto ack = co_await nextOf(tunnel::kUDPHandshake);
    co_return ack.has_value();
  }
  co_await send(tunnel::kPublicUDPHello, "", {});
  auto challenge = co_await nextOf(tunnel::kPublicUDPChallenge);
  if (!challenge) co_return false;
  // The challenge's payload goes back unchanged as the response.
  co_await send(tunnel::kPublicUDPResponse, "", challenge->payload);
  auto ready = co_await nextOf(tunnel::kPublicUDPReady);
  co_return ready.has_value();
}

async::DatagramConnPtr connectPublicUDP(asio::io_context& ioc, std::uint16_t port) {
  auto conn = async::DatagramConn::open(ioc.get_executor(), {asio::ip::make_address("127.0.0.1"), port});
  EXPECT_TRUE(conn) << conn.error().text();
  return conn ? *conn : nullptr;
}

asio::awaitable<std::optional<Bytes>> receiveDatagram(async::DatagramConn& c, std::chrono::milliseconds within) {
  // Larger than any UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
  Bytes buf(65536);
  c.setReadDeadline(async::Clock::now() + within);
  const auto r = co_await c.readSome(asio::buffer(buf));
  c.setReadDeadline(async::kNoDeadline);
  // A timeout and a socket error both come back as nothing, so a caller cannot tell silence from a
  // failed socket.
  if (r.ec) co_return std::nullopt;
  buf.resize(r.bytes);
  co_return buf;
}

}  // namespace testsupport
