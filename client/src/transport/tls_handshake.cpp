#include "transport/tls_handshake.hpp"

#include "transport/cert_pin.hpp"
#include "transport/dial_deadline.hpp"
#include "platform/system_roots.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace velmora {

namespace asio = boost::asio;

void setServerName(SSL* ssl, const std::string& written, bool verifyName) {
  // A fully qualified name's trailing dot is no part of the name in SNI
  // (RFC 6066) nor of the names a certificate carries.
  const std::string name =
      written.size() > 1 && written.back() == '.' ? written.substr(0, written.size() - 1) : written;
  boost::system::error_code ec;
  asio::ip::make_address(name, ec);
  const bool isIP = !ec;
  if (!isIP && !name.empty()) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (!verifyName) return;
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (isIP) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
}

namespace {

async::Error handshakeError(SSL* ssl, const std::string& pinFailure, const boost::system::error_code& ec) {
  if (!ec) return async::Error();
  if (!pinFailure.empty()) return async::Error(pinFailure, ec);
  if (ec == asio::error::timed_out || ec == asio::error::operation_aborted) {
    return async::Error("tls handshake: " + ioErrorText(ec), ec);
  }
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return async::Error(std::string("tls handshake: certificate verification failed: ") +
                            X509_verify_cert_error_string(verify),
                        ec);
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return async::Error("tls handshake: connection closed by peer", ec);
  }
  return async::Error("tls handshake: " + ioErrorText(ec), ec);
}

}  // namespace

asio::awaitable<async::Error> clientHandshake(async::TlsConn& conn, async::Clock::time_point deadline) {
  std::string pinFailure;
  SSL* ssl = conn.nativeHandle();
  setPinFailureSink(ssl, &pinFailure);
  conn.setDeadline(deadline);
  const boost::system::error_code ec = co_await conn.handshake(async::TlsConn::Role::client);
  conn.setDeadline(async::kNoDeadline);
  setPinFailureSink(ssl, nullptr);
  co_return handshakeError(ssl, pinFailure, ec);
}

asio::awaitable<async::Error> clientHandshake(tlsStream& stream, async::Clock::time_point deadline) {
  std::string pinFailure;
  SSL* ssl = stream.native_handle();
  setPinFailureSink(ssl, &pinFailure);
  auto [ec] = co_await boundedOp(deadline, [&](auto token) {
    return stream.async_handshake(asio::ssl::stream_base::client, std::move(token));
  });
  setPinFailureSink(ssl, nullptr);
  co_return handshakeError(ssl, pinFailure, ec);
}

std::shared_ptr<async::TlsConn> newTLSConn(asio::ip::tcp::socket sock, asio::ssl::context& ctx) {
  return async::TlsConn::create(std::move(sock), SSL_new(ctx.native_handle()));
}

namespace {

// Without system roots only explicitly added anchors are trusted, which
// fails closed.
X509_STORE* storeWithSystemRoots() {
  X509_STORE* store = X509_STORE_new();
  platform::addSystemRoots(store);
  return store;
}

// Loading the system bundle costs milliseconds; every server connection
// builds its own settings, so they share one read-only store. OpenSSL
// locks the store's own look-up cache.
X509_STORE* sharedSystemRoots() {
  static X509_STORE* const store = storeWithSystemRoots();
  return store;
}

void addPEMCertificates(X509_STORE* store, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
}

}  // namespace

std::shared_ptr<asio::ssl::context> newClientContext(const std::string& extraRootsPEM) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* h = ctx->native_handle();
  SSL_CTX_set_min_proto_version(h, TLS1_2_VERSION);
  SSL_CTX_set_options(h, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_session_cache_mode(h, SSL_SESS_CACHE_OFF);
  if (extraRootsPEM.empty()) {
    SSL_CTX_set1_cert_store(h, sharedSystemRoots());
  } else {
    // Extra anchors must not leak into the shared store.
    X509_STORE* own = storeWithSystemRoots();
    addPEMCertificates(own, extraRootsPEM);
    SSL_CTX_set_cert_store(h, own);
  }
  return ctx;
}

}  // namespace velmora
