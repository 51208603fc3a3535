#include "udp/udp_channel.hpp"
#include "async/tuple_token.hpp"

#include "async/conn_errors.hpp"
#include "control/control_session.hpp"
#include "core/client.hpp"
#include "core/log.hpp"
#include "platform/udp_options.hpp"
#include "tunnel/udp_packet.hpp"
#include "udp/send_buffer.hpp"
#include "udp/udp_address.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace velmora {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using async::Clock;

namespace {

using async::kTok;

Clock::duration asClock(std::chrono::nanoseconds d) { return std::chrono::duration_cast<Clock::duration>(d); }

asio::awaitable<void> sleepFor(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, asClock(d));
  co_await t.async_wait(kTok);
}

}  // namespace

// The channel's loop is chosen once, for the channel's socket and all its
// sessions.
udpChannel::udpChannel(client& c, controlSession& s)
    : tunnelService(connectionExecutor(c)), c_(c), owner_(s), reg_(s.reg) {}

controlSessionPtr udpChannel::keep() const { return owner_.shared_from_this(); }

asio::awaitable<async::Error> udpChannel::sendHandshake() { return write(tunnel::kUDPHandshake, "", {}); }

// One round of retries: a handshake every interval until the server
// acknowledges, `done` closes, the socket is replaced, or the time or retry
// limit of the round passes.
asio::awaitable<udpChannel::roundEnd> udpChannel::handshakeRound(const async::DatagramConnPtr& sock,
                                                                 asio::steady_timer& wake) {
  const udpTimings& t = c_.cfg.limits.udp;
  const auto limit = Clock::now() + asClock(t.handshakeLimit);
  auto nextTick = Clock::now() + asClock(t.handshakeRetry);
  int retries = 0;
  for (;;) {
    if (ready() || conn_ != sock) {
      if (retries > 0 && ready()) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(retries * t.handshakeRetry).count();
        logLine("[client] UDP handshake thành công sau " + std::to_string(retries + 1) + " lần thử (" +
                std::to_string(ms) + " ms)");
      }
      co_return roundEnd::settled;
    }
    // The time limit wins over a tick that falls on the same instant.
    const bool timeLimit = limit <= nextTick;
    wake.expires_at(timeLimit ? limit : nextTick);
    auto woke = co_await (owner_.done.wait(kTok) || wake.async_wait(kTok));
    if (woke.index() == 0) co_return roundEnd::settled;
    if (timeLimit) {
      logLine("[client] UDP handshake timeout sau " + formatDuration(t.handshakeLimit));
      co_return roundEnd::unanswered;
    }
    nextTick += asClock(t.handshakeRetry);
    if (retries + 1 > kUDPHandshakeRetries) {
      logLine("[client] UDP handshake thất bại sau " + std::to_string(kUDPHandshakeRetries) + " lần thử");
      co_return roundEnd::unanswered;
    }
    (void)co_await sendHandshake();
    ++retries;
  }
}

// Resends the handshake until the server acknowledges it or `done` closes.
// An unanswered round does not give the channel up: a tunnel registered
// without one would carry nothing until the control connection dropped.
// The socket stays, and after a pause that doubles up to its cap the next
// round begins.
asio::awaitable<void> udpChannel::handshakeRetry(async::DatagramConnPtr sock) {
  const udpTimings& t = c_.cfg.limits.udp;
  struct endMark {
    udpChannel& u;
    const async::DatagramConnPtr& sock;
    ~endMark() {
      if (u.conn_ == sock) u.handshaking_ = false;
    }
  } mark{*this, sock};
  asio::steady_timer wake(co_await asio::this_coro::executor);
  auto pause = t.handshakeBackoff;
  for (;;) {
    if (co_await handshakeRound(sock, wake) == roundEnd::settled) co_return;
    wake.expires_after(asClock(pause));
    auto woke = co_await (owner_.done.wait(kTok) || wake.async_wait(kTok));
    if (woke.index() == 0) co_return;
    pause = std::min(2 * pause, t.handshakeBackoffCap);
    if (ready() || conn_ != sock) co_return;
    (void)co_await sendHandshake();
  }
}

asio::awaitable<void> udpChannel::shakeHandsAgain(async::DatagramConnPtr sock) {
  (void)co_await sendHandshake();
  co_await handshakeRetry(std::move(sock));
}

// Receives every datagram of one socket, in order, until the socket fails;
// a socket this client closed ends it quietly.
asio::awaitable<void> udpChannel::readControl(async::DatagramConnPtr sock) {
  // Both kept for the channel's life: a datagram is handled in place, and a
  // sealed payload opened into the second.
  std::vector<std::uint8_t> buf(kUDPReceiveBuffer);
  std::vector<std::uint8_t> opened(kUDPReceiveBuffer);
  boost::system::error_code failed;
  for (;;) {
    auto r = co_await sock->readSome(asio::buffer(buf));
    if (r.ec) {
      failed = r.ec;
      break;
    }
    if (r.bytes == 0) continue;
    co_await handleControlPacket(std::span(buf.data(), r.bytes), opened);
  }
  if (failed != make_error_code(async::ConnErrc::closed)) logLine("[client] đọc UDP control lỗi: " + failed.message());
  stopPing();
}

