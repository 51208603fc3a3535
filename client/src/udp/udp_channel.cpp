#include "udp/udp_channel.hpp"
#include "async/tuple_token.hpp"

#include "async/conn_errors.hpp"
#include "control/control_session.hpp"
#include "core/log.hpp"
#include "platform/udp_options.hpp"
#include "tunnel/udp_packet.hpp"
#include "udp/public_udp_channel.hpp"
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

constexpr std::array<controlHandlerRow, 2> kChannelRows{{
    {"udp_open", handleUDPOpen},
    {"udp_close", handleUDPClose},
}};

Clock::duration asClock(std::chrono::nanoseconds d) { return std::chrono::duration_cast<Clock::duration>(d); }

asio::awaitable<async::Error> sendUDPHandshake(controlSessionPtr s) {
  return writeUDP(std::move(s), tunnel::kUDPHandshake, "", {});
}

asio::awaitable<void> sleepFor(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, asClock(d));
  co_await t.async_wait(kTok);
}

enum class roundEnd { settled, unanswered };

// One round of retries: a handshake every interval until the server
// acknowledges, `done` closes, the socket is replaced, or the time or retry
// limit of the round passes.
asio::awaitable<roundEnd> handshakeRound(client& c, controlSessionPtr s, const async::DatagramConnPtr& sock,
                                         asio::steady_timer& wake) {
  const udpTimings& t = c.cfg.limits.udp;
  udpChannel& u = s->udp;
  const auto limit = Clock::now() + asClock(t.handshakeLimit);
  auto nextTick = Clock::now() + asClock(t.handshakeRetry);
  int retries = 0;
  for (;;) {
    bool ready = false;
    bool current = false;
    {
      std::lock_guard g(u.udpMu);
      ready = u.udpReady;
      current = u.udpConn == sock;
    }
    if (ready || !current) {
      if (retries > 0 && ready) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(retries * t.handshakeRetry).count();
        logLine("[client] UDP handshake thành công sau " + std::to_string(retries + 1) + " lần thử (" +
                std::to_string(ms) + " ms)");
      }
      co_return roundEnd::settled;
    }
    // The time limit wins over a tick that falls on the same instant.
    const bool timeLimit = limit <= nextTick;
    wake.expires_at(timeLimit ? limit : nextTick);
    auto woke = co_await (s->done.wait(kTok) || wake.async_wait(kTok));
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
    (void)co_await sendUDPHandshake(s);
    ++retries;
  }
}

// Resends the handshake until the server acknowledges it or `done` closes.
// An unanswered round does not give the channel up: a tunnel registered
// without one would carry nothing until the control connection dropped.
// The socket stays, and after a pause that doubles up to its cap the next
// round begins.
asio::awaitable<void> udpHandshakeRetry(client& c, controlSessionPtr s, async::DatagramConnPtr sock) {
  const udpTimings& t = c.cfg.limits.udp;
  udpChannel& u = s->udp;
  struct endMark {
    udpChannel& u;
    const async::DatagramConnPtr& sock;
    ~endMark() {
      std::lock_guard g(u.udpMu);
      if (u.udpConn == sock) u.udpHandshaking = false;
    }
  } mark{u, sock};
  asio::steady_timer wake(co_await asio::this_coro::executor);
  auto pause = t.handshakeBackoff;
  for (;;) {
    if (co_await handshakeRound(c, s, sock, wake) == roundEnd::settled) co_return;
    wake.expires_after(asClock(pause));
    auto woke = co_await (s->done.wait(kTok) || wake.async_wait(kTok));
    if (woke.index() == 0) co_return;
    pause = std::min(2 * pause, t.handshakeBackoffCap);
    {
      std::lock_guard g(u.udpMu);
      if (u.udpReady || u.udpConn != sock) co_return;
    }
    (void)co_await sendUDPHandshake(s);
  }
}

asio::awaitable<void> shakeHandsAgain(client& c, controlSessionPtr s, async::DatagramConnPtr sock) {
  (void)co_await sendUDPHandshake(s);
  co_await udpHandshakeRetry(c, s, std::move(sock));
}

// Receives every datagram of one socket, in order, until the socket fails;
// a socket this client closed ends it quietly.
asio::awaitable<void> readUDPControl(client& c, controlSessionPtr s, async::DatagramConnPtr sock) {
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
    co_await handleUDPControlPacket(c, s, std::span(buf.data(), r.bytes), opened);
  }
  if (failed != make_error_code(async::ConnErrc::closed)) logLine("[client] đọc UDP control lỗi: " + failed.message());
  stopUDPPing(s->udp);
}

}  // namespace

controlHandlerRows udpChannel::handlers() { return kChannelRows; }

