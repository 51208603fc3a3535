/*
 * Turns a TLS connection whose first bytes were already read into a connector WebSocket. The
 * opening HTTP request is checked for path, upgrade and bearer field in that order, and a failed
 * check is answered with an HTTP error. On success the caller gets the WebSocket as a byte stream
 * together with the bearer token, which is extracted here but not compared with anything.
 */
#include "core/connector_endpoint.hpp"
#include "async/tuple_token.hpp"

#include "async/stream_conn.hpp"
#include "tunnel/websocket_conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace devserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

using async::kTok;
constexpr std::size_t kRequestLimit = 16 * 1024;

// Ignores the outcome of the write and leaves the stream open: the caller of acceptConnector
// closes it on nullopt.
asio::awaitable<void> refuse(async::StreamConn& stream, http::status status, const http::request<http::empty_body>& req,
                             std::string text) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = std::move(text) + "\n";
  res.prepare_payload();
  co_await http::async_write(stream, res, kTok);
}

// The token of an "Authorization: Bearer <token>" field; nothing otherwise.
// An empty token arrives as a bare "Bearer": the parser drops the blank
// that followed it.
std::optional<std::string> bearerOf(std::string_view auth) {
  constexpr std::string_view kScheme = "Bearer";
  if (auth.size() < kScheme.size() || !beast::iequals(auth.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  auth.remove_prefix(kScheme.size());
  if (auth.empty()) return std::string();
  // "Bearer abc" is " abc" by now and yields "abc"; "Bearerabc" is a different scheme.
  if (auth.front() != ' ') return std::nullopt;
  return std::string(auth.substr(1));
}

}  // namespace

asio::awaitable<std::optional<ConnectorConn>> acceptConnector(async::StreamConnPtr tls,
                                                              std::string alreadyRead) {
  websocket::stream<async::StreamHandle> ws(tls);
  beast::flat_buffer buf;
  // Bytes already taken off the stream go in first, so the parser sees the request from its start.
  buf.commit(asio::buffer_copy(buf.prepare(alreadyRead.size()), asio::buffer(alreadyRead)));
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kRequestLimit);
  auto [ec, n] = co_await http::async_read(*tls, buf, parser, kTok);
  if (ec) co_return std::nullopt;
  const auto& req = parser.get();
  if (req.target() != kConnectorPath) {
    co_await refuse(*tls, http::status::not_found, req, "not found");
    co_return std::nullopt;
  }
  if (!websocket::is_upgrade(req)) {
    co_await refuse(*tls, http::status::upgrade_required, req, "the connector speaks WebSocket only");
    co_return std::nullopt;
  }
  // A missing field reads as empty text and gives nullopt; an empty token passes this check.
  auto bearer = bearerOf(req[http::field::authorization]);
  if (!bearer) {
    co_await refuse(*tls, http::status::unauthorized, req, "missing bearer token");
    co_return std::nullopt;
  }
  // The request is already off the stream, so the handshake gets the parsed one instead of reading
  // another.
  auto [aec] = co_await ws.async_accept(req, kTok);
  if (aec) co_return std::nullopt;
  co_return ConnectorConn{tunnel::NewWebSocketConn(std::move(ws)), std::move(*bearer)};
}

}  // namespace devserver
