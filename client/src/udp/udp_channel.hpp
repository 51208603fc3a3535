#pragma once
// The legacy UDP channel of a "udp" tunnel: the service of a UDP tunnel
// whose server did not agree to the public channel. One connected socket
// toward the server, its keep-alive ping, and one session toward the local
// UDP service per public peer. One channel lives for one control session.
//
// The channel's socket, every session socket, the session tasks, the ping
// and the channel's state share one connection loop, the service's
// executor: a datagram goes from one socket to the other without a thread
// hop, and nothing of the channel needs a lock. Every member below runs
// there.
#include "async/datagram_conn.hpp"
#include "async/error.hpp"
#include "async/once_flag.hpp"
#include "async/signal.hpp"
#include "async/task_group.hpp"
#include "control/service.hpp"
#include "core/registration.hpp"
#include "core/log.hpp"
#include "inspect/capture_recorders.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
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

  // Once: ends the reader (its socket closes) and the backend watcher.
  void Close();

  const std::string id;
  const async::DatagramConnPtr conn;
  const std::string remoteAddr;
  async::OnceFlag closeOnce;
  async::Signal closed;

  // The backend wait.
  bool waitPending = false;
  async::Clock::time_point waitUntil;
  int idleCount = 0;
  bool watcherIdle = false;  // the watcher sleeps until woken
  // Wakes the watcher.
  boost::asio::steady_timer wake;
  // The inspector's entry (VELMORA_INSPECT); empty when it is off.
  connectionCapture capture;
};

using udpSessionPtr = std::shared_ptr<udpClientSession>;

class udpChannel final : public tunnelService {
 public:
  udpChannel(client& c, controlSession& s);

  // Sessions open now, from any thread.
  std::size_t sessionCount() const { return sessionCount_.load(std::memory_order_relaxed); }
  // The handshake has been acknowledged, from any thread.
  bool ready() const { return ready_.load(std::memory_order_relaxed); }
  // A pong has come after the latest ping, from any thread.
  bool pongSeen() const { return pongSeen_.load(std::memory_order_relaxed); }

  // Acceptance and dispatch of one datagram from the server. `datagram`
  // stays the caller's until this returns; `scratch` takes an opened
  // payload, as large as a datagram can be.
  boost::asio::awaitable<void> handleControlPacket(std::span<const std::uint8_t> datagram,
                                                   std::span<std::uint8_t> scratch);

 protected:
  // Opens the socket, sends the handshake burst and starts the reader and
  // the retry task; returns without waiting for the server's
  // acknowledgement. A channel that cannot be opened is logged and the
  // tunnel registers without it.
  boost::asio::awaitable<async::Error> onOpen() override;
  // "udp_open" and "udp_close".
  boost::asio::awaitable<bool> onMessage(tunnel::Message& msg) override;
  // Every session closed without notice, the ping stopped, the socket
  // closed, then every task of the channel waited for.
  boost::asio::awaitable<void> onClose() override;
  // What a failed registration leaves: no socket and no ping.
  boost::asio::awaitable<void> onAbandon() override;

 private:
  // The handshake (udp_channel.cpp).
  boost::asio::awaitable<async::Error> openSocket();
  boost::asio::awaitable<async::Error> sendHandshake();
  enum class roundEnd { settled, unanswered };
  boost::asio::awaitable<roundEnd> handshakeRound(const async::DatagramConnPtr& sock, boost::asio::steady_timer& wake);
  boost::asio::awaitable<void> handshakeRetry(async::DatagramConnPtr sock);
  boost::asio::awaitable<void> shakeHandsAgain(async::DatagramConnPtr sock);
  boost::asio::awaitable<void> readControl(async::DatagramConnPtr sock);
  // Sends one handshake now, unless no socket is open or rounds of retries
  // already run: a ping that went unanswered is the first sign that the
  // server may know the client under an address it no longer has.
  boost::asio::awaitable<void> nudgeHandshake();
  // Sends the handshake again, in rounds with a growing pause, until the
  // server acknowledges it. Does nothing while a retry task already runs
  // or no socket is open.
  void resumeHandshake();
  void closeSocket(bool clearReady);

  // Packets (udp_channel.cpp). Fail with "udp chưa sẵn sàng" or the
  // socket's error. `id` and `payload` are read before the first wait: they
  // may be reused once the send has begun.
  boost::asio::awaitable<async::Error> write(std::uint8_t type, std::string_view id,
                                             std::span<const std::uint8_t> payload);
  boost::asio::awaitable<async::Error> writePacket(std::span<const std::uint8_t> packet);

  // Sessions (udp_sessions.cpp).
  boost::asio::awaitable<void> open(tunnel::Message msg);
  boost::asio::awaitable<void> closeByServer(std::string id);
  boost::asio::awaitable<void> deliver(std::string_view id, std::span<const std::uint8_t> payload,
                                       std::span<std::uint8_t> scratch);
  boost::asio::awaitable<void> remove(std::string id, bool notify);
  boost::asio::awaitable<void> removeThis(udpSessionPtr session);
  boost::asio::awaitable<void> sendData(std::string_view id, std::span<const std::uint8_t> datagram);
  boost::asio::awaitable<void> sendClose(std::string id);
  boost::asio::awaitable<void> refuse(std::string id, bool logIt);
  boost::asio::awaitable<void> readLocal(udpSessionPtr session);
  boost::asio::awaitable<void> backendWatch(udpSessionPtr session);
  boost::asio::awaitable<void> backendTimeout(udpSessionPtr session);
  void startBackendWait(std::string_view id);
  void cancelBackendWait(std::string_view id);
  udpSessionPtr find(std::string_view id) const;
  enum class admission { open, full, fullQuiet };
  admission admit(const std::string& id);
  void closeAllSessions();
  void countSessions();

  // The keep-alive ping (udp_ping.cpp).
  void startPing();
  void stopPing();
  void onPong(std::span<const std::uint8_t> payload);
  boost::asio::awaitable<void> pingLoop(std::shared_ptr<async::Signal> stop);
  bool previousPingUnanswered();
  bool checkPingTimeout(std::chrono::nanoseconds silence);

  // Tasks hold the session, which holds this channel.
  std::shared_ptr<controlSession> keep() const;

  client& c_;
  controlSession& owner_;
  const registrationPtr reg_;

  // Looked up by the ID's bytes in the received packet, without a copy.
  std::map<std::string, udpSessionPtr, std::less<>> sessions_;
  std::atomic<std::size_t> sessionCount_{0};  // as last told to the client's gauge
  async::DatagramConnPtr conn_;
  std::atomic<bool> ready_{false};
  bool handshaking_ = false;    // a retry task runs for `conn_`
  bool sessionsFull_ = false;   // a refusal at the cap was logged

  std::shared_ptr<async::Signal> pingStop_;  // present exactly while the ping runs
  async::Clock::time_point lastPong_;
  async::Clock::time_point lastPing_;  // none yet: the epoch
  std::atomic<bool> pongSeen_{false};
  bool controlWarned_ = false;

  // Reader, retry, ping, and each session's reader and backend watcher.
  async::TaskGroup workers_{logLine};
};

}  // namespace velmora
