#include "core/incoming.hpp"

#include "async/tls_conn.hpp"
#include "tunnel/control_reader.hpp"
#include "control/serve_control.hpp"
#include "core/connector_endpoint.hpp"
#include "tunnel/constant_time.hpp"
#include "http/stream_data_connection.hpp"
#include "tcp/data_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cctype>
#include <memory>
#include <optional>

namespace devserver {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Reads until a byte other than white space arrived; empty when the peer
// ended or stalled first.
asio::awaitable<std::string> readOpening(async::StreamConn& conn) {
  std::string got;
  char buf[4096];
  for (;;) {
    auto r = co_await conn.readSome(asio::buffer(buf));
    got.append(buf, r.bytes);
    const bool printable = got.find_first_not_of(" \t\r\n") != std::string::npos;
    if (printable) co_return got;
    if (r.ec) co_return std::string{};
  }
}

// Over the connector, the opening request's bearer token must be the secret
// the first message carries: the server's token for a control connection,
// the stream key for a stream's data connection.
bool bearerFits(const StatePtr& st, const tunnel::Message& first, const std::optional<std::string>& bearer) {
  if (!bearer) return true;
  if (first.Type == "register") return st->opts.token.empty() || tunnel::ConstantTimeEquals(*bearer, st->opts.token);
  if (first.Type == "http_stream") return tunnel::ConstantTimeEquals(*bearer, first.StreamKey);
  return true;
}

// The first message decides what the connection is.
asio::awaitable<void> serveFirstMessage(StatePtr st, std::shared_ptr<tunnel::ControlReader> reader,
                                        std::optional<std::string> bearer) {
  const auto conn = reader->conn();
  // On the heap, and let go before a data connection starts relaying: the
  // frame outlives it by the whole life of the connection.
  auto first = std::make_unique<tunnel::Message>();
  auto err = co_await reader->next(*first);
  conn->setReadDeadline(async::kNoDeadline);
  if (err) {
    conn->close();
    co_return;
  }
  if (!bearerFits(st, *first, bearer)) {
    st->log("connector connection from " + conn->remoteAddress() + " closed: bearer token does not match its " +
            first->Type);
    conn->close();
    co_return;
  }
  if (first->Type == "register") {
    co_await serveControl(st, std::move(reader), std::move(*first));
  } else if (first->Type == "proxy") {
    auto relay = serveProxyData(st, std::move(reader), std::move(*first));
    first.reset();
    co_await std::move(relay);
  } else if (first->Type == "http_stream") {
    co_await serveStreamData(st, std::move(reader), std::move(*first));
  } else {
    st->log("connection from " + conn->remoteAddress() + " closed: first message of type " + first->Type);
    conn->close();
  }
}

}  // namespace

asio::awaitable<void> serveIncoming(StatePtr st, asio::ip::tcp::socket sock) {
  const auto deadline = async::Clock::now() + st->opts.helloTimeout;
  auto conn = async::TlsConn::create(std::move(sock), SSL_new(st->tls->native_handle()));

  // The handshake happens before the connection can be registered for
  // stop(), so it races the stop signal as well as its time limit.
  conn->setDeadline(deadline);
  auto r = co_await (conn->handshake(async::TlsConn::Role::server) ||
                     st->tasks.stopping().wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() != 0 || std::get<0>(r)) {
    conn->close();
    co_return;
  }
  conn->setWriteDeadline(async::kNoDeadline);

  auto reg = st->conns.add(conn);
  // The TLS handshake, the connector's opening request and the first message
  // share one time limit.
  conn->setReadDeadline(deadline);
  std::string opening = co_await readOpening(*conn);
  if (opening.empty()) {
    conn->close();
    co_return;
  }
  // A client's first message is a JSON object; anything else is the
  // opening request of a connector WebSocket.
  if (opening[opening.find_first_not_of(" \t\r\n")] == '{') {
    auto reader = std::make_shared<tunnel::ControlReader>(conn);
    reader->prime(opening);
    // The reader has its own copy; this frame stays as long as the connection.
    std::string().swap(opening);
    co_await serveFirstMessage(st, std::move(reader), std::nullopt);
    co_return;
  }
  auto ws = co_await acceptConnector(conn, std::move(opening));
  if (!ws) {
    conn->close();
    co_return;
  }
  // From here the WebSocket's own read deadline, which its pongs renew,
  // watches the peer.
  conn->setReadDeadline(async::kNoDeadline);
  ws->conn->setReadDeadline(deadline);
  co_await serveFirstMessage(st, std::make_shared<tunnel::ControlReader>(ws->conn), std::move(ws->bearer));
  ws->conn->close();
}

}  // namespace devserver
