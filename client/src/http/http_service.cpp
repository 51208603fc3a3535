#include "http/http_service.hpp"

#include "control/control_session.hpp"
#include "http/http_requests.hpp"
#include "http/origin_dial.hpp"
#include "tcp/tcp_service.hpp"


namespace velmora {

namespace asio = boost::asio;

namespace {

asio::awaitable<dialResult> dialOriginOfPair(const client& c, const registration& reg) {
  return dialHTTPOrigin(c.cfg, reg);
}

}  // namespace

// The table of streams is touched once per message, never per byte, so it
// lives on the control loop, which bulk copying never delays; each stream,
// request and pair takes the next connection loop in turn.
httpService::httpService(client& c, controlSession& s)
    : tunnelService(controlExecutor(c)), c_(c), reg_(s.reg), streams_(c, s, executor()) {}

asio::awaitable<bool> httpService::onMessage(tunnel::Message& msg) {
  if (msg.Type == "http_request") {
    auto admitted = c_.bufferedRequests.queue(msg.Body.size());
    c_.tasks.spawn(connectionExecutor(c_),
                   [&c = c_, reg = reg_, msg = std::move(msg), admitted = std::move(admitted)]() mutable {
                     return handleHTTPRequest(c, reg, std::move(msg), std::move(admitted));
                   });
  } else if (msg.Type == "http_stream") {
    co_await streams_.start(msg);
  } else if (msg.Type == "http_stream_cancel") {
    streams_.cancel(msg);
  } else if (msg.Type == "proxy") {
    c_.tasks.spawn(connectionExecutor(c_), [&c = c_, reg = reg_, id = std::move(msg.ID)]() mutable {
      return handleProxy(c, reg, std::move(id), dialOriginOfPair);
    });
  } else {
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> httpService::onClose() { co_await streams_.shutdown(); }

}  // namespace velmora
