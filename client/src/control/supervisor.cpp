#include "control/supervisor.hpp"

#include "core/log.hpp"
#include "control/supervisor_delay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <string>

namespace velmora {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> pause(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<async::Error> supervise(client& c, supervisorSettings settings) {
  auto delay = settings.delay ? settings.delay : [](int n) -> std::chrono::nanoseconds { return reconnectDelay(n); };
  for (;;) {
    // Only failures before registration completes count: a session that
    // registered and then dropped starts the count afresh.
    int failures = 0;
    for (;;) {
      async::Error err = co_await connectControl(c, settings.session);
      if (!err) break;
      ++failures;
      logLine("[client] kết nối control thất bại: " + err.text());
      if (failures >= kMaxFailedAttempts) {
        co_return async::Error::wrap(
            "connector stopped after " + std::to_string(failures) + " failed reconnect attempts", err);
      }
      co_await pause(delay(failures));
    }

    const async::Error lost = co_await receiveLoop(c);
    logLine("[client] control lỗi: " + lost.text());
    co_await closeControl(c);
    if (c.exitFlag.load() == 1) co_return async::Error{};

    co_await pause(delay(1));
    logLine("[client] thử reconnect control...");
  }
}

async::Error run(client& c) {
  // The supervisor and the control connection share one strand: the receive
  // loop reads without hopping, and nothing here blocks an event-loop thread.
  auto done = asio::co_spawn(asio::make_strand(c.executor), supervise(c), asio::use_future);
  return done.get();
}

}  // namespace velmora
