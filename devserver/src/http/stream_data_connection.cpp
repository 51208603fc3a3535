#include "http/stream_data_connection.hpp"

#include "tcp/data_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace devserver {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> serveStreamData(StatePtr st, std::shared_ptr<tunnel::ControlReader> reader, tunnel::Message hello) {
  const auto data = reader->conn();
  auto slot = st->streams.claim(hello.ID, hello.StreamKey, hello.ClientID);
  if (!slot) {
    st->log("stream connection from " + data->remoteAddress() + " refused: no matching public connection");
    data->close();
    co_return;
  }
  // The public connection's task owns the socket until it hands it over,
  // which it does as soon as it wakes.
  slot->claim();
  co_await (slot->handed.wait(asio::as_tuple(asio::use_awaitable)) ||
            st->tasks.stopping().wait(asio::as_tuple(asio::use_awaitable)));
  auto [sock, fromPublic] = slot->takeHandedOver();
  if (!sock) {
    data->close();
    co_return;
  }
  co_await relayAfterHello(std::move(st), std::move(reader), std::move(*sock), std::move(fromPublic));
}

}  // namespace devserver
