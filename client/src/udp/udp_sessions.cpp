// Sessions of the legacy UDP channel: one socket toward the local service per
// remote peer, a reader that carries the service's answers back, and the
// backend wait that closes a session whose service stopped answering.
#include "async/conn_errors.hpp"
#include "async/tuple_token.hpp"
#include "control/control_session.hpp"
#include "control/json_writer.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "tunnel/udp_cipher.hpp"
#include "tunnel/udp_packet.hpp"
#include "udp/public_udp_channel.hpp"
#include "udp/send_buffer.hpp"
#include "udp/udp_address.hpp"
#include "udp/udp_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sstream>
#include <utility>

namespace velmora {

namespace asio = boost::asio;
using async::Clock;

namespace {

using async::kTok;

tunnel::Message udpNotice(std::string type, std::string id) {
  tunnel::Message m;
  m.Type = std::move(type);
  m.ID = std::move(id);
  m.Protocol = "udp";
  return m;
}

udpSessionPtr findSession(udpChannel& u, std::string_view id) {
  std::lock_guard g(u.udpMu);
  auto it = u.udpSessions.find(id);
  return it == u.udpSessions.end() ? nullptr : it->second;
}

void wakeWatcher(const udpSessionPtr& session) {
  asio::post(session->wake->get_executor(), [wake = session->wake] { wake->cancel(); });
}

// Seals (when the tunnel has a secret) and sends one datagram of the local
// service. `datagram` and `id` are read before the first wait, so the
// caller's buffer is free again as soon as this first waits.
asio::awaitable<void> sendUDPData(client& c, controlSessionPtr s, std::string_view id,
                                  std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) co_return;
  sendBuffer packet;
  auto& bytes = packet.bytes();
  std::size_t sent = datagram.size();
  if (!s->reg->udpSecret.empty()) {
    // The payload is sealed straight into its place in the packet.
    const std::size_t head = tunnel::udpMessageHeadSize(tunnel::kUDPData, s->reg->key, id);
    sent += tunnel::kUDPSealOverhead;
    bytes.resize(head + sent);
    tunnel::writeUDPMessageHead(bytes, tunnel::kUDPData, s->reg->key, id);
    if (auto err = tunnel::SealUDP(s->reg->udpSecret, datagram, std::span(bytes).subspan(head))) {
      logLine("[client] mã hóa UDP lỗi: " + err.text());
      co_return;
    }
  } else {
    tunnel::buildUDPMessage(bytes, tunnel::kUDPData, s->reg->key, id, datagram);
  }
  if (auto err = co_await writeUDPPacket(s, bytes)) {
    logLine("[client] gửi udp_data lỗi: " + err.text());
    co_return;
  }
  c.stats.bytesUp.fetch_add(sent);
}

// Both notices go out on every call: the close packet may be lost, the
// message may find the control connection gone.
asio::awaitable<void> sendUDPClose(controlSessionPtr s, std::string id) {
  if (auto err = co_await writeUDP(s, tunnel::kUDPClose, id, {})) {
    logLine("[client] gửi udp_close lỗi: " + err.text());
  }
  (void)co_await s->enc->Encode(udpNotice("udp_close", std::move(id)));
}

void startBackendWait(client& c, udpChannel& u, std::string_view id) {
  udpSessionPtr session;
  {
    std::lock_guard g(u.udpMu);
    auto it = u.udpSessions.find(id);
    if (it == u.udpSessions.end()) return;
    auto& st = *it->second;
    st.waitPending = true;
    st.waitUntil = Clock::now() + std::chrono::duration_cast<Clock::duration>(c.cfg.limits.udp.backendWait);
    st.idleCount = 0;
    // A watcher already timing an earlier wait finds the new deadline when
    // it wakes; only one asleep for good needs a nudge.
    if (st.watcherIdle) {
      st.watcherIdle = false;
      session = it->second;
    }
  }
  if (session) wakeWatcher(session);
}

void cancelBackendWait(udpChannel& u, std::string_view id) {
  std::lock_guard g(u.udpMu);
  auto it = u.udpSessions.find(id);
  if (it == u.udpSessions.end() || !it->second->waitPending) return;
  it->second->waitPending = false;
  it->second->idleCount = 0;
}

// Removes `session` only while the table still files it under its ID: a
// session replaced by a newer one with the same ID ends without touching the
// newer one and without telling the server.
asio::awaitable<void> removeThisSession(controlSessionPtr s, udpSessionPtr session) {
  {
    std::lock_guard g(s->udp.udpMu);
    auto it = s->udp.udpSessions.find(session->id);
    if (it == s->udp.udpSessions.end() || it->second != session) co_return;
    s->udp.udpSessions.erase(it);
  }
  session->Close();
  co_await sendUDPClose(s, session->id);
}

asio::awaitable<void> handleBackendTimeout(controlSessionPtr s, udpSessionPtr session) {
  logLine("[client] backend không phản hồi cho phiên " + session->id + " (remote " + session->remoteAddr +
          ") - đóng phiên");
  (void)co_await s->enc->Encode(udpNotice("udp_idle", session->id));
  co_await removeThisSession(s, session);
}

// The session's backend wait: asleep while none is pending, otherwise
// until the deadline; the third expiry in a row closes the session.
asio::awaitable<void> backendWatch(client& c, controlSessionPtr s, udpSessionPtr session) {
  udpChannel& u = s->udp;
  const auto wait = std::chrono::duration_cast<Clock::duration>(c.cfg.limits.udp.backendWait);
  for (;;) {
    {
      std::lock_guard g(u.udpMu);
      if (session->closed.closed()) co_return;
      session->watcherIdle = !session->waitPending;
      // Armed before the lock is left: a wake-up posted after this point
      // runs after the wait has begun.
      session->wake->expires_at(session->watcherIdle ? Clock::time_point::max() : session->waitUntil);
    }
    co_await session->wake->async_wait(kTok);
    bool expired = false;
    {
      std::lock_guard g(u.udpMu);
      session->watcherIdle = false;
      if (session->closed.closed()) co_return;
      const auto now = Clock::now();
      if (session->waitPending && now >= session->waitUntil) {
        if (++session->idleCount < kUDPBackendWaits) {
          session->waitUntil = now + wait;
        } else {
          session->waitPending = false;
          expired = true;
        }
      }
    }
    if (expired) co_await handleBackendTimeout(s, session);
  }
}

asio::awaitable<void> readFromUDPLocal(client& c, controlSessionPtr s, udpSessionPtr session) {
  // One buffer for every session reader on this thread: a reader fills it
  // only once its datagram is there and copies it out before it waits
  // again, so an idle session holds no buffer at all.
  thread_local std::vector<std::uint8_t> buf(kUDPReceiveBuffer);
  boost::system::error_code failed;
  for (;;) {
    auto r = co_await session->conn->receiveWhenReady(asio::buffer(buf));
    if (r.ec) {
      failed = r.ec;
      break;
    }
    if (r.bytes == 0) continue;
    cancelBackendWait(s->udp, session->id);
    co_await sendUDPData(c, s, session->id, std::span(buf.data(), r.bytes));
  }
  if (failed != make_error_code(async::ConnErrc::closed)) logLine("[client] đọc UDP backend lỗi: " + failed.message());
  co_await removeThisSession(s, session);
}

// Refuses `id` when the table is full and does not file it already; the
// refusal is logged once for each run of refusals at the limit.
enum class admission { open, full, fullQuiet };

admission admit(udpChannel& u, const std::string& id) {
  std::lock_guard g(u.udpMu);
  if (u.udpSessions.size() < kUDPMaxSessions || u.udpSessions.contains(id)) {
    u.udpSessionsFull = false;
    return admission::open;
  }
  return std::exchange(u.udpSessionsFull, true) ? admission::fullQuiet : admission::full;
}

asio::awaitable<void> refuseSession(controlSessionPtr s, std::string id, admission why) {
  if (why == admission::full) {
    logLine("[client] phiên UDP " + id + " bị từ chối: đã mở đủ " + std::to_string(kUDPMaxSessions) + " phiên");
  }
  co_await sendUDPClose(std::move(s), std::move(id));
}

}  // namespace

