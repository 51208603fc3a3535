#include "transport/wss_dial.hpp"

#include "async/cancellation.hpp"
#include "async/conn_errors.hpp"
#include "async/op_deadline.hpp"
#include "core/config.hpp"
#include "transport/tcp_dial.hpp"
#include "transport/server_dial.hpp"
#include "transport/tls_handshake.hpp"
#include "tunnel/websocket_conn.hpp"
#include "transport/wss_address.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

namespace velmora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// "host[:port]" as written in the canonical URL, brackets included: the Host
// header of the opening handshake.
std::string hostHeaderOf(const wssAddress& addr) {
  constexpr std::string_view kScheme = "wss://";
  std::string_view url = addr.url;
  if (url.substr(0, kScheme.size()) == kScheme) url.remove_prefix(kScheme.size());
  return std::string(url.substr(0, url.find('/')));
}

async::Error failed(const async::Error& cause) { return async::Error::wrap("WSS connector dial failed", cause); }

// CR or LF would end the header line and let the rest pose as headers of
// its own; NUL cuts it short in many servers. The token comes from the
// command line or the server, the client id from the server.
bool fitsHeaderValue(std::string_view v) {
  constexpr std::string_view kLineBreaking("\r\n\0", 3);
  return v.find_first_of(kLineBreaking) == std::string_view::npos;
}

async::Error credentialsError(const std::string& token, const std::string& clientID) {
  if (!fitsHeaderValue(token)) return failed(async::Error("token contains CR, LF or NUL"));
  if (!fitsHeaderValue(clientID)) return failed(async::Error("client id contains CR, LF or NUL"));
  return {};
}

async::Error handshakeError(const boost::system::error_code& ec, const websocket::response_type& res) {
  if (ec == websocket::error::upgrade_declined && res.result_int() != 0) {
    return async::Error("websocket handshake refused with HTTP status " + std::to_string(res.result_int()), ec);
  }
  return async::Error("websocket handshake: " + async::ioErrorText(ec), ec);
}

asio::awaitable<dialResult> dialWSSBody(const config& settings, std::string token, std::string clientID) {
  auto addr = parseWSSAddress(settings.serverAddr);
  if (!addr) co_return addr.error();
  if (auto err = credentialsError(token, clientID)) co_return err;
  const auto deadline = async::Clock::now() + settings.limits.dial;

  // The WebSocket's own read deadline notices a silent peer too; the dead
  // path limit ends a connection whose writes go unacknowledged as soon.
  auto sock = co_await dialTCP(joinHostPort(addr->host, addr->port), deadline,
                               tcpDialOptions{.deadPath = settings.limits.deadPath});
  if (!sock) co_return failed(sock.error());
  auto cfg = buildTLSConfig(settings);
  websocket::stream<tlsStream> ws(std::move(*sock), *cfg.context);
  auto closeAll = [&ws] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  };
  if (auto err = setServerName(ws.next_layer().native_handle(), cfg.serverName, !cfg.pinned)) {
    closeAll();
    co_return failed(err);
  }
  if (auto err = co_await clientHandshake(ws.next_layer(), deadline)) {
    closeAll();
    co_return failed(err);
  }

  ws.set_option(websocket::stream_base::decorator([token, clientID](websocket::request_type& req) {
    req.set(beast::http::field::authorization, "Bearer " + token);
    if (!clientID.empty()) req.set("X-Tunnel-Client-Id", clientID);
  }));
  websocket::permessage_deflate noCompression;
  noCompression.client_enable = false;
  noCompression.server_enable = false;
  ws.set_option(noCompression);
  ws.write_buffer_bytes(tunnel::kWebSocketBufferSize);
  ws.read_message_max(tunnel::kWebSocketMaxMessage);

  websocket::response_type res;
  const std::string host = hostHeaderOf(*addr);
  const auto done = co_await async::withDeadline(deadline, [&](auto tok) {
    return ws.async_handshake(res, host, addr->path, std::move(tok));
  });
  const boost::system::error_code ec = done.ec;
  if (ec) {
    closeAll();
    co_return failed(handshakeError(ec, res));
  }
  co_return async::StreamConnPtr(tunnel::NewWebSocketConn(std::move(ws), settings.limits.webSocket));
}

}  // namespace

asio::awaitable<dialResult> dialWSS(const config& cfg, std::string token, std::string clientID) {
  return async::cancellationAsValue(dialWSSBody(cfg, std::move(token), std::move(clientID)));
}

}  // namespace velmora
