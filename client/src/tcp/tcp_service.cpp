#include "tcp/tcp_service.hpp"

#include "core/client.hpp"
#include "tcp/proxy.hpp"

namespace velmora {

namespace asio = boost::asio;

// The service keeps nothing but its registration, so it stays on the control
// loop, which bulk copying never delays; each pair takes the next connection
// loop, so pairs spread over the cores.
tcpService::tcpService(client& c, registrationPtr reg)
    : tunnelService(controlExecutor(c)), c_(c), reg_(std::move(reg)) {}

asio::awaitable<bool> tcpService::onMessage(tunnel::Message& msg) {
  if (msg.Type != "proxy") co_return false;
  c_.tasks.spawn(connectionExecutor(c_), [&c = c_, reg = reg_, id = std::move(msg.ID)]() mutable {
    return handleProxy(c, reg, std::move(id), dialLocalTCP);
  });
  co_return true;
}

}  // namespace velmora