udpClientSession::udpClientSession(std::string id_, async::DatagramConnPtr conn_, std::string remoteAddr_)
    : id(std::move(id_)),
      conn(std::move(conn_)),
      remoteAddr(std::move(remoteAddr_)),
      wake(std::make_shared<asio::steady_timer>(conn->executor())) {}

void udpClientSession::Close() {
  if (!closeOnce.claim()) return;
  closed.close();
  asio::post(wake->get_executor(), [wake = wake] { wake->cancel(); });
  conn->close();
}

asio::awaitable<void> handleUDPOpen(client& c, controlSessionPtr s, tunnel::Message msg) {
  if (s->reg->protocol != "udp") co_return;
  if (s->reg->publicUDPEnabled) {
    // The public channel answers by itself; its errors are its own.
    if (auto ch = s->publicUDP.current()) (void)co_await ch->openSession(std::move(msg));
    co_return;
  }
  if (trimSpace(msg.ID).empty()) co_return;
  if (!msg.Protocol.empty() && asciiLower(msg.Protocol) != "udp") co_return;
  // Each session costs a socket and two tasks: a flood of remote addresses
  // must not take the client's descriptors and memory with it.
  if (auto a = admit(s->udp, msg.ID); a != admission::open) {
    co_await refuseSession(s, msg.ID, a);
    co_return;
  }

  auto remote = co_await resolveUDPAddr(s->reg->localAddr, c.cfg.limits.localDial);
  if (!remote) {
    logLine("[client] resolve backend UDP lỗi: " + remote.error().text());
    co_await sendUDPClose(s, msg.ID);
    co_return;
  }
  auto opened = openUDP(s->udp.executor(c), *remote);
  if (!opened) {
    std::ostringstream addr;
    addr << *remote;
    logLine("[client] không kết nối được backend UDP " + addr.str() + ": " + opened.error().text());
    co_await sendUDPClose(s, msg.ID);
    co_return;
  }
  auto session = std::make_shared<udpClientSession>(msg.ID, *opened, std::string(trimSpace(msg.RemoteAddr)));
  // The look-up ran without the lock; the limit is checked again where the
  // session is filed.
  if (auto a = admit(s->udp, msg.ID); a != admission::open) {
    session->conn->close();
    co_await refuseSession(s, msg.ID, a);
    co_return;
  }
  {
    std::lock_guard g(s->udp.udpMu);
    auto& slot = s->udp.udpSessions[session->id];
    // A repeated ID replaces the session quietly: the server asked for it.
    if (slot) slot->Close();
    slot = session;
    c.stats.totalUDPSessions.fetch_add(1);
  }
  auto ex = session->conn->executor();
  s->udp.udpWorkers.spawn(ex, [&c, s, session] { return readFromUDPLocal(c, s, session); });
  s->udp.udpWorkers.spawn(ex, [&c, s, session] { return backendWatch(c, s, session); });
}

