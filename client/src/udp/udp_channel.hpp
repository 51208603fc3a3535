#pragma once
// The legacy UDP channel of a "udp" tunnel: one connected socket toward the
// server, its keep-alive ping, and one session toward the local UDP service
// per public peer. One channel lives for one control session.
//
// The channel's socket, every session socket, the session tasks and the
// ping share one connection loop (`ex`): a datagram goes from one socket to
// the other without a thread hop, and a session's timer is only touched
// there.
//
// Thread safety: every member may be called from any task; `udpMu` guards
// the socket, the session table and each session's backend wait,
// `udpCtrlMu` the ping. The two are never held together, and neither is
// held while a datagram or a control message is sent.
#include "async/datagram_conn.hpp"
#include "async/error.hpp"
#include "async/once_flag.hpp"
#include "async/signal.hpp"
#include "async/task_group.hpp"
#include "control/control_handler.hpp"
#include "core/registration.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct client;
class controlSession;
using controlSessionPtr = std::shared_ptr<controlSession>;

inline constexpr int kUDPHandshakeBurst = 3;
inline constexpr int kUDPHandshakeRetries = 20;
inline constexpr int kUDPBackendWaits = 3;
// Sessions open at once; one more is refused as the public channel refuses.
inline constexpr std::size_t kUDPMaxSessions = 128;

struct udpClientSession {
  udpClientSession(std::string id, async::DatagramConnPtr conn, std::string remoteAddr);

  // Once, whoever calls: ends the reader (its socket closes) and the
  // backend watcher.
  void Close();

  const std::string id;
  const async::DatagramConnPtr conn;
  const std::string remoteAddr;
  async::OnceFlag closeOnce;
  async::Signal closed;

  // The backend wait, under the channel's `udpMu`.
  bool waitPending = false;
  async::Clock::time_point waitUntil;
  int idleCount = 0;
  bool watcherIdle = false;  // the watcher sleeps until woken
  // Wakes the watcher; on the session socket's executor only.
  const std::shared_ptr<boost::asio::steady_timer> wake;
};

using udpSessionPtr = std::shared_ptr<udpClientSession>;

class udpChannel {
 public:
  // "udp_open" and "udp_close".
  static controlHandlerRows handlers();

  // Opens the channel of `s`, or hands over to the public one, sends the
  // handshake burst and starts the reader and the retry task; returns
  // without waiting for the server's acknowledgement.
  boost::asio::awaitable<async::Error> setup(client& c, controlSessionPtr s);

  // The tear-down's part, after the public channel's: every session closed
  // without notice, the ping stopped, the socket closed, then every task of
  // the channel waited for.
  boost::asio::awaitable<void> shutdown();

  // What a failed registration leaves: no socket and no ping.
  void abandon();

  // Sessions open now, for the dashboard.
  std::size_t sessionCount();

  // The socket now, or null.
  async::DatagramConnPtr socket();
  bool ready();

  // The loop of the channel's sockets, chosen by the first that needs it.
  boost::asio::any_io_executor executor(client& c);

  std::mutex udpMu;
  // Looked up by the ID's bytes in the received packet, without a copy.
  std::map<std::string, udpSessionPtr, std::less<>> udpSessions;
  async::DatagramConnPtr udpConn;
  bool udpReady = false;
  bool udpHandshaking = false;  // a retry task runs for `udpConn`
  bool udpSessionsFull = false;  // a refusal at the cap was logged
  boost::asio::any_io_executor ex;

  std::mutex udpCtrlMu;
  std::shared_ptr<async::Signal> udpPingStop;  // present exactly while the ping runs
  async::Clock::time_point udpLastPong;
  bool udpControlWarned = false;

  // Reader, retry, ping, and each session's reader and backend watcher.
  async::TaskGroup udpWorkers;

 // Closes and clears the socket when it is still `expected`.
  void closeSocketIf(const async::DatagramConnPtr& expected);

 private:
  void closeSocket(bool clearReady);
};

// Sends one packet of the channel; fails with "legacy UDP disabled for
// public-udp-v1", "udp chưa sẵn sàng" or the socket's error. `id` and
// `payload` are read before the first wait: they may be reused once the
// send has begun.
boost::asio::awaitable<async::Error> writeUDP(controlSessionPtr s, std::uint8_t type, std::string_view id,
                                              std::span<const std::uint8_t> payload);
// Sends a packet built whole (in a sendBuffer).
boost::asio::awaitable<async::Error> writeUDPPacket(controlSessionPtr s, std::span<const std::uint8_t> packet);

// Sends the handshake again, in rounds with a growing pause, until the
// server acknowledges it: after a silence the ping reported, the server may
// know the client under an address it no longer has. Does nothing while a
// retry task already runs or no socket is open.
void resumeUDPHandshake(client& c, const controlSessionPtr& s);

// Acceptance and dispatch of one datagram from the server. `datagram` stays
// the caller's until this returns; `scratch` takes an opened payload, as
// large as a datagram can be.
boost::asio::awaitable<void> handleUDPControlPacket(client& c, controlSessionPtr s,
                                                    std::span<const std::uint8_t> datagram,
                                                    std::span<std::uint8_t> scratch);

// Sessions (udp_sessions.cpp).
boost::asio::awaitable<void> handleUDPOpen(client& c, controlSessionPtr s, tunnel::Message msg);
boost::asio::awaitable<void> handleUDPClose(client& c, controlSessionPtr s, tunnel::Message msg);
boost::asio::awaitable<void> closeUDPSessionByServer(client& c, controlSessionPtr s, std::string id);
boost::asio::awaitable<void> handleUDPDataPacket(client& c, controlSessionPtr s, std::string_view id,
                                                 std::span<const std::uint8_t> payload,
                                                 std::span<std::uint8_t> scratch);
boost::asio::awaitable<void> removeUDPSession(client& c, controlSessionPtr s, std::string id, bool notify);
// Closes every session without telling the server.
void closeAllUDPSessions(udpChannel& u);

// The keep-alive ping (udp_ping.cpp).
void startUDPPing(client& c, const controlSessionPtr& s);
void stopUDPPing(udpChannel& u);
void handleUDPPong(udpChannel& u, std::span<const std::uint8_t> payload);

}  // namespace velmora
