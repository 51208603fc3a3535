/*
 * Opens the connection to a web origin, plain TCP or TLS depending on the scheme of the origin
 * text. dialHTTPOrigin derives that text from a registration and hands it to dialOrigin, whose
 * coroutine body parses it, connects and, for https, sets the server name before the handshake.
 * Failures come back as results.
 */
#include "http/origin_dial.hpp"

#include "async/cancellation.hpp"
#include "async/socket_conn.hpp"
#include "core/config.hpp"
#include "core/registration.hpp"
#include "transport/tcp_dial.hpp"
#include "transport/tls_handshake.hpp"
#include "tunnel/origin.hpp"

namespace velmora {

namespace asio = boost::asio;

namespace {

// The host of a canonical authority without brackets or port.
std::string authorityHost(std::string_view authority) {
  // "[::1]:8443" gives "::1": the bracket closes at index 4, so three characters are taken from
  // index 1.
  if (!authority.empty() && authority.front() == '[') {
    return std::string(authority.substr(1, authority.find(']') - 1));
  }
  // Without a colon rfind returns npos, and the whole text is the host.
  return std::string(authority.substr(0, authority.rfind(':')));
}

// Read-only once built, so every https dial without an origin CA shares it.
TLSConfigPtr systemRootsContext() {
  static const TLSConfigPtr ctx = newClientContext();
  return ctx;
}

asio::awaitable<dialResult> dialOriginBody(std::string origin, TLSConfigPtr tls, std::chrono::nanoseconds timeout) {
  auto parsed = tunnel::ParseOrigin(origin);
  if (!parsed) co_return parsed.error();
  // A fixed point in time, so whatever the connect uses up is no longer available to the
  // handshake.
  const auto deadline = async::Clock::now() + timeout;
  auto sock = co_await dialTCP(tunnel::OriginAddress(*parsed), deadline);
  if (!sock) co_return sock.error();

  if (parsed->scheme != "https") {
    co_return async::StreamConnPtr(async::TcpConn::create(std::move(*sock)));
  }

  // The name goes on this connection alone; the shared settings stay as they are.
  TLSConfigPtr ctx = tls ? tls : systemRootsContext();
  auto conn = newTLSConn(std::move(*sock), *ctx);
  if (auto err = setServerName(conn->nativeHandle(), authorityHost(parsed->authority), true)) {
    conn->close();
    co_return async::Error::wrap("HTTPS origin verification failed", err);
  }
  if (auto err = co_await clientHandshake(*conn, deadline)) {
    conn->close();
    co_return async::Error::wrap("HTTPS origin verification failed", err);
  }
  co_return async::StreamConnPtr(std::move(conn));
}

}  // namespace

asio::awaitable<dialResult> dialOrigin(std::string origin, TLSConfigPtr tls, std::chrono::nanoseconds timeout) {
  return async::cancellationAsValue(dialOriginBody(std::move(origin), std::move(tls), timeout));
}

asio::awaitable<dialResult> dialHTTPOrigin(const config& cfg, const registration& reg) {
  // Both references are read before this plain function returns its awaitable, which holds its own
  // origin text.
  std::string origin = reg.localURL.empty() ? "http://" + reg.localAddr : reg.localURL;
  return dialOrigin(std::move(origin), cfg.originTLS, cfg.limits.dial);
}

}  // namespace velmora