asio::awaitable<void> handleUDPClose(client& c, controlSessionPtr s, tunnel::Message msg) {
  co_await closeUDPSessionByServer(c, s, std::move(msg.ID));
}

asio::awaitable<void> closeUDPSessionByServer(client& c, controlSessionPtr s, std::string id) {
  if (s->reg->publicUDPEnabled) {
    if (auto ch = s->publicUDP.current()) co_await ch->closeSession(std::move(id), nullptr, false);
    co_return;
  }
  if (trimSpace(id).empty()) co_return;
  co_await removeUDPSession(c, s, std::move(id), false);
}

asio::awaitable<void> handleUDPDataPacket(client& c, controlSessionPtr s, std::string_view id,
                                          std::span<const std::uint8_t> payload, std::span<std::uint8_t> scratch) {
  if (payload.empty()) co_return;
  if (!s->reg->udpSecret.empty()) {
    auto opened = tunnel::OpenUDP(s->reg->udpSecret, payload, scratch);
    if (!opened) co_return;
    payload = scratch.first(*opened);
  }
  auto session = findSession(s->udp, id);
  if (!session) co_return;
  auto w = co_await session->conn->write(asio::buffer(payload.data(), payload.size()));
  if (w.ec) {
    logLine("[client] ghi về backend UDP lỗi: " + w.ec.message());
    co_await removeUDPSession(c, s, std::string(id), true);
    co_return;
  }
  startBackendWait(c, s->udp, id);
  c.stats.bytesDown.fetch_add(payload.size());
}

asio::awaitable<void> removeUDPSession(client&, controlSessionPtr s, std::string id, bool notify) {
  udpSessionPtr session;
  {
    std::lock_guard g(s->udp.udpMu);
    auto it = s->udp.udpSessions.find(id);
    if (it == s->udp.udpSessions.end()) co_return;
    session = std::move(it->second);
    s->udp.udpSessions.erase(it);
  }
  session->Close();
  if (notify) co_await sendUDPClose(s, std::move(id));
}

void closeAllUDPSessions(udpChannel& u) {
  std::map<std::string, udpSessionPtr, std::less<>> taken;
  {
    std::lock_guard g(u.udpMu);
    taken.swap(u.udpSessions);
    for (auto& [id, session] : taken) session->waitPending = false;
  }
  for (auto& [id, session] : taken) session->Close();
}

}  // namespace velmora
