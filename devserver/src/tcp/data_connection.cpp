#include "tcp/data_connection.hpp"

#include "async/socket_conn.hpp"
#include "tcp/splice.hpp"

namespace devserver {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> nothingMore() { co_return; }

}  // namespace

// Not a coroutine itself: the hello is needed only for the claim, and a
// coroutine would keep it in its frame for as long as the pair relays.
asio::awaitable<void> serveProxyData(StatePtr st, std::shared_ptr<tunnel::ControlReader> reader, tunnel::Message hello) {
  const auto data = reader->conn();
  auto waiting = st->pending.claim(hello.ID, hello.Key, hello.ClientID);
  if (!waiting) {
    st->log("data connection from " + data->remoteAddress() + " refused: no matching public connection");
    data->close();
    return nothingMore();
  }
  return relayAfterHello(std::move(st), std::move(reader), std::move(*waiting));
}

asio::awaitable<void> relayAfterHello(StatePtr st, std::shared_ptr<tunnel::ControlReader> reader, asio::ip::tcp::socket waiting,
                                      std::string fromPublic) {
  const auto data = reader->conn();
  boost::system::error_code ec;
  auto sock = rehome(std::move(waiting), data->executor(), ec);
  if (ec) {
    data->close();
    co_return;
  }
  auto pub = async::TcpConn::create(std::move(sock));
  auto reg = st->conns.add(pub);
  if (!fromPublic.empty()) {
    auto r = co_await data->writeAll(asio::buffer(fromPublic));
    if (r.ec) {
      pub->close();
      data->close();
      co_return;
    }
  }

  // The client starts copying right after its hello, so the first bytes for
  // the public peer may have arrived together with it. The line feed that
  // ends the hello is not among them; if it has not arrived yet, the splice
  // drops it when it does.
  std::string_view early = reader->buffered();
  const bool lineFeedPending = early.empty();
  if (!early.empty() && early.front() == '\n') early.remove_prefix(1);
  if (!early.empty()) {
    auto r = co_await pub->writeAll(asio::buffer(early.data(), early.size()));
    if (r.ec) {
      pub->close();
      data->close();
      co_return;
    }
  }
  // Nothing reads through the decoder from here on; its buffer can go.
  reader.reset();
  co_await splice(st, pub, data, lineFeedPending);
}

}  // namespace devserver
