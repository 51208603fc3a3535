#pragma once
// The legacy UDP channel of a "udp" tunnel: one connected socket toward the
// server, its keep-alive ping, and one session toward the local UDP service
// per public peer.
//
// Thread safety: every member may be called from any task; `udpMu` guards
// the socket and the session table, `udpCtrlMu` the ping.
#include "async/error.hpp"
#include "async/signal.hpp"
#include "control/control_handler.hpp"
#include "core/registration.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace velmora {

struct udpClientSession;

class udpChannel {
 public:
  // "udp_open" and "udp_close".
  static controlHandlerRows handlers();

  // Opens the channel and starts its handshake; returns once the handshake
  // is under way, or why it could not be.
  boost::asio::awaitable<async::Error> setup(client& c, registrationPtr reg);

  // Ends every session, stops the ping and closes the socket; the tear-down
  // calls it once, after the public channel's.
  boost::asio::awaitable<void> shutdown();

  // What a failed registration leaves: no socket and no ping.
  void abandon();

  // Sessions open now, for the dashboard.
  std::size_t sessionCount();

  std::mutex udpMu;
  std::map<std::string, std::shared_ptr<udpClientSession>> udpSessions;
  std::shared_ptr<boost::asio::ip::udp::socket> udpConn;
  bool udpReady = false;

  std::mutex udpCtrlMu;
  std::shared_ptr<boost::asio::steady_timer> udpPingTicker;
  std::shared_ptr<async::Signal> udpPingStop;

 private:
  void closeSocket(bool clearReady);
  void stopPing();
};

// Opens the session that a "udp_open" announces.
boost::asio::awaitable<void> handleUDPOpen(client& c, std::shared_ptr<controlSession> s, tunnel::Message msg);

// Ends the session a "udp_close" names, if there is one.
boost::asio::awaitable<void> handleUDPClose(client& c, std::shared_ptr<controlSession> s, tunnel::Message msg);

}  // namespace velmora
