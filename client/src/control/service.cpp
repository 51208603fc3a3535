#include "control/service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora {

namespace asio = boost::asio;

// The session calls from the control loop; each body runs where the
// service's state lives, and the caller resumes once it has finished, so a
// message is served whole before the next one is read. A service that
// lives on the control loop is called in place.

asio::awaitable<async::Error> tunnelService::open() {
  if ((co_await asio::this_coro::executor) == ex_) co_return co_await onOpen();
  co_return co_await asio::co_spawn(ex_, [this] { return onOpen(); }, asio::use_awaitable);
}

asio::awaitable<bool> tunnelService::serve(tunnel::Message msg) {
  if ((co_await asio::this_coro::executor) == ex_) co_return co_await onMessage(msg);
  co_return co_await asio::co_spawn(
      ex_, [this, &msg] { return onMessage(msg); }, asio::use_awaitable);
}

asio::awaitable<void> tunnelService::close() {
  if ((co_await asio::this_coro::executor) == ex_) {
    co_await onClose();
  } else {
    co_await asio::co_spawn(ex_, [this] { return onClose(); }, asio::use_awaitable);
  }
}

asio::awaitable<void> tunnelService::abandon() {
  if ((co_await asio::this_coro::executor) == ex_) {
    co_await onAbandon();
  } else {
    co_await asio::co_spawn(ex_, [this] { return onAbandon(); }, asio::use_awaitable);
  }
}

asio::awaitable<async::Error> tunnelService::onOpen() { co_return async::Error{}; }
asio::awaitable<void> tunnelService::onClose() { co_return; }
asio::awaitable<void> tunnelService::onAbandon() { co_return; }

}  // namespace velmora
