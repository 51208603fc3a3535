// The WebSocket connector as a byte stream, from either end: the bytes are
// what the peer sends once the opening handshake is done (the client's end,
// which sees unmasked frames) or everything a connecting client sends, its
// upgrade request included (the server's end, masked frames).
//
// Input: [piece-size seed] [options] bytes...
//   options bit 0: the server's end; bit 1: the stream ends with a reset;
//   bits 2..7 pick the reader's buffer size.
//
// Checks: each read returns between 1 and the buffer's size bytes or an
// error, never more data than arrived, and a closed connection stays closed.
#include "core/connector_endpoint.hpp"
#include "support/chunked_conn.hpp"
#include "support/run_coroutine.hpp"
#include "tunnel/websocket_conn.hpp"

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// The server's reply to the client's opening request, whatever key it drew.
std::string switchingProtocols(const std::string& request) {
  constexpr std::string_view kKeyField = "Sec-WebSocket-Key: ";
  const auto at = request.find(kKeyField);
  if (at == std::string::npos) std::abort();
  const auto from = at + kKeyField.size();
  const std::string key = request.substr(from, request.find("\r\n", from) - from);
  websocket::detail::sec_ws_accept_type accept;
  websocket::detail::make_sec_ws_accept(accept, key);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         std::string(accept.data(), accept.size()) + "\r\n\r\n";
}

asio::awaitable<async::StreamConnPtr> openAsClient(std::shared_ptr<fuzzing::ChunkedConn> conn) {
  conn->greetFirstRead(switchingProtocols);
  websocket::stream<async::StreamHandle> ws{async::StreamHandle(conn)};
  auto [ec] = co_await ws.async_handshake("tunnel.example", "/_connector/wss", asio::as_tuple(asio::use_awaitable));
  if (ec) std::abort();  // the answer above is always a valid one
  co_return tunnel::NewWebSocketConn(std::move(ws));
}

asio::awaitable<async::StreamConnPtr> openAsServer(std::shared_ptr<fuzzing::ChunkedConn> conn) {
  auto accepted = co_await devserver::acceptConnector(conn, std::string());
  co_return accepted ? accepted->conn : nullptr;
}

asio::awaitable<void> readAll(std::shared_ptr<fuzzing::ChunkedConn> raw, bool server, std::size_t bufSize,
                              std::size_t inputSize) {
  async::StreamConnPtr conn;
  if (server) {
    conn = co_await openAsServer(raw);
  } else {
    conn = co_await openAsClient(raw);
  }
  if (!conn) co_return;
  std::vector<char> buf(bufSize);
  std::size_t total = 0;
  for (;;) {
    const auto r = co_await conn->readSome(asio::buffer(buf));
    if (r.ec) break;
    if (r.bytes == 0 || r.bytes > buf.size()) std::abort();
    total += r.bytes;
    if (total > inputSize) std::abort();  // payload cannot outgrow its frames
  }
  conn->close();
  const auto after = co_await conn->readSome(asio::buffer(buf));
  if (!after.ec || after.bytes != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static asio::io_context ctx;
  const std::uint8_t seed = data[0];
  const bool server = data[1] & 1;
  const bool reset = data[1] & 2;
  const std::size_t bufSize = 1 + (std::size_t{data[1]} >> 2) * 67;
  std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto conn = std::make_shared<fuzzing::ChunkedConn>(ctx, std::move(bytes), seed, reset);
  fuzzing::runToEnd(ctx, readAll(conn, server, bufSize, size));
  return 0;
}
