#pragma once
// The public UDP channel: authenticated, encrypted frames to the server over
// one connected socket, and its sessions toward the local UDP service. One
// channel lives for one control session; a reconnect builds a new one.
//
// The channel's socket, every session socket, every task and all the
// channel's state live on the service's executor: relaying a datagram never
// changes threads, and nothing of the channel needs a lock. Members run
// there unless they say otherwise.
#include "async/datagram_conn.hpp"
#include "async/error.hpp"
#include "async/shared_slot.hpp"
#include "async/stream_conn.hpp"
#include "async/task_group.hpp"
#include "control/service.hpp"
#include "core/counters.hpp"
#include "core/registration.hpp"
#include "core/timings.hpp"
#include "core/log.hpp"
#include "inspect/capture_recorders.hpp"
#include "tunnel/message.hpp"
#include "tunnel/public_udp_frame.hpp"
#include "tunnel/replay_guard.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class jsonWriter;
class publicUDPChannel;
struct client;
class controlSession;

inline constexpr std::size_t kPublicUDPMaxSessions = 128;
inline constexpr int kPublicUDPHandshakeAttempts = 32;
inline constexpr std::size_t kPublicUDPCookieSize = 16;

struct publicUDPClientSession {
  publicUDPClientSession(std::string id_, async::DatagramConnPtr conn_)
      : id(std::move(id_)), conn(std::move(conn_)), lastActive(async::Clock::now().time_since_epoch().count()) {}

  // A datagram passed in either direction: the idle limit counts from now.
  void touch() { lastActive.store(async::Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  async::Clock::time_point lastActivity() const {
    return async::Clock::time_point(async::Clock::duration(lastActive.load(std::memory_order_relaxed)));
  }

  const std::string id;
  // Connected to the local service; read by the session's own task only.
  const async::DatagramConnPtr conn;
  // Stamped per datagram instead of moving the socket's read deadline,
  // which would re-arm a timer every time; the reader catches the deadline
  // up with the stamp when it passes.
  std::atomic<async::Clock::rep> lastActive;
  // The inspector's entry (VELMORA_INSPECT); empty when it is off.
  connectionCapture capture;
};

using publicUDPSessionPtr = std::shared_ptr<publicUDPClientSession>;

struct publicUDPClient : std::enable_shared_from_this<publicUDPClient> {
  publicUDPClient(client& owner, publicUDPChannel& holder, controlSession& session, async::DatagramConnPtr socket,
                  const registration& reg);

  boost::asio::awaitable<async::Error> handshake(std::chrono::nanoseconds interval, std::chrono::nanoseconds timeout);
  // `sessionID` and `payload` are read before the first wait: they may be
  // reused once the send has begun.
  boost::asio::awaitable<async::Error> writeFrame(std::uint8_t kind, std::string_view sessionID,
                                                  std::span<const std::uint8_t> payload);
  // The frame when the datagram is authentic, addressed to this client,
  // travelling toward it and not seen before; opened into `body`, which
  // holds kPublicUDPMaxFrame bytes.
  std::optional<tunnel::PublicUDPFrameView> decodeFrame(std::span<const std::uint8_t> datagram,
                                                        std::span<std::uint8_t> body);
  // Idempotent. Closes every socket of the channel; the tasks end by
  // themselves at their next read.
  void shutdown();

  // Sessions (see public_udp_sessions.cpp).
  boost::asio::awaitable<async::Error> openSession(tunnel::Message request);
  boost::asio::awaitable<void> readLoop();
  // One DATA frame's payload from the server to its session's local socket.
  boost::asio::awaitable<void> deliver(std::string_view sessionID, std::span<const std::uint8_t> payload);
  boost::asio::awaitable<void> readLocal(publicUDPSessionPtr session);
  boost::asio::awaitable<void> closeSession(std::string id, publicUDPSessionPtr expected, bool notify);
  boost::asio::awaitable<void> notifyClose(std::string id);

  client& c;
  // The service that holds this channel; it outlives every task of the
  // channel, since each task holds the session that holds the service.
  publicUDPChannel& holder;
  controlSession& owner;
  const async::DatagramConnPtr conn;
  const std::shared_ptr<jsonWriter> encoder;
  // The connection of `encoder`: closed when the channel gives up, which
  // ends the control session and brings a new registration.
  const async::StreamConnPtr control;
  const std::string clientID;
  const std::vector<std::uint8_t> secret;
  const std::string localAddr;
  tunnel::PublicUDPReplayGuard replay{tunnel::kPublicUDPReplayWindow};
  const udpTimings limits;

  bool ready = false;
  bool closed = false;  // never reset
  // Looked up by the ID's bytes in the opened frame, without a copy.
  std::map<std::string, publicUDPSessionPtr, std::less<>> sessions;
  // Tells the holder how many sessions are open, for other threads.
  void countSessions();

  // The receive task and every session task.
  async::TaskGroup workers{logLine};
};

using publicUDPClientPtr = std::shared_ptr<publicUDPClient>;

// The service of a UDP tunnel whose server agreed to the public channel: the
// channel, set up during the registration, and the sessions it carries.
class publicUDPChannel final : public tunnelService {
 public:
  publicUDPChannel(client& c, controlSession& s);

  // From any thread: the channel once set up, until the tear-down.
  publicUDPClientPtr current() const { return current_.load(); }
  // From any thread: the set-up has finished and the receive task runs.
  bool ready() const { return ready_.load(std::memory_order_relaxed); }
  // From any thread: sessions open now.
  std::size_t sessionCount() const { return sessionCount_.load(std::memory_order_relaxed); }

  // The channel `ch` has given up (or shut down): not ready any more.
  void lost(const publicUDPClient& ch);
  void countSessions(std::size_t n);

 protected:
  // Opens the channel, runs its handshake, reports "udp_ready" and starts
  // the receive task. Without the channel the tunnel would carry nothing,
  // so a failure fails the registration ("public UDP setup: ...").
  boost::asio::awaitable<async::Error> onOpen() override;
  // "udp_open" and "udp_close"; the channel answers by itself and its
  // errors are its own.
  boost::asio::awaitable<bool> onMessage(tunnel::Message& msg) override;
  // Detaches the channel, shuts it down and waits for its tasks.
  boost::asio::awaitable<void> onClose() override;
  boost::asio::awaitable<void> onAbandon() override;

 private:
  boost::asio::awaitable<async::Error> setUp();

  client& c_;
  controlSession& owner_;
  async::SharedSlot<publicUDPClient> current_;
  std::atomic<bool> ready_{false};
  std::atomic<std::size_t> sessionCount_{0};
};

// What a read reports once this process has closed the socket.
async::Error closedConnError();

}  // namespace velmora
