#pragma once
// The service of a "tcp" tunnel: a public listener whose every connection is
// announced to the client with "proxy" and waits for the client's data
// connection, and the client's "proxy_error" when it cannot serve one.
#include "control/tunnel.hpp"
#include "control/tunnel_service.hpp"
#include "core/server_state.hpp"
#include "tcp/public_listener.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>

namespace devserver {

class TcpTunnel final : public TunnelService {
 public:
  // `ex` is the control connection's executor; the listener lives there too.
  TcpTunnel(StatePtr st, TunnelPtr tun, boost::asio::any_io_executor ex);

  // Opens the public listener and reports its port.
  async::Error open(tunnel::Message& reply) override;
  std::string describe() const override;
  void start() override;
  void shutdown() override;

 private:
  void onProxyError(const tunnel::Message& msg);

  StatePtr st_;
  TunnelPtr tun_;
  boost::asio::any_io_executor ex_;
  AcceptorPtr acceptor_;
  std::uint16_t port_ = 0;
};

}  // namespace devserver
