#include "control/json_writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora {

namespace asio = boost::asio;

asio::awaitable<async::Error> jsonWriter::Encode(const tunnel::Message& msg) {
  auto [ec] = co_await mu.lock(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return async::Error::fromCode(ec);
  async::AsyncMutex::Guard held(mu);
  if (!conn) co_return co_await enc.Encode(msg);

  // Senders run on executors of their own; the deadline and the write must
  // happen on the connection's, in this order.
  auto deadlined = [this, &msg]() -> asio::awaitable<async::Error> {
    conn->setWriteDeadline(async::Clock::now() + writeTimeout);
    async::Error err = co_await enc.Encode(msg);
    conn->setWriteDeadline(async::kNoDeadline);
    // The peer may hold part of this message, and every later one would be
    // lost behind it: the connection ends, so the receive loop's read fails
    // and the supervisor dials again instead of serving a mute session.
    if (err) conn->close();
    co_return err;
  };
  if (co_await asio::this_coro::executor == conn->executor()) co_return co_await deadlined();
  co_return co_await asio::co_spawn(conn->executor(), deadlined(), asio::use_awaitable);
}

std::shared_ptr<jsonWriter> newJSONWriter(async::StreamConnPtr conn, std::chrono::nanoseconds writeTimeout) {
  auto w = std::make_shared<jsonWriter>(tunnel::Encoder(conn), conn);
  w->writeTimeout = writeTimeout;
  return w;
}

}  // namespace velmora
