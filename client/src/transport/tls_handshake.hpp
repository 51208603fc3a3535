#pragma once
// The client side of a TLS handshake over a connected TCP socket, shared by
// the server, WSS and origin dials: per-connection server name, the
// explicit certificate pin, the handshake under the dial's deadline, and
// error texts that say what failed.
#include "async/error.hpp"
#include "async/stream_conn.hpp"
#include "async/tls_conn.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <string>

namespace velmora {

using tlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Sets the server name on this connection only, never on the shared
// settings: SNI unless `name` is an IP address (RFC 6066 forbids it), and,
// when `verifyName`, chain verification with the certificate required to
// name that host or address. A host name written with a trailing dot is
// used without it. Fails, and the dial must fail with it, when the name is
// to be verified but cannot be (empty, a scoped IPv6 address).
[[nodiscard]] async::Error setServerName(SSL* ssl, const std::string& name, bool verifyName);

// The explicit server certificate pin is the SHA-256 digest of the leaf
// certificate's DER encoding as 64 lower-case hexadecimal digits. Every
// handshake of a connection made from `ctx` checks the leaf against `pin`
// instead of verifying chain and name; the server must still prove in the
// handshake that it holds the leaf's key. The pin is kept with the context
// and freed with it.
void installCertPin(SSL_CTX* ctx, std::string pin);

// Where a failing pin check leaves its text while a handshake on `ssl` runs,
// so the dial can hand the caller that exact text. Reset to nullptr after the
// handshake: `out` usually lives in the dialling frame.
void setPinFailureSink(SSL* ssl, std::string* out);

// Runs the handshake until `deadline` or the awaiting coroutine's
// cancellation. A pin check's failure comes back with its own text; other
// failures read "tls handshake: ...". The connection's deadlines are left
// unset afterwards.
boost::asio::awaitable<async::Error> clientHandshake(async::TlsConn& conn, async::Clock::time_point deadline);
// The same over Asio's TLS stream, which a WebSocket runs on.
boost::asio::awaitable<async::Error> clientHandshake(tlsStream& stream, async::Clock::time_point deadline);

// A connection object of `ctx` for one TLS connection over `sock`.
std::shared_ptr<async::TlsConn> newTLSConn(boost::asio::ip::tcp::socket sock, boost::asio::ssl::context& ctx);

// Fresh client settings: TLS 1.2 at least, the system's roots plus the PEM
// certificates of `extraRootsPEM`, no session resumption or renegotiation.
// Verification is left to the caller.
std::shared_ptr<boost::asio::ssl::context> newClientContext(const std::string& extraRootsPEM = {});

}  // namespace velmora
