// Sessions of the legacy UDP channel: one socket toward the local service per
// remote peer, a reader that carries the service's answers back, and the
// backend wait that closes a session whose service stopped answering.
#include "async/conn_errors.hpp"
#include "async/tuple_token.hpp"
#include "control/control_session.hpp"
#include "core/client.hpp"
#include "control/json_writer.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "tunnel/udp_cipher.hpp"
#include "tunnel/udp_packet.hpp"
#include "udp/send_buffer.hpp"
#include "udp/udp_address.hpp"
#include "udp/udp_channel.hpp"

#include <boost/asio/as_tuple.hpp>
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

}  // namespace

udpSessionPtr udpChannel::find(std::string_view id) const {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

// The dashboard and the metrics read the count from their own threads.
void udpChannel::countSessions() {
  const auto n = static_cast<std::int64_t>(sessions_.size());
  c_.stats.legacyUDPSessions.fetch_add(n - static_cast<std::int64_t>(sessionCount_.exchange(n)));
}

// Seals (when the tunnel has a secret) and sends one datagram of the local
// service. `datagram` and `id` are read before the first wait, so the
// caller's buffer is free again as soon as this first waits.
asio::awaitable<void> udpChannel::sendData(std::string_view id, std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) co_return;
  sendBuffer packet;
  auto& bytes = packet.bytes();
  std::size_t sent = datagram.size();
  if (!reg_->udpSecret.empty()) {
    // The payload is sealed straight into its place in the packet.
    const std::size_t head = tunnel::udpMessageHeadSize(tunnel::kUDPData, reg_->key, id);
    sent += tunnel::kUDPSealOverhead;
    bytes.resize(head + sent);
    tunnel::writeUDPMessageHead(bytes, tunnel::kUDPData, reg_->key, id);
    if (auto err = tunnel::SealUDP(reg_->udpSecret, datagram, std::span(bytes).subspan(head))) {
      logLine("[client] mã hóa UDP lỗi: " + err.text());
      co_return;
    }
  } else {
    tunnel::buildUDPMessage(bytes, tunnel::kUDPData, reg_->key, id, datagram);
  }
  if (auto err = co_await writePacket(bytes)) {
    logLine("[client] gửi udp_data lỗi: " + err.text());
    co_return;
  }
  c_.stats.bytesUp.fetch_add(sent);
}

// Both notices go out on every call: the close packet may be lost, the
// message may find the control connection gone.
asio::awaitable<void> udpChannel::sendClose(std::string id) {
  if (auto err = co_await write(tunnel::kUDPClose, id, {})) {
    logLine("[client] gửi udp_close lỗi: " + err.text());
  }
  (void)co_await owner_.enc->Encode(udpNotice("udp_close", std::move(id)));
}

void udpChannel::startBackendWait(std::string_view id) {
  auto session = find(id);
  if (!session) return;
  session->waitPending = true;
  session->waitUntil = Clock::now() + std::chrono::duration_cast<Clock::duration>(c_.cfg.limits.udp.backendWait);
  session->idleCount = 0;
  // A watcher already timing an earlier wait finds the new deadline when it
  // wakes; only one asleep for good needs a nudge.
  if (session->watcherIdle) {
    session->watcherIdle = false;
    session->wake.cancel();
  }
}

void udpChannel::cancelBackendWait(std::string_view id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end() || !it->second->waitPending) return;
  it->second->waitPending = false;
  it->second->idleCount = 0;
}

// Removes `session` only while the table still files it under its ID: a
// session replaced by a newer one with the same ID ends without touching the
// newer one and without telling the server.
asio::awaitable<void> udpChannel::removeThis(udpSessionPtr session) {
  auto it = sessions_.find(session->id);
  if (it == sessions_.end() || it->second != session) co_return;
  sessions_.erase(it);
  countSessions();
  session->Close();
  co_await sendClose(session->id);
}

asio::awaitable<void> udpChannel::backendTimeout(udpSessionPtr session) {
  logLine("[client] backend không phản hồi cho phiên " + session->id + " (remote " + session->remoteAddr +
          ") - đóng phiên");
  session->capture.finish("the local service did not answer");
  (void)co_await owner_.enc->Encode(udpNotice("udp_idle", session->id));
  co_await removeThis(session);
}

// The session's backend wait: asleep while none is pending, otherwise
// until the deadline; the third expiry in a row closes the session.
asio::awaitable<void> udpChannel::backendWatch(udpSessionPtr session) {
  const auto wait = std::chrono::duration_cast<Clock::duration>(c_.cfg.limits.udp.backendWait);
  for (;;) {
    if (session->closed.closed()) co_return;
    session->watcherIdle = !session->waitPending;
    session->wake.expires_at(session->watcherIdle ? Clock::time_point::max() : session->waitUntil);
    co_await session->wake.async_wait(kTok);
    session->watcherIdle = false;
    if (session->closed.closed()) co_return;
    const auto now = Clock::now();
    if (!session->waitPending || now < session->waitUntil) continue;
    if (++session->idleCount < kUDPBackendWaits) {
      session->waitUntil = now + wait;
      continue;
    }
    session->waitPending = false;
    co_await backendTimeout(session);
  }
}

