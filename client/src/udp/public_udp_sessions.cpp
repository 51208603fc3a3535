// Sessions of the public UDP channel: opened on the server's request, one
// task each carrying the local service's answers back, and the channel's
// receive task, which delivers the server's frames and keeps the channel
// alive.
#include "async/conn_errors.hpp"
#include "control/control_session.hpp"
#include "control/json_writer.hpp"
#include "core/text.hpp"
#include "tunnel/public_udp_session_id.hpp"
#include "udp/public_udp_channel.hpp"
#include "udp/udp_address.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>

namespace velmora {

namespace asio = boost::asio;
using async::Clock;

namespace {

Clock::time_point after(std::chrono::nanoseconds d) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
}

std::chrono::nanoseconds orDefault(std::chrono::nanoseconds d, std::chrono::nanoseconds fallback) {
  return d > d.zero() ? d : fallback;
}

tunnel::Message udpMessage(std::string type, std::string id) {
  tunnel::Message m;
  m.Type = std::move(type);
  m.ID = std::move(id);
  return m;
}

tunnel::Message udpCloseMessage(std::string id) {
  tunnel::Message m = udpMessage("udp_close", std::move(id));
  m.Protocol = "udp";
  return m;
}

}  // namespace

asio::awaitable<async::Error> publicUDPClient::openSession(tunnel::Message request) {
  const std::string id = request.ID;
  if (!tunnel::validPublicUDPSessionID(id) || (!request.Protocol.empty() && asciiLower(request.Protocol) != "udp")) {
    co_return async::Error("invalid public UDP session");
  }
  if (closed || !ready) co_return closedConnError();
  const bool known = sessions.contains(id);
  const std::size_t open = sessions.size();
  // An "udp_open" the server repeats (its answer got lost) is confirmed again
  // without a second socket.
  if (known || open >= kPublicUDPMaxSessions) {
    // Named: a temporary chosen by ?: does not live across the await with
    // GCC 12.
    const tunnel::Message answer = known ? udpMessage("udp_opened", id) : udpCloseMessage(id);
    async::Error sent = co_await encoder->Encode(answer);
    co_return sent;
  }

  auto dialed = co_await dialUDP(conn->executor(), localAddr, c.cfg.limits.localDial);
  if (!dialed) {
    co_await notifyClose(id);
    co_return dialed.error();
  }
  auto session = std::make_shared<publicUDPClientSession>(id, *dialed);
  session->conn->setReadDeadline(after(limits.sessionIdle));
  if (c.inspector) {
    session->capture = connectionCapture(c.inspector, captureKind::udp, id, trimSpace(request.RemoteAddr),
                                         "public channel to " + localAddr);
  }

  // Dialling waited: the channel may have shut, filled up or gained this
  // very ID meanwhile.
  bool admitted = false;
  if (!closed && ready && sessions.size() < kPublicUDPMaxSessions && !sessions.contains(id)) {
    sessions.emplace(id, session);
    admitted = workers.spawn(conn->executor(), [self = shared_from_this(), session, keep = owner.shared_from_this()] {
      return self->readLocal(session);
    });
    if (!admitted) sessions.erase(id);
    countSessions();
  }
  if (!admitted) {
    session->conn->close();
    co_return async::Error("public UDP session no longer available");
  }
  c.stats.totalUDPSessions.fetch_add(1);
  if (auto err = co_await encoder->Encode(udpMessage("udp_opened", id))) {
    co_await closeSession(id, session, false);
    co_return err;
  }
  co_return async::Error{};
}

