/*
 * Drives a UDP socket from a test script, with two codecs on top of one receive and one send.
 * Every accepted read stores the sender's address, and send() answers that address, so a script
 * has to receive before it sends. Public frames are coded with `secret` and `clientID`, legacy
 * packets with `key`; the reply builders at the end copy the same fields into the registration
 * reply, so both ends agree as long as the fields are set first.
 */
#include "scripted_udp_peer.hpp"
#include "async/tuple_token.hpp"

#include "tunnel/base64.hpp"
#include "tunnel/capabilities.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>

namespace testsupport {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {
using async::kTok;
}

ScriptedUDPPeer::ScriptedUDPPeer(asio::any_io_executor strand, std::uint16_t port) : sock_(strand) {
  sock_.open(udp::v4());
  sock_.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

asio::awaitable<std::optional<Datagram>> ScriptedUDPPeer::recv(std::chrono::milliseconds timeout) {
  Datagram d;
  // 65535 is the largest value of UDP's length field, so no datagram is cut short; the buffer
  // shrinks to the received size below.
  d.bytes.resize(65535);
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // The first operation to finish cancels the other, and index 0 is the receive. kTok yields
  // errors as values, so a failed receive also ends the race at once instead of waiting for the
  // timer.
  auto r = co_await (sock_.async_receive_from(asio::buffer(d.bytes), d.from, kTok) || timer.async_wait(kTok));
  if (r.index() != 0) co_return std::nullopt;
  auto [ec, n] = std::get<0>(r);
  if (ec) co_return std::nullopt;
  d.bytes.resize(n);
  client_ = d.from;
  co_return d;
}

asio::awaitable<void> ScriptedUDPPeer::send(std::vector<std::uint8_t> bytes) {
  // `bytes` lives in the coroutine frame, which keeps the buffer valid until the send completes.
  co_await sock_.async_send_to(asio::buffer(bytes.data(), bytes.size()), client_, kTok);
}

std::vector<std::uint8_t> ScriptedUDPPeer::frame(std::uint8_t kind, std::string_view sessionID,
                                                 std::span<const std::uint8_t> payload) const {
  auto f = tunnel::EncodePublicUDP(secret, clientID, kind, sessionID, tunnel::kPublicUDPServerToClient, payload);
  // A frame that cannot be encoded is a mistake in the script, so it ends the script with an
  // exception.
  if (!f) throw std::runtime_error("encode: " + f.error().text());
  return std::move(*f);
}

asio::awaitable<void> ScriptedUDPPeer::sendFrame(std::uint8_t kind, std::string sessionID,
                                                 std::vector<std::uint8_t> payload) {
  co_await send(frame(kind, sessionID, payload));
}

asio::awaitable<std::optional<tunnel::PublicUDPFrame>> ScriptedUDPPeer::recvFrame(std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so skipped datagrams don't extend it: with 3000 ms and a stray
  // datagram after 1000 ms, the next recv() gets about 2000 ms.
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= left.zero()) co_return std::nullopt;
    auto d = co_await recv(left);
    if (!d) co_return std::nullopt;
    auto f = tunnel::DecodePublicUDP(secret, d->bytes, tunnel::kPublicUDPClientToServer);
    if (!f) continue;
    lastFrameSize = d->bytes.size();
    co_return std::move(*f);
  }
}

asio::awaitable<bool> ScriptedUDPPeer::acceptHandshake() {
  auto hello = co_await recvFrame();
  if (!hello || hello->Kind != tunnel::kPublicUDPHello) co_return false;
  const std::vector<std::uint8_t> cookie(16, 0xc0);
  co_await sendFrame(tunnel::kPublicUDPChallenge, "", cookie);
  for (;;) {
    auto f = co_await recvFrame();
    // Each recvFrame() here starts a new default timeout, so a repeated HELLO also restarts the
    // wait.
    if (!f) co_return false;
    // HELLOs sent before the CHALLENGE arrived may still be on their way.
    if (f->Kind == tunnel::kPublicUDPHello) continue;
    if (f->Kind != tunnel::kPublicUDPResponse || f->Payload != cookie) co_return false;
    break;
  }
  co_await sendFrame(tunnel::kPublicUDPReady, "");
  co_return true;
}

asio::awaitable<void> ScriptedUDPPeer::sendPacket(std::uint8_t type, std::string id,
                                                  std::vector<std::uint8_t> payload) {
  co_await send(tunnel::buildUDPMessage(type, key, id, payload));
}

asio::awaitable<std::optional<tunnel::UDPPacket>> ScriptedUDPPeer::recvPacket(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= left.zero()) co_return std::nullopt;
    auto d = co_await recv(left);
    if (!d) co_return std::nullopt;
    auto check = tunnel::CheckUDPPacket(d->bytes, key, false);
    // A packet that fails the check is passed over, and lastFrameSize keeps the size of the last
    // accepted one.
    if (check.Drop != tunnel::UDPDrop::none) continue;
    lastFrameSize = d->bytes.size();
    co_return std::move(check.Packet);
  }
}

tunnel::Message publicUDPReply(const ScriptedUDPPeer& peer) {
  tunnel::Message m = registeredReply(41000);
  m.Key = peer.key;
  m.Protocol = "udp";
  m.ClientID = peer.clientID;
  m.Capabilities = {std::string(tunnel::kCapPublicUDP)};
  m.UDPSecret = tunnel::Base64Encode(peer.secret);
  return m;
}

tunnel::Message legacyUDPReply(const ScriptedUDPPeer& peer, bool withSecret) {
  tunnel::Message m = registeredReply(41000);
  m.Key = peer.key;
  m.Protocol = "udp";
  // Without the secret the reply leaves UDPSecret as registeredReply() made it.
  if (withSecret) m.UDPSecret = tunnel::Base64Encode(peer.secret);
  return m;
}

}  // namespace testsupport
