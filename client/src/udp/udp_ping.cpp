// The legacy channel's keep-alive ping. A silence longer than the limit is
// reported once and sends the handshake again until the server answers;
// nothing is closed or reopened.
#include "control/control_session.hpp"
#include "async/tuple_token.hpp"
#include "core/log.hpp"
#include "tunnel/udp_packet.hpp"
#include "udp/udp_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <utility>

namespace velmora {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using async::Clock;

namespace {

using async::kTok;

// The send time the server echoes: Unix nanoseconds, big-endian.
std::array<std::uint8_t, 8> sendTimePayload() {
  const auto ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  std::array<std::uint8_t, 8> out;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(ns >> (56 - 8 * i));
  return out;
}

// True when this check reported a new silence.
bool checkUDPPingTimeout(udpChannel& u, std::chrono::nanoseconds silence) {
  {
    std::lock_guard g(u.udpCtrlMu);
    if (Clock::now() - u.udpLastPong <= silence) {
      u.udpControlWarned = false;
      return false;
    }
    if (u.udpControlWarned) return false;
    u.udpControlWarned = true;
  }
  logLine("[client] UDP control timeout (>" + formatDuration(silence) + ")");
  return true;
}

asio::awaitable<void> udpPingLoop(client& c, controlSessionPtr s, std::shared_ptr<async::Signal> stop) {
  const udpTimings& t = c.cfg.limits.udp;
  const auto period = std::chrono::duration_cast<Clock::duration>(t.ping);
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  auto next = Clock::now() + period;
  for (;;) {
    ticker.expires_at(next);
    auto woke = co_await (s->done.wait(kTok) || stop->wait(kTok) || ticker.async_wait(kTok));
    if (woke.index() != 2) co_return;
    // A ticker drops the ticks it could not deliver rather than bursting.
    next += period;
    if (const auto now = Clock::now(); next <= now) next = now + period;
    (void)co_await writeUDP(s, tunnel::kUDPPing, "", sendTimePayload());
    // The server may no longer know the client's address (a NAT that
    // rebound, a new network): a handshake from the address the client has
    // now is what makes it the tunnel's again.
    if (checkUDPPingTimeout(s->udp, t.pingSilence)) resumeUDPHandshake(c, s);
  }
}

}  // namespace

void startUDPPing(client& c, const controlSessionPtr& s) {
  udpChannel& u = s->udp;
  auto stop = std::make_shared<async::Signal>();
  {
    std::lock_guard g(u.udpCtrlMu);
    if (u.udpPingStop) return;
    u.udpPingStop = stop;
    u.udpLastPong = Clock::now();
    u.udpControlWarned = false;
  }
  u.udpWorkers.spawn(u.executor(c), [&c, s, stop] { return udpPingLoop(c, s, stop); });
}

void stopUDPPing(udpChannel& u) {
  std::shared_ptr<async::Signal> stop;
  {
    std::lock_guard g(u.udpCtrlMu);
    stop = std::exchange(u.udpPingStop, nullptr);
    u.udpControlWarned = false;
  }
  if (stop) stop->close();
}

void handleUDPPong(udpChannel& u, std::span<const std::uint8_t> payload) {
  // Any pong that carries a send time counts; it is not matched to a ping.
  if (payload.size() < 8) return;
  std::lock_guard g(u.udpCtrlMu);
  u.udpLastPong = Clock::now();
  u.udpControlWarned = false;
}

}  // namespace velmora