asio::awaitable<async::Error> udpChannel::onOpen() {
  // The legacy channel is a best effort: the tunnel registers without it.
  if (auto err = co_await openSocket()) logLine("[client] thiết lập UDP control lỗi: " + err.text());
  co_return async::Error{};
}

asio::awaitable<async::Error> udpChannel::openSocket() {
  auto dialed = co_await dialUDP(executor(), c_.cfg.serverAddr, c_.cfg.limits.localDial);
  if (!dialed) co_return dialed.error();
  async::DatagramConnPtr sock = *dialed;
  setUDPBuffers(*sock, kUDPChannelBuffer);
  if (auto earlier = std::exchange(conn_, sock)) earlier->close();
  ready_ = false;
  handshaking_ = true;
  stopPing();
  workers_.spawn(executor(), [this, keep = keep(), sock] { return readControl(sock); });

  const udpTimings& t = c_.cfg.limits.udp;
  for (int n = 1; n <= kUDPHandshakeBurst; ++n) {
    if (auto err = co_await sendHandshake()) {
      logLine("[client] gửi UDP handshake burst #" + std::to_string(n) + " lỗi: " + err.text());
    }
    if (n < kUDPHandshakeBurst) co_await sleepFor(t.burstPause);
  }
  workers_.spawn(executor(), [this, keep = keep(), sock] { return handshakeRetry(sock); });
  co_return async::Error{};
}

void udpChannel::resumeHandshake() {
  if (!conn_ || handshaking_) return;
  handshaking_ = true;
  ready_ = false;
  workers_.spawn(executor(), [this, keep = keep(), sock = conn_] { return shakeHandsAgain(sock); });
}

asio::awaitable<void> udpChannel::nudgeHandshake() {
  if (!conn_ || handshaking_) co_return;
  (void)co_await sendHandshake();
}

asio::awaitable<async::Error> udpChannel::write(std::uint8_t type, std::string_view id,
                                                std::span<const std::uint8_t> payload) {
  sendBuffer packet;
  tunnel::buildUDPMessage(packet.bytes(), type, reg_->key, id, payload);
  async::Error err = co_await writePacket(packet.bytes());
  co_return err;
}

asio::awaitable<async::Error> udpChannel::writePacket(std::span<const std::uint8_t> packet) {
  async::DatagramConnPtr sock = conn_;
  if (!sock) co_return async::Error("udp chưa sẵn sàng");
  auto r = co_await sock->write(asio::buffer(packet.data(), packet.size()));
  if (r.ec) co_return async::Error::fromCode(r.ec);
  co_return async::Error{};
}

asio::awaitable<void> udpChannel::handleControlPacket(std::span<const std::uint8_t> datagram,
                                                      std::span<std::uint8_t> scratch) {
  // The legacy channel runs only where the public one does not.
  const auto check = tunnel::CheckUDPPacketView(datagram, reg_->key, false);
  if (check.Drop != tunnel::UDPDrop::none) co_return;
  const tunnel::UDPPacketView& p = check.Packet;
  switch (p.Type) {
    case tunnel::kUDPHandshake:
      ready_ = true;
      startPing();
      break;
    case tunnel::kUDPData:
      co_await deliver(p.ID, p.Payload, scratch);
      break;
    case tunnel::kUDPClose:
      co_await closeByServer(std::string(p.ID));
      break;
    case tunnel::kUDPPing:
      // Answered at once, also while the handshake is still under way.
      (void)co_await write(tunnel::kUDPPong, "", p.Payload);
      break;
    case tunnel::kUDPPong:
      onPong(p.Payload);
      break;
  }
}

asio::awaitable<bool> udpChannel::onMessage(tunnel::Message& msg) {
  if (msg.Type == "udp_open") {
    co_await open(std::move(msg));
  } else if (msg.Type == "udp_close") {
    co_await closeByServer(std::move(msg.ID));
  } else {
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> udpChannel::onClose() {
  closeAllSessions();
  stopPing();
  closeSocket(true);
  workers_.close();
  co_await workers_.join(kTok);
}

asio::awaitable<void> udpChannel::onAbandon() {
  closeSocket(false);
  stopPing();
  co_return;
}

void udpChannel::closeSocket(bool clearReady) {
  if (clearReady) ready_ = false;
  if (auto sock = std::exchange(conn_, nullptr)) sock->close();
}

}  // namespace velmora
