#include "transport/tls_handshake.hpp"

#include "async/conn_errors.hpp"
#include "async/op_deadline.hpp"
#include "platform/system_roots.hpp"
#include "tunnel/cert_pin.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace velmora {

namespace asio = boost::asio;

namespace {

void freePin(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }

int pinIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freePin);
  return idx;
}

int sinkIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

async::Error comparePin(const std::string& got, std::string_view pin) {
  if (got == pin) return {};
  return async::Error("certificate fingerprint mismatch: expected " + std::string(pin) + ", got " + got);
}

// Replaces X509_verify_cert for pinned contexts: receives the chain exactly
// as the server sent it.
int checkPin(X509_STORE_CTX* store, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* pin = ssl ? static_cast<const std::string*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), pinIndex()))
                        : nullptr;
  // OpenSSL has parsed the leaf already and keeps the bytes it was sent in,
  // so the pin is checked on those without parsing them a second time.
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  async::Error err;
  if (!pin) {
    // A context without its pin must not turn into "accept anything".
    err = async::Error("certificate pin missing");
  } else if (!leaf) {
    err = async::Error("no certificates presented by server");
  } else {
    err = comparePin(tunnel::CertificatePin(leaf), *pin);
  }
  if (err) {
    if (auto* sink = ssl ? static_cast<std::string*>(SSL_get_ex_data(ssl, sinkIndex())) : nullptr) {
      *sink = err.text();
    }
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

}  // namespace

void installCertPin(SSL_CTX* ctx, std::string pin) {
  auto* held = new std::string(std::move(pin));
  if (auto* old = static_cast<std::string*>(SSL_CTX_get_ex_data(ctx, pinIndex()))) delete old;
  SSL_CTX_set_ex_data(ctx, pinIndex(), held);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, checkPin, nullptr);
}

void setPinFailureSink(SSL* ssl, std::string* out) { SSL_set_ex_data(ssl, sinkIndex(), out); }

async::Error setServerName(SSL* ssl, const std::string& written, bool verifyName) {
  // A fully qualified name's trailing dot is no part of the name in SNI
  // (RFC 6066) nor of the names a certificate carries.
  const std::string name =
      written.size() > 1 && written.back() == '.' ? written.substr(0, written.size() - 1) : written;
  boost::system::error_code ec;
  asio::ip::make_address(name, ec);
  const bool isIP = !ec;
  if (!isIP && !name.empty()) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (!verifyName) return {};
  // Verification without a name would take any certificate the roots
  // vouch for, whoever it was made out to.
  if (name.empty()) return async::Error("tls: no server name to check the certificate against");
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // A scoped IPv6 address (fe80::1%eth0) is refused here: no certificate
  // names a scope.
  const int set = isIP ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                       : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  if (set != 1) {
    ERR_clear_error();
    return async::Error("tls: server name \"" + name + "\" cannot be checked against the certificate");
  }
  return {};
}

namespace {

async::Error handshakeError(SSL* ssl, const std::string& pinFailure, const boost::system::error_code& ec) {
  if (!ec) return async::Error();
  if (!pinFailure.empty()) return async::Error(pinFailure, ec);
  if (ec == asio::error::timed_out || ec == asio::error::operation_aborted) {
    return async::Error("tls handshake: " + async::ioErrorText(ec), ec);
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
  return async::Error("tls handshake: " + async::ioErrorText(ec), ec);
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
  const auto done = co_await async::withDeadline(deadline, [&](auto token) {
    return stream.async_handshake(asio::ssl::stream_base::client, std::move(token));
  });
  const boost::system::error_code ec = done.ec;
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
