/*
 * Builds the TLS client context, sets the name a connection sends and checks, and runs the
 * handshake under a deadline. The name has to be set before the handshake starts, because the
 * hello carries it and the certificate check reads it. A failed handshake becomes one error text,
 * picked from the pin check, the deadline or cancellation, the certificate result and the I/O
 * error, in that order.
 */
#include "tls_handshake.hpp"

#include "cert_pin.hpp"
#include "dial_deadline.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>

#include <openssl/x509v3.h>

namespace velmora {

namespace asio = boost::asio;

void setServerName(SSL* ssl, const std::string& name, bool verifyName) {
  boost::system::error_code ec;
  asio::ip::make_address(name, ec);
  const bool isIP = !ec;
  if (!isIP && !name.empty()) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (!verifyName) return;
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // Refuses patterns such as www*.example.com; *.example.com still matches.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (isIP) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
}

asio::awaitable<async::Error> clientHandshake(tlsStream& stream, async::Clock::time_point deadline) {
  std::string pinFailure;
  SSL* ssl = stream.native_handle();
  setPinFailureSink(ssl, &pinFailure);
  auto [ec] = co_await boundedOp(deadline, [&](auto token) {
    return stream.async_handshake(asio::ssl::stream_base::client, std::move(token));
  });
  setPinFailureSink(ssl, nullptr);
  if (!ec) co_return async::Error();
  // Comes first because a pin failure also leaves a verify error behind, which would yield only a
  // generic text further down.
  if (!pinFailure.empty()) co_return async::Error(pinFailure, ec);
  if (ec == asio::error::timed_out || ec == asio::error::operation_aborted) {
    co_return async::Error("tls handshake: " + ioErrorText(ec), ec);
  }
  // Stays X509_V_OK when no certificate arrived, so a connection dropped early falls through to
  // the checks below.
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    co_return async::Error(std::string("tls handshake: certificate verification failed: ") +
                               X509_verify_cert_error_string(verify),
                           ec);
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    co_return async::Error("tls handshake: connection closed by peer", ec);
  }
  co_return async::Error("tls handshake: " + ioErrorText(ec), ec);
}

std::shared_ptr<asio::ssl::context> newClientContext() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* h = ctx->native_handle();
  SSL_CTX_set_min_proto_version(h, TLS1_2_VERSION);
  // A resumed session skips the certificate exchange and the check made on it, so neither tickets
  // nor the session cache are used.
  SSL_CTX_set_options(h, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_session_cache_mode(h, SSL_SESS_CACHE_OFF);
  boost::system::error_code ec;
  // Without system roots only explicitly added anchors are trusted, which
  // fails closed.
  ctx->set_default_verify_paths(ec);
  return ctx;
}

}  // namespace velmora
