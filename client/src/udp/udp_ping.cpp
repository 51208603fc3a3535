// The legacy channel's keep-alive ping. A ping without a pong by the next
// one sends a handshake; a silence longer than the limit is reported once
// and sends the handshake again until the server answers. Nothing is closed
// or reopened.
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

}  // namespace

// True when this check reported a new silence.
bool udpChannel::checkPingTimeout(std::chrono::nanoseconds silence) {
  if (Clock::now() - lastPong_ <= silence) {
    controlWarned_ = false;
    return false;
  }
  if (std::exchange(controlWarned_, true)) return false;
  logLine("[client] UDP control timeout (>" + formatDuration(silence) + ")");
  return true;
}

// Records a ping about to go out; true when the one before it has had no
// pong by now, a whole period later.
bool udpChannel::previousPingUnanswered() {
  const bool unanswered = lastPing_ != Clock::time_point{} && lastPong_ < lastPing_;
  lastPing_ = Clock::now();
  pongSeen_ = false;
  return unanswered;
}

asio::awaitable<void> udpChannel::pingLoop(std::shared_ptr<async::Signal> stop) {
  const udpTimings& t = c_.cfg.limits.udp;
  const auto period = std::chrono::duration_cast<Clock::duration>(t.ping);
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  auto next = Clock::now() + period;
  for (;;) {
    ticker.expires_at(next);
    auto woke = co_await (owner_.done.wait(kTok) || stop->wait(kTok) || ticker.async_wait(kTok));
    if (woke.index() != 2) co_return;
    // A ticker drops the ticks it could not deliver rather than bursting.
    next += period;
    if (const auto now = Clock::now(); next <= now) next = now + period;
    const bool missed = previousPingUnanswered();
    (void)co_await write(tunnel::kUDPPing, "", sendTimePayload());
    // The server may no longer know the client's address (a NAT that
    // rebound, a new network): a handshake from the address the client has
    // now is what makes it the tunnel's again. One goes out as soon as a
    // ping has gone unanswered, rounds of them once the silence is reported.
    if (checkPingTimeout(t.pingSilence)) {
      resumeHandshake();
    } else if (missed) {
      co_await nudgeHandshake();
    }
  }
}

void udpChannel::startPing() {
  if (pingStop_) return;
  auto stop = std::make_shared<async::Signal>();
  pingStop_ = stop;
  lastPong_ = Clock::now();
  lastPing_ = {};
  controlWarned_ = false;
  workers_.spawn(executor(), [this, keep = keep(), stop] { return pingLoop(stop); });
}

void udpChannel::stopPing() {
  controlWarned_ = false;
  if (auto stop = std::exchange(pingStop_, nullptr)) stop->close();
}

void udpChannel::onPong(std::span<const std::uint8_t> payload) {
  // Any pong that carries a send time counts; it is not matched to a ping.
  if (payload.size() < 8) return;
  lastPong_ = Clock::now();
  pongSeen_ = lastPing_ != Clock::time_point{};
  controlWarned_ = false;
}

}  // namespace velmora
