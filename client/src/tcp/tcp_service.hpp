#pragma once
// The service of a TCP tunnel: every "proxy" announcement becomes a pair
// between a data connection and the local service (proxy.hpp).
#include "control/service.hpp"
#include "core/registration.hpp"

namespace velmora {

class tcpService final : public tunnelService {
 public:
  tcpService(client& c, registrationPtr reg);

 protected:
  boost::asio::awaitable<bool> onMessage(tunnel::Message& msg) override;

 private:
  client& c_;
  const registrationPtr reg_;
};

}  // namespace velmora
