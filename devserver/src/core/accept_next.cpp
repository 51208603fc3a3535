/*
 * Retries async_accept until a connection arrives or the listener is closed, sleeping 50 ms after
 * other errors.
 */
#include "core/accept_next.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace devserver {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<std::optional<tcp::socket>> acceptNext(tcp::acceptor& acceptor, asio::any_io_executor onto) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(onto, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      // Passing `ec` keeps a failure to set the option from throwing; the connection is returned
      // anyway.
      sock.set_option(tcp::no_delay(true), ec);
      co_return std::move(sock);
    }
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return std::nullopt;
    asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    // The listener may have been closed during the pause.
    if (!acceptor.is_open()) co_return std::nullopt;
  }
}

}  // namespace devserver