asio::awaitable<void> publicUDPClient::readLoop() {
  const auto keepalive = std::chrono::duration_cast<Clock::duration>(orDefault(limits.keepalive, std::chrono::seconds(20)));
  const auto liveness = std::chrono::duration_cast<Clock::duration>(orDefault(limits.liveness, std::chrono::seconds(60)));
  const auto rejoinWait = std::chrono::duration_cast<Clock::duration>(limits.publicHandshakeWait);
  // Both kept for the channel's life: a datagram is opened from the first
  // into the second and handled there.
  std::vector<std::uint8_t> buf(kUDPReceiveBuffer);
  std::vector<std::uint8_t> body(tunnel::kPublicUDPMaxFrame);
  // The probe is due `keepalive` after the last accepted frame (or the last
  // probe); the channel is lost `liveness` after the last accepted frame
  // that proves the server reaches the client. Datagrams that fail to
  // decode move neither. The read deadline is moved only when it passes,
  // not per datagram: then it is caught up with both stamps, or acted on.
  auto lastHeard = Clock::now();
  auto waitFrom = lastHeard;
  // The cookie of a challenge that came after the handshake: the server
  // answers a frame from an address it does not know with one, so the
  // client's address has changed (a NAT that rebound, a new network).
  // While it is held, RESPONSE takes the place of the probe, at the
  // handshake's pace, until READY makes the new address the tunnel's.
  std::vector<std::uint8_t> cookie;
  const auto due = [&] { return std::min(waitFrom + (cookie.empty() ? keepalive : rejoinWait), lastHeard + liveness); };
  conn->setReadDeadline(due());
  for (;;) {
    auto r = co_await conn->readSome(asio::buffer(buf));
    if (r.ec == asio::error::timed_out) {
      const auto now = Clock::now();
      if (now >= lastHeard + liveness) break;  // the server is gone
      if (now >= due()) {
        // HELLO, or the RESPONSE that carries the held cookie.
        const auto kind = cookie.empty() ? tunnel::kPublicUDPHello : tunnel::kPublicUDPResponse;
        async::Error sent = co_await writeFrame(kind, "", cookie);
        if (sent) break;
        waitFrom = Clock::now();
      }
      conn->setReadDeadline(due());
      continue;
    }
    if (r.ec) break;
    auto frame = decodeFrame(std::span(buf.data(), r.bytes), body);
    if (!frame) continue;
    if (frame->Kind == tunnel::kPublicUDPChallenge) {
      // Authentic, but it says the server does not reach the client where
      // it is: no proof of life.
      if (!frame->SessionID.empty() || frame->Payload.size() != kPublicUDPCookieSize) continue;
      cookie.assign(frame->Payload.begin(), frame->Payload.end());
      if (co_await writeFrame(tunnel::kPublicUDPResponse, "", cookie)) break;
      waitFrom = Clock::now();
      conn->setReadDeadline(due());
      continue;
    }
    waitFrom = lastHeard = Clock::now();
    if (frame->Kind == tunnel::kPublicUDPReady && frame->SessionID.empty() && frame->Payload.empty()) {
      // The keep-alive answer, or the end of a handshake from a new address.
      if (!cookie.empty()) {
        cookie.clear();
        conn->setReadDeadline(due());
      }
      continue;
    }
    if (!tunnel::validPublicUDPSessionID(frame->SessionID)) continue;
    if (frame->Kind == tunnel::kPublicUDPData) {
      co_await deliver(frame->SessionID, frame->Payload);
    } else if (frame->Kind == tunnel::kPublicUDPClose) {
      if (auto it = sessions.find(frame->SessionID); it != sessions.end()) it->second->capture.finish("closed by the server");
      co_await closeSession(std::string(frame->SessionID), nullptr, false);
    }
  }
  shutdown();
  // Ends the control session: its clean-up detaches this channel and the
  // supervisor registers afresh, with a new channel.
  control->close();
}

asio::awaitable<void> publicUDPClient::deliver(std::string_view sessionID, std::span<const std::uint8_t> payload) {
  publicUDPSessionPtr session;
  if (auto it = sessions.find(sessionID); it != sessions.end()) session = it->second;
  const auto n = payload.size();
  if (!session || n == 0 || n > tunnel::kPublicUDPMaxDataPayload) co_return;
  session->conn->setWriteDeadline(after(limits.frameWrite));
  auto w = co_await session->conn->write(asio::buffer(payload.data(), n));
  if (w.ec) {
    session->capture.fail(w.ec.message());
    co_await closeSession(session->id, session, true);
    co_return;
  }
  // Traffic from the server alone keeps a session open.
  session->touch();
  c.stats.bytesDown.fetch_add(n);
  if (auto* seen = session->capture.counters()) seen->down.fetch_add(n, std::memory_order_relaxed);
}

asio::awaitable<void> publicUDPClient::readLocal(publicUDPSessionPtr session) {
  // Shared by every session reader on this thread: filled only once a
  // datagram is there and copied into its frame before the next wait.
  thread_local std::vector<std::uint8_t> buf(kUDPReceiveBuffer);
  const auto idle = std::chrono::duration_cast<Clock::duration>(limits.sessionIdle);
  for (;;) {
    auto r = co_await session->conn->receiveWhenReady(asio::buffer(buf));
    if (r.ec == asio::error::timed_out) {
      // Traffic since the deadline was set moves it on; otherwise the
      // session has been idle for the whole limit.
      const auto until = session->lastActivity() + idle;
      if (Clock::now() >= until) {
        session->capture.finish("idle");
        break;
      }
      session->conn->setReadDeadline(until);
      continue;
    }
    // A closed socket and every other error end the task.
    if (r.ec) break;
    if (r.bytes == 0 || r.bytes > tunnel::kPublicUDPMaxDataPayload) continue;
    session->touch();
    if (co_await writeFrame(tunnel::kPublicUDPData, session->id, std::span(buf.data(), r.bytes))) break;
    c.stats.bytesUp.fetch_add(r.bytes);
    if (auto* seen = session->capture.counters()) seen->up.fetch_add(r.bytes, std::memory_order_relaxed);
  }
  co_await closeSession(session->id, session, true);
}

asio::awaitable<void> publicUDPClient::closeSession(std::string id, publicUDPSessionPtr expected, bool notify) {
  auto it = sessions.find(id);
  // A finishing task only ever removes its own session, never a newer one
  // that reuses the ID.
  if (it == sessions.end() || (expected && it->second != expected)) co_return;
  publicUDPSessionPtr session = std::move(it->second);
  sessions.erase(it);
  countSessions();
  const bool notice = notify && !closed;
  session->conn->close();
  if (notice) co_await notifyClose(std::move(id));
}

asio::awaitable<void> publicUDPClient::notifyClose(std::string id) {
  if (closed) co_return;
  // Both notices are best effort: the server also ends idle sessions itself.
  co_await writeFrame(tunnel::kPublicUDPClose, id, {});
  co_await encoder->Encode(udpCloseMessage(std::move(id)));
}

}  // namespace velmora
