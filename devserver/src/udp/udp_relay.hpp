#pragma once
// The public side of one "udp" tunnel: a UDP port on 127.0.0.1 where every
// remote peer address becomes a session, announced to the client with
// "udp_open", and the relay of datagrams between that port and the client's
// channel. Sessions end when idle, when the client closes them, or with the
// tunnel.
//
// Thread safety: shutdown and the control-message entry points may be
// called from any thread; they hop to the UDP loop, where everything else
// runs.
#include "control/tunnel.hpp"
#include "core/server_state.hpp"
#include "udp/client_channel.hpp"
#include "udp/datagram_socket.hpp"
#include "udp/session_table.hpp"
#include "udp/udp_mode.hpp"

#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <string>
#include <vector>

namespace devserver {

class UDPHub;

class UDPRelay final : public RelaySink, public std::enable_shared_from_this<UDPRelay> {
 public:
  // Binds the public port (0: a free one). `secret` is what the client was
  // handed: empty for a clear legacy channel.
  static async::Result<std::shared_ptr<UDPRelay>> open(StatePtr st, TunnelPtr tun, UDPMode mode,
                                                       std::vector<std::uint8_t> secret, std::uint16_t port);

  std::uint16_t publicPort() const { return port_; }
  UDPMode mode() const { return mode_; }
  const Tunnel& tunnel() const { return *tun_; }

  // Starts serving the public port.
  void start();
  // Closes the public port and forgets every session. Idempotent.
  void shutdown();

  // Control messages of the client, from its control connection.
  void onOpened(std::string id);
  void onClientClose(std::string id);

  // A datagram on the server's UDP port for this tunnel; on the UDP loop.
  void onChannelDatagram(std::span<const std::uint8_t> datagram, const boost::asio::ip::udp::endpoint& from);

  void deliverToPeer(const std::string& id, std::span<const std::uint8_t> payload) override;
  void closedByClient(const std::string& id) override;

 private:
  UDPRelay(StatePtr st, TunnelPtr tun, UDPMode mode, UDPSocketPtr publicSock);

  void onPeerDatagram(std::span<const std::uint8_t> datagram, const boost::asio::ip::udp::endpoint& from);
  UDPSession* openSession(const boost::asio::ip::udp::endpoint& peer);
  void markOpen(UDPSession& s);
  void forget(const std::string& id, std::string_view why);
  void closeIdle();
  static boost::asio::awaitable<void> sweepIdle(std::shared_ptr<UDPRelay> self);
  static boost::asio::awaitable<void> settleOpen(std::shared_ptr<UDPRelay> self, std::string id);

  const StatePtr st_;
  const TunnelPtr tun_;
  const UDPMode mode_;
  std::shared_ptr<UDPHub> hub_;
  UDPSocketPtr public_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ClientChannel> channel_;
  // The UDP loop's alone.
  SessionTable sessions_;
  boost::asio::steady_timer sweep_;
  bool closed_ = false;
};

}  // namespace devserver
