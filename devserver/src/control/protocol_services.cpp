/*
 * Maps a protocol name to the function that builds its service, by scanning a small fixed table.
 */
#include "control/protocol_services.hpp"

#include "http/http_tunnel.hpp"
#include "tcp/tcp_tunnel.hpp"
#include "udp/udp_tunnel.hpp"

#include <utility>

namespace devserver {

namespace {

template <class Service>
std::unique_ptr<TunnelService> make(StatePtr st, TunnelPtr tun, boost::asio::any_io_executor ex) {
  return std::make_unique<Service>(std::move(st), std::move(tun), std::move(ex));
}

// Names are compared byte for byte, so "TCP" finds no row; serveControl trims and lower-cases the
// name first.
constexpr std::pair<std::string_view, ServiceMaker> kServices[] = {
    {"tcp", &make<TcpTunnel>},
    {"udp", &make<UDPTunnel>},
    {"http", &make<HttpTunnel>},
};

}  // namespace

ServiceMaker serviceFor(std::string_view protocol) {
  for (const auto& [name, maker] : kServices) {
    if (name == protocol) return maker;
  }
  return nullptr;
}

}  // namespace devserver
