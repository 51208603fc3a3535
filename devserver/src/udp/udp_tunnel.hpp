#pragma once
// The service of a "udp" tunnel: settles at registration which channel the
// client uses and the secret that protects it, opens the tunnel's public
// UDP port, and takes the client's session messages.
#include "control/tunnel.hpp"
#include "control/tunnel_service.hpp"
#include "core/server_state.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace devserver {

class UDPRelay;

class UDPTunnel final : public TunnelService {
 public:
  UDPTunnel(StatePtr st, TunnelPtr tun, boost::asio::any_io_executor ex);

  // Adds the channel's capability, the secret and the public port.
  async::Error open(tunnel::Message& reply) override;
  std::string describe() const override;
  void start() override;
  // Unlike a TCP tunnel's spliced connections, sessions cannot outlive the
  // control connection: the next registration hands out a new key and
  // secret, so nothing could reach them.
  void shutdown() override;

 private:
  StatePtr st_;
  TunnelPtr tun_;
  std::shared_ptr<UDPRelay> relay_;
};

}  // namespace devserver
