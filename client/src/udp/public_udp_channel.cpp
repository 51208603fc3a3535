/*
 * Brings up the public UDP channel, frames and checks its datagrams, and tears it down. setUp
 * dials the server, publishes the new publicUDPClient in current_, runs its handshake, reports
 * "udp_ready" over the control connection and only then spawns readLoop. The handshake and the
 * later tasks share writeFrame for sending and decodeFrame for receiving. Coroutines interleave at
 * each co_await, so code that resumes tests `closed`, which shutdown sets before it closes the
 * sockets; onClose then joins the tasks.
 */
#include "udp/public_udp_channel.hpp"

#include "async/conn_errors.hpp"
#include "control/control_session.hpp"
#include "core/client.hpp"
#include "control/json_writer.hpp"
#include "platform/udp_options.hpp"
#include "udp/send_buffer.hpp"
#include "udp/udp_address.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace velmora {

namespace asio = boost::asio;
using async::Clock;

async::Error closedConnError() { return async::Error::fromCode(make_error_code(async::ConnErrc::closed)); }

publicUDPClient::publicUDPClient(client& owner_, publicUDPChannel& holder_, controlSession& session,
                                 async::DatagramConnPtr socket, const registration& reg)
    : c(owner_),
      holder(holder_),
      owner(session),
      conn(std::move(socket)),
      encoder(session.enc),
      control(session.control),
      clientID(reg.clientID),
      secret(reg.udpSecret),
      localAddr(reg.localAddr),
      limits(owner_.cfg.limits.udp) {}

namespace {

// The handshake's state between datagrams: the cookie of the last usable
// CHALLENGE, and whether the server has let the client in.
struct handshakeStep {
  std::vector<std::uint8_t> cookie;
  bool accepted = false;
};

// What one accepted handshake frame asks for: nothing, a RESPONSE now, or
// the end of the handshake.
enum class handshakeAction { ignore, respond, ready };

// A READY counts only once a cookie is held, so one that arrives before any CHALLENGE is ignored.
// A later CHALLENGE replaces the cookie and asks for another RESPONSE.
handshakeAction onHandshakeFrame(handshakeStep& st, const tunnel::PublicUDPFrameView& f) {
  if (!f.SessionID.empty()) return handshakeAction::ignore;
  if (f.Kind == tunnel::kPublicUDPChallenge && f.Payload.size() == kPublicUDPCookieSize) {
    st.cookie.assign(f.Payload.begin(), f.Payload.end());
    return handshakeAction::respond;
  }
  if (f.Kind == tunnel::kPublicUDPReady && f.Payload.empty() && !st.cookie.empty()) return handshakeAction::ready;
  return handshakeAction::ignore;
}

}  // namespace

// Repeats HELLO until a cookie is held, then RESPONSE, one send per interval, until READY, the
// timeout or the attempt limit. With a 500 ms interval and a 3 s timeout that is about six sends;
// with 100 ms and 10 s, the 32 attempts run out first, after about 3.2 s.
asio::awaitable<async::Error> publicUDPClient::handshake(std::chrono::nanoseconds interval,
                                                         std::chrono::nanoseconds timeout) {
  if (interval <= interval.zero() || timeout <= timeout.zero()) {
    co_return async::Error("invalid public UDP handshake deadline");
  }
  const auto deadline = Clock::now() + timeout;
  conn->setWriteDeadline(deadline);
  // Every way out leaves the socket without deadlines: the receive task
  // sets its own, and a stale write deadline would fail its first probe.
  struct clearDeadlines {
    async::DatagramConn& conn;
    ~clearDeadlines() { conn.setDeadline(async::kNoDeadline); }
  } clearOnExit{*conn};

  std::vector<std::uint8_t> buf(kUDPReceiveBuffer);
  std::vector<std::uint8_t> body(tunnel::kPublicUDPMaxFrame);
  handshakeStep st;
  for (int attempts = 0; attempts < kPublicUDPHandshakeAttempts && Clock::now() < deadline;) {
    const bool hello = st.cookie.empty();
    if (auto err = co_await writeFrame(hello ? tunnel::kPublicUDPHello : tunnel::kPublicUDPResponse, "", st.cookie)) {
      co_return err;
    }
    // Set once per send: ignored or undecodable datagrams do not prolong the wait, and the last
    // wait is cut at the overall deadline.
    conn->setReadDeadline(std::min(Clock::now() + std::chrono::duration_cast<Clock::duration>(interval), deadline));
    for (;;) {
      auto r = co_await conn->readSome(asio::buffer(buf));
      if (r.ec == asio::error::timed_out) {
        ++attempts;
        break;
      }
      if (r.ec) co_return async::Error::fromCode(r.ec);
      auto frame = decodeFrame(std::span(buf.data(), r.bytes), body);
      if (!frame) continue;
      switch (onHandshakeFrame(st, *frame)) {
        case handshakeAction::ignore:
          break;
        case handshakeAction::respond:
          if (auto err = co_await writeFrame(tunnel::kPublicUDPResponse, "", st.cookie)) co_return err;
          break;
        case handshakeAction::ready:
          // A shutdown during the waits above is final; without this test a closed client would be
          // marked ready.
          if (closed) co_return closedConnError();
          ready = true;
          co_return async::Error{};
      }
    }
  }
  co_return async::Error("public UDP handshake timed out");
}

