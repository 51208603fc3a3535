#include "control/supervisor.hpp"

#include "control/control_session.hpp"
#include "control/supervisor_delay.hpp"
#include "core/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <string>

namespace velmora {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> pause(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<async::Error> supervise(client& c) {
  const auto& custom = c.cfg.limits.reconnectPause;
  auto delay = [&custom](int n) { return custom ? custom(n) : std::chrono::nanoseconds(reconnectDelay(n)); };
  // Sessions in a row that dropped soon after registering. A server that
  // registers and then closes would otherwise be dialled every second or
  // two, by every client at once: each such session grows the pause as a
  // failed attempt does, without counting toward the give-up, and a session
  // that lasted starts the count again.
  int briefSessions = 0;
  for (;;) {
    // Only failures before registration completes count: a session that
    // registered and then dropped starts the count afresh.
    int failures = 0;
    controlSessionPtr session;
    for (;;) {
      c.health.attempting();
      auto connected = co_await connectControl(c);
      if (connected) {
        session = std::move(*connected);
        c.health.registered();
        break;
      }
      ++failures;
      logLine("[client] kết nối control thất bại: " + connected.error().text());
      if (failures >= kMaxFailedAttempts) {
        auto gaveUp = async::Error::wrap(
            "connector stopped after " + std::to_string(failures) + " failed reconnect attempts", connected.error());
        c.health.stopped(gaveUp.text());
        co_return gaveUp;
      }
      c.health.failed(connected.error().text());
      co_await pause(delay(failures));
    }

    const auto registeredAt = std::chrono::steady_clock::now();
    const async::Error lost = co_await receiveLoop(c, session);
    // A stop the user asked for ends the connection from this side: that is
    // no loss to report.
    if (c.exitFlag.load() != 1) logLine("[client] control lỗi: " + lost.text());
    const bool brief = std::chrono::steady_clock::now() - registeredAt < c.cfg.limits.briefSession;
    briefSessions = brief ? briefSessions + 1 : 0;
    c.health.lost(lost.text());
    co_await closeControl(c, session);
    if (c.exitFlag.load() == 1) {
      c.health.stopped({});
      co_return async::Error{};
    }

    co_await pause(delay(std::max(1, briefSessions)));
    logLine("[client] thử reconnect control...");
  }
}

async::Error run(client& c) {
  return asio::co_spawn(controlExecutor(c), supervise(c), asio::use_future).get();
}

}  // namespace velmora