asio::awaitable<void> udpChannel::readLocal(udpSessionPtr session) {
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
    cancelBackendWait(session->id);
    if (auto* seen = session->capture.counters()) seen->up.fetch_add(r.bytes, std::memory_order_relaxed);
    co_await sendData(session->id, std::span(buf.data(), r.bytes));
  }
  if (failed != make_error_code(async::ConnErrc::closed)) {
    logLine("[client] đọc UDP backend lỗi: " + failed.message());
    session->capture.fail(failed.message());
  }
  co_await removeThis(session);
}

// Refuses `id` when the table is full and does not file it already; the
// refusal is logged once for each run of refusals at the limit.
udpChannel::admission udpChannel::admit(const std::string& id) {
  if (sessions_.size() < kUDPMaxSessions || sessions_.contains(id)) {
    sessionsFull_ = false;
    return admission::open;
  }
  return std::exchange(sessionsFull_, true) ? admission::fullQuiet : admission::full;
}

asio::awaitable<void> udpChannel::refuse(std::string id, bool logIt) {
  if (logIt) {
    logLine("[client] phiên UDP " + id + " bị từ chối: đã mở đủ " + std::to_string(kUDPMaxSessions) + " phiên");
  }
  co_await sendClose(std::move(id));
}

udpClientSession::udpClientSession(std::string id_, async::DatagramConnPtr conn_, std::string remoteAddr_)
    : id(std::move(id_)), conn(std::move(conn_)), remoteAddr(std::move(remoteAddr_)), wake(conn->executor()) {}

void udpClientSession::Close() {
  if (!closeOnce.claim()) return;
  closed.close();
  wake.cancel();
  conn->close();
}

asio::awaitable<void> udpChannel::open(tunnel::Message msg) {
  if (trimSpace(msg.ID).empty()) co_return;
  if (!msg.Protocol.empty() && asciiLower(msg.Protocol) != "udp") co_return;
  // Each session costs a socket and two tasks: a flood of remote addresses
  // must not take the client's descriptors and memory with it.
  if (auto a = admit(msg.ID); a != admission::open) {
    co_await refuse(msg.ID, a == admission::full);
    co_return;
  }

  auto remote = co_await resolveUDPAddr(reg_->localAddr, c_.cfg.limits.localDial);
  if (!remote) {
    logLine("[client] resolve backend UDP lỗi: " + remote.error().text());
    co_await sendClose(msg.ID);
    co_return;
  }
  auto opened = openUDP(executor(), *remote);
  if (!opened) {
    std::ostringstream addr;
    addr << *remote;
    logLine("[client] không kết nối được backend UDP " + addr.str() + ": " + opened.error().text());
    co_await sendClose(msg.ID);
    co_return;
  }
  auto session = std::make_shared<udpClientSession>(msg.ID, *opened, std::string(trimSpace(msg.RemoteAddr)));
  if (c_.inspector) {
    session->capture = connectionCapture(c_.inspector, captureKind::udp, msg.ID, session->remoteAddr,
                                         "legacy channel to " + reg_->localAddr);
  }
  // The look-up waited; the limit is checked again where the session is
  // filed.
  if (auto a = admit(msg.ID); a != admission::open) {
    session->conn->close();
    co_await refuse(msg.ID, a == admission::full);
    co_return;
  }
  auto& slot = sessions_[session->id];
  // A repeated ID replaces the session quietly: the server asked for it.
  if (slot) slot->Close();
  slot = session;
  countSessions();
  c_.stats.totalUDPSessions.fetch_add(1);
  workers_.spawn(executor(), [this, keep = keep(), session] { return readLocal(session); });
  workers_.spawn(executor(), [this, keep = keep(), session] { return backendWatch(session); });
}

asio::awaitable<void> udpChannel::closeByServer(std::string id) {
  if (trimSpace(id).empty()) co_return;
  if (auto session = find(id)) session->capture.finish("closed by the server");
  co_await remove(std::move(id), false);
}

asio::awaitable<void> udpChannel::deliver(std::string_view id, std::span<const std::uint8_t> payload,
                                          std::span<std::uint8_t> scratch) {
  if (payload.empty()) co_return;
  if (!reg_->udpSecret.empty()) {
    auto opened = tunnel::OpenUDP(reg_->udpSecret, payload, scratch);
    if (!opened) co_return;
    payload = scratch.first(*opened);
  }
  auto session = find(id);
  if (!session) co_return;
  auto w = co_await session->conn->write(asio::buffer(payload.data(), payload.size()));
  if (w.ec) {
    logLine("[client] ghi về backend UDP lỗi: " + w.ec.message());
    session->capture.fail(w.ec.message());
    co_await remove(std::string(id), true);
    co_return;
  }
  startBackendWait(id);
  c_.stats.bytesDown.fetch_add(payload.size());
  if (auto* seen = session->capture.counters()) seen->down.fetch_add(payload.size(), std::memory_order_relaxed);
}

asio::awaitable<void> udpChannel::remove(std::string id, bool notify) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) co_return;
  udpSessionPtr session = std::move(it->second);
  sessions_.erase(it);
  countSessions();
  session->Close();
  if (notify) co_await sendClose(std::move(id));
}

void udpChannel::closeAllSessions() {
  for (auto& [id, session] : std::exchange(sessions_, {})) {
    session->waitPending = false;
    session->Close();
  }
  countSessions();
}

}  // namespace velmora