asio::awaitable<async::Error> publicUDPClient::writeFrame(std::uint8_t kind, std::string_view sessionID,
                                                          std::span<const std::uint8_t> payload) {
  if (kind == tunnel::kPublicUDPData && payload.size() > tunnel::kPublicUDPMaxDataPayload) {
    co_return async::Error("public UDP payload exceeds client limit");
  }
  sendBuffer frame;
  auto& bytes = frame.bytes();
  // The buffer is sized from the ID and payload lengths before encoding; only the `*written` bytes
  // the encoder reports are sent.
  bytes.resize(tunnel::PublicUDPFrameSize(sessionID.size(), payload.size()));
  auto written = tunnel::EncodePublicUDPInto(secret, clientID, kind, sessionID, tunnel::kPublicUDPClientToServer,
                                             payload, bytes);
  if (!written) co_return written.error();
  conn->setWriteDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(limits.frameWrite));
  auto r = co_await conn->write(asio::buffer(bytes.data(), *written));
  if (r.ec) co_return async::Error::fromCode(r.ec);
  co_return async::Error{};
}

std::optional<tunnel::PublicUDPFrameView> publicUDPClient::decodeFrame(std::span<const std::uint8_t> datagram,
                                                                       std::span<std::uint8_t> body) {
  if (!tunnel::IsPublicUDPFrame(datagram)) return std::nullopt;
  auto frame = tunnel::DecodePublicUDPInto(secret, datagram, tunnel::kPublicUDPServerToClient, body);
  if (!frame) return std::nullopt;
  // Only frames that are authentic and ours reach the guard, so forged
  // traffic cannot push real nonces out of its window.
  if (frame->ClientID != clientID) return std::nullopt;
  // Accepting records the nonce, so this test comes last and a second decode of the same datagram
  // yields nothing.
  if (!replay.Accept(frame->Nonce)) return std::nullopt;
  return *frame;
}

void publicUDPClient::shutdown() {
  if (closed) return;
  ready = false;
  closed = true;
  conn->close();
  // The server is not told: the channel itself is going, and with it every
  // session the server holds for it.
  for (auto& [id, session] : std::exchange(sessions, {})) session->conn->close();
  countSessions();
  holder.lost(*this);
}

void publicUDPClient::countSessions() { holder.countSessions(sessions.size()); }

// The channel and all its sessions share the service's connection loop: a
// datagram goes from one socket to another without a thread hop.
publicUDPChannel::publicUDPChannel(client& c, controlSession& s)
    : tunnelService(connectionExecutor(c)), c_(c), owner_(s) {}

// The client-wide statistic moves by the difference from this channel's previous count: going from
// 5 sessions to 3 adds -2. The casts to a signed type let the difference be negative.
void publicUDPChannel::countSessions(std::size_t n) {
  const auto was = static_cast<std::int64_t>(sessionCount_.exchange(n));
  c_.stats.publicUDPSessions.fetch_add(static_cast<std::int64_t>(n) - was);
}

void publicUDPChannel::lost(const publicUDPClient& ch) {
  // Compared by address, so a client that is no longer the current one cannot clear the flag.
  if (current_.load().get() == &ch) ready_ = false;
}

asio::awaitable<async::Error> publicUDPChannel::onOpen() {
  if (auto err = co_await setUp()) co_return async::Error::wrap("public UDP setup", err);
  co_return async::Error{};
}

asio::awaitable<async::Error> publicUDPChannel::setUp() {
  auto dialed = co_await dialUDP(executor(), c_.cfg.serverAddr, c_.cfg.limits.localDial);
  if (!dialed) co_return dialed.error();
  setUDPBuffers(**dialed, kUDPChannelBuffer);

  auto ch = std::make_shared<publicUDPClient>(c_, *this, owner_, *dialed, *owner_.reg);
  // Published before the handshake, so that onClose can find and shut down a client still waiting
  // in it. An "udp_open" arriving this early is refused, because the client's own `ready` is still
  // false.
  current_.store(ch);
  ready_ = false;
  const udpTimings& t = c_.cfg.limits.udp;
  if (auto err = co_await ch->handshake(t.publicHandshakeWait, t.publicHandshakeLimit)) {
    ch->shutdown();
    co_return err;
  }
  tunnel::Message readyMsg;
  readyMsg.Type = "udp_ready";
  if (auto err = co_await ch->encoder->Encode(readyMsg)) {
    ch->shutdown();
    co_return err;
  }
  // The channel may have shut while "udp_ready" was being sent; no receive task is started on a
  // closed socket then.
  if (ch->closed) co_return closedConnError();
  // The running coroutine refers to the client only through `this`; the captures keep the client
  // and the control session alive for the task.
  ch->workers.spawn(executor(), [ch, keep = owner_.shared_from_this()] { return ch->readLoop(); });
  ready_ = true;
  co_return async::Error{};
}

asio::awaitable<bool> publicUDPChannel::onMessage(tunnel::Message& msg) {
  auto ch = current_.load();
  if (msg.Type == "udp_open") {
    if (ch) (void)co_await ch->openSession(std::move(msg));
  } else if (msg.Type == "udp_close") {
    // With no expected session, whichever one holds the ID is closed, and no notice goes back
    // since the server asked for it.
    if (ch) co_await ch->closeSession(std::move(msg.ID), nullptr, false);
  } else {
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> publicUDPChannel::onClose() {
  auto ch = current_.load();
  // Detached first, so a repeated call finds nothing to do; the local `ch` keeps the client alive
  // until its tasks are joined.
  current_.store(nullptr);
  ready_ = false;
  if (!ch) co_return;
  ch->shutdown();
  ch->workers.close();
  co_await ch->workers.join(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> publicUDPChannel::onAbandon() { co_await onClose(); }

}  // namespace velmora
