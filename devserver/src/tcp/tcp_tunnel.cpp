#include "tcp/tcp_tunnel.hpp"

namespace devserver {

TcpTunnel::TcpTunnel(StatePtr st, TunnelPtr tun, boost::asio::any_io_executor ex)
    : st_(std::move(st)), tun_(std::move(tun)), ex_(std::move(ex)) {
  handlers_ = HandlerTable{
      {"proxy_error", [this](const tunnel::Message& msg) { onProxyError(msg); }},
  };
}

async::Error TcpTunnel::open(tunnel::Message& reply) {
  auto opened = openPublicListener(ex_, st_->opts.publicPort);
  if (!opened) return opened.error();
  acceptor_ = std::move(*opened);
  port_ = acceptor_->local_endpoint().port();
  reply.RemotePort = port_;
  reply.PublicHost = "127.0.0.1:" + std::to_string(port_);
  return {};
}

std::string TcpTunnel::describe() const {
  return ", public port " + std::to_string(port_);
}

void TcpTunnel::start() {
  st_->tasks.spawn(ex_, [st = st_, acceptor = acceptor_, tun = tun_] { return acceptPublic(st, acceptor, tun); });
}

void TcpTunnel::shutdown() {
  boost::system::error_code ec;
  acceptor_->close(ec);
}

void TcpTunnel::onProxyError(const tunnel::Message& msg) {
  // The client could not serve that public connection; don't leave the
  // public peer waiting for the data connection that will never come.
  if (st_->pending.drop(tun_->id, msg.ID)) {
    st_->log("client " + tun_->clientId + " could not serve " + msg.ID + ": " + msg.Error);
  }
}

}  // namespace devserver
