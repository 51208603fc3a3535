/*
 * Races a loopback connect against a timer; the || operator cancels the loser and waits for it, so
 * neither operation outlives the local socket and timer.
 */
#include "dial.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace loadgen {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<std::pair<boost::system::error_code, tcp::socket>> dial(std::uint16_t port,
                                                                       std::chrono::steady_clock::duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  asio::steady_timer timer(ex, timeout);
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  // Both branches report errors as values, so whichever finishes first ends the race.
  auto done = co_await (socket.async_connect(ep, asio::as_tuple(asio::use_awaitable)) ||
                        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // The timeout stands unless the connect, branch 0, finished first; then its own code, success
  // included, replaces it.
  boost::system::error_code ec = asio::error::timed_out;
  if (done.index() == 0) ec = std::get<0>(std::get<0>(done));
  // A failure to set the option counts as a failed dial, and the socket is closed like after a
  // failed connect.
  if (!ec) socket.set_option(tcp::no_delay(true), ec);
  if (ec) {
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  co_return std::pair{ec, std::move(socket)};
}

}  // namespace loadgen
