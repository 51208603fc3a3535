#include "transport/server_dial.hpp"

#include "async/cancellation.hpp"
#include "async/socket_conn.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "transport/tls_handshake.hpp"
#include "transport/wss_address.hpp"
#include "transport/wss_dial.hpp"

#include <boost/url/parse.hpp>
#include <openssl/ssl.h>

#include <mutex>
#include <string>

namespace velmora {

namespace asio = boost::asio;

asio::awaitable<dialResult> dialServer(const config& cfg, serverCredentials who) {
  // Start-up accepts the scheme in any letter case, so the dial must too, or
  // a "WSS://" address would pass start-up and then be dialled as TLS.
  if (isWSSAddress(cfg.serverAddr)) return dialWSS(cfg, std::move(who.token), std::move(who.clientID));
  return dialTLS(cfg);
}

asio::awaitable<dialResult> dialControl(const config& cfg, std::string protocol) {
  if (isWSSAddress(cfg.serverAddr) && protocol != "http") co_return async::Error("WSS connector is web-only");
  // Made before the await: GCC 12 destroys a braced temporary of an await
  // expression twice.
  auto dial = dialServer(cfg, serverCredentials{cfg.authToken, ""});
  co_return co_await async::withoutCancellation(std::move(dial));
}

namespace {

std::string serverNameOf(const std::string& serverAddr) {
  std::string name;
  if (auto hp = splitHostPort(serverAddr)) name = hp->host;
  auto url = boost::urls::parse_uri(serverAddr);
  if (url && url->scheme_id() == boost::urls::scheme::wss) name = std::string(url->host_address());
  return name;
}

asio::awaitable<dialResult> dialTLSBody(const config& settings) {
  const auto deadline = async::Clock::now() + settings.limits.dial;
  auto sock = co_await dialTCP(settings.serverAddr, deadline, tcpDialOptions{.deadPath = settings.limits.deadPath});
  if (!sock) co_return sock.error();
  auto cfg = buildTLSConfig(settings);
  auto conn = newTLSConn(std::move(*sock), *cfg.context);
  if (auto err = setServerName(conn->nativeHandle(), cfg.serverName, !cfg.pinned)) {
    conn->close();
    co_return err;
  }
  if (auto err = co_await clientHandshake(*conn, deadline)) {
    conn->close();
    co_return err;
  }
  co_return async::StreamConnPtr(std::move(conn));
}

}  // namespace

namespace {

// AES-128-GCM first: every forwarded byte is sealed once on each side, and
// it is about a third cheaper than AES-256-GCM with the same standing in
// TLS 1.3. The server still chooses; every suite stays on offer.
constexpr const char* kServerSuites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

TLSConfigPtr makeServerContext(const std::string& pin, const std::string& extraRoots) {
  TLSConfigPtr ctx = newClientContext(extraRoots);
  SSL_CTX_set_ciphersuites(ctx->native_handle(), kServerSuites);
  if (pin.empty()) {
    SSL_CTX_set_verify(ctx->native_handle(), SSL_VERIFY_PEER, nullptr);
  } else {
    installCertPin(ctx->native_handle(), pin);
  }
  return ctx;
}

// Settings depend only on the pin and the extra roots, which stay the same
// for the life of the process; making them costs OpenSSL 3 more than the
// client's share of a handshake. So every server connection shares one
// read-only context, made again only when its inputs change. Connection
// objects of one context may be made and used on many threads at once.
TLSConfigPtr sharedServerContext(const std::string& pin, const std::string& extraRoots) {
  // OpenSSL tears its tables down at exit, in reverse order of registration
  // like any static. Starting it before the context below exists makes that
  // happen after the context is freed; the other way round the context's
  // pin is never released and the free runs on a library already shut down.
  [[maybe_unused]] static const int sslStarted = OPENSSL_init_ssl(0, nullptr);
  static std::mutex mu;
  static std::string madeForPin, madeForRoots;
  static TLSConfigPtr made;
  std::lock_guard lock(mu);
  if (!made || madeForPin != pin || madeForRoots != extraRoots) {
    made = makeServerContext(pin, extraRoots);
    madeForPin = pin;
    madeForRoots = extraRoots;
  }
  return made;
}

}  // namespace

serverTLSConfig buildTLSConfig(const config& settings) {
  serverTLSConfig cfg;
  cfg.serverName = serverNameOf(settings.serverAddr);
  cfg.context = sharedServerContext(settings.certFingerprint, settings.extraServerRootsPEM);
  if (settings.certFingerprint.empty()) return cfg;
  cfg.pinned = true;
  logLine("[client] Explicit server certificate pin enabled");
  return cfg;
}

asio::awaitable<dialResult> dialTLS(const config& cfg) { return async::cancellationAsValue(dialTLSBody(cfg)); }

}  // namespace velmora