asio::awaitable<async::Error> udpChannel::setup(client& c, controlSessionPtr s) {
  if (s->reg->publicUDPEnabled) {
    async::Error err = co_await setupPublicUDPChannel(c, s);
    co_return err;
  }
  auto dialed = co_await dialUDP(executor(c), c.cfg.serverAddr, c.cfg.limits.localDial);
  if (!dialed) co_return dialed.error();
  async::DatagramConnPtr sock = *dialed;
  setUDPBuffers(*sock, kUDPChannelBuffer);
  async::DatagramConnPtr earlier;
  {
    std::lock_guard g(udpMu);
    earlier = std::exchange(udpConn, sock);
    udpReady = false;
    udpHandshaking = true;
  }
  if (earlier) earlier->close();
  stopUDPPing(*this);
  udpWorkers.spawn(sock->executor(), [&c, s, sock] { return readUDPControl(c, s, sock); });

  const udpTimings& t = c.cfg.limits.udp;
  for (int n = 1; n <= kUDPHandshakeBurst; ++n) {
    if (auto err = co_await sendUDPHandshake(s)) {
      logLine("[client] gửi UDP handshake burst #" + std::to_string(n) + " lỗi: " + err.text());
    }
    if (n < kUDPHandshakeBurst) co_await sleepFor(t.burstPause);
  }
  udpWorkers.spawn(sock->executor(), [&c, s, sock] { return udpHandshakeRetry(c, s, sock); });
  co_return async::Error{};
}

void resumeUDPHandshake(client& c, const controlSessionPtr& s) {
  udpChannel& u = s->udp;
  async::DatagramConnPtr sock;
  {
    std::lock_guard g(u.udpMu);
    if (!u.udpConn || u.udpHandshaking) return;
    sock = u.udpConn;
    u.udpHandshaking = true;
    u.udpReady = false;
  }
  u.udpWorkers.spawn(sock->executor(), [&c, s, sock] { return shakeHandsAgain(c, s, sock); });
}

asio::awaitable<async::Error> writeUDP(controlSessionPtr s, std::uint8_t type, std::string_view id,
                                       std::span<const std::uint8_t> payload) {
  sendBuffer packet;
  tunnel::buildUDPMessage(packet.bytes(), type, s->reg->key, id, payload);
  async::Error err = co_await writeUDPPacket(std::move(s), packet.bytes());
  co_return err;
}

asio::awaitable<async::Error> writeUDPPacket(controlSessionPtr s, std::span<const std::uint8_t> packet) {
  if (s->reg->publicUDPEnabled) co_return async::Error("legacy UDP disabled for public-udp-v1");
  async::DatagramConnPtr sock = s->udp.socket();
  if (!sock) co_return async::Error("udp chưa sẵn sàng");
  auto r = co_await sock->write(asio::buffer(packet.data(), packet.size()));
  if (r.ec) co_return async::Error::fromCode(r.ec);
  co_return async::Error{};
}

asio::awaitable<void> handleUDPControlPacket(client& c, controlSessionPtr s, std::span<const std::uint8_t> datagram,
                                             std::span<std::uint8_t> scratch) {
  const auto check = tunnel::CheckUDPPacketView(datagram, s->reg->key, s->reg->publicUDPEnabled);
  if (check.Drop != tunnel::UDPDrop::none) co_return;
  const tunnel::UDPPacketView& p = check.Packet;
  switch (p.Type) {
    case tunnel::kUDPHandshake: {
      {
        std::lock_guard g(s->udp.udpMu);
        s->udp.udpReady = true;
      }
      startUDPPing(c, s);
      break;
    }
    case tunnel::kUDPData:
      co_await handleUDPDataPacket(c, s, p.ID, p.Payload, scratch);
      break;
    case tunnel::kUDPClose:
      co_await closeUDPSessionByServer(c, s, std::string(p.ID));
      break;
    case tunnel::kUDPPing:
      // Answered at once, also while the handshake is still under way.
      (void)co_await writeUDP(s, tunnel::kUDPPong, "", p.Payload);
      break;
    case tunnel::kUDPPong:
      handleUDPPong(s->udp, p.Payload);
      break;
  }
}

asio::awaitable<void> udpChannel::shutdown() {
  closeAllUDPSessions(*this);
  stopUDPPing(*this);
  closeSocket(true);
  udpWorkers.close();
  co_await udpWorkers.join(kTok);
}

void udpChannel::abandon() {
  closeSocket(false);
  stopUDPPing(*this);
}

std::size_t udpChannel::sessionCount() {
  std::lock_guard g(udpMu);
  return udpSessions.size();
}

async::DatagramConnPtr udpChannel::socket() {
  std::lock_guard g(udpMu);
  return udpConn;
}

bool udpChannel::ready() {
  std::lock_guard g(udpMu);
  return udpReady;
}

asio::any_io_executor udpChannel::executor(client& c) {
  std::lock_guard g(udpMu);
  if (!ex) ex = connectionExecutor(c);
  return ex;
}

void udpChannel::closeSocket(bool clearReady) {
  async::DatagramConnPtr sock;
  {
    std::lock_guard g(udpMu);
    sock = std::exchange(udpConn, nullptr);
    if (clearReady) udpReady = false;
  }
  if (sock) sock->close();
}

void udpChannel::closeSocketIf(const async::DatagramConnPtr& expected) {
  {
    std::lock_guard g(udpMu);
    // A later set-up's socket is not this task's to give up.
    if (udpConn != expected) return;
    udpConn = nullptr;
  }
  expected->close();
}

}  // namespace velmora
