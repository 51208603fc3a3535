// The one place that maps what a registration says onto the service that
// serves it. It sits above the control folder, which knows the services
// only through their interface.
#include "control/control_session.hpp"
#include "http/http_service.hpp"
#include "tcp/tcp_service.hpp"
#include "udp/public_udp_channel.hpp"
#include "udp/udp_channel.hpp"

namespace velmora {

tunnelServicePtr makeTunnelService(client& c, controlSession& s) {
  const registration& reg = *s.reg;
  if (reg.protocol == "http") return std::make_shared<httpService>(c, s);
  // A server that agreed to public UDP takes no legacy traffic: the public
  // channel stands in for the legacy one for the whole session.
  if (reg.protocol == "udp" && reg.publicUDPEnabled) return std::make_shared<publicUDPChannel>(c, s);
  if (reg.protocol == "udp") return std::make_shared<udpChannel>(c, s);
  return std::make_shared<tcpService>(c, s.reg);
}

}  // namespace velmora
