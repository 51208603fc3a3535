/*
 * Plays the client side of the tunnel over loopback: a TCP connect, a TLS handshake and, for a
 * connector, a WebSocket upgrade on top. Both dial paths end in the same ScriptedClientConn, so
 * send(), next() and the free read helpers work alike on either. registered() chains them: dial,
 * send the registration, wait for one reply. Reads are bounded by a deadline set before the first
 * read and cleared after the last, so one helper's limit does not carry over to the next. Asio
 * errors come back as values, and failures show as gtest expectations or empty results rather than
 * exceptions.
 */
#include "scripted_client.hpp"

#include "test_certs.hpp"
#include "tunnel/websocket_conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>

namespace testsupport {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

asio::awaitable<bool> ScriptedClientConn::send(const tunnel::Message& m) {
  co_return co_await sendRaw(tunnel::EncodeMessage(m));
}

// The bytes are taken by value so that they live in the coroutine's frame while the write is
// suspended; a caller may pass a temporary. True means only that the write finished, not that the
// server accepted what it says.
asio::awaitable<bool> ScriptedClientConn::sendRaw(std::string bytes) {
  const auto r = co_await conn->writeAll(asio::buffer(bytes));
  co_return !r.ec;
}

// The decoder belongs to the connection, not to the call, so whatever it holds is still there for
// the next message.
asio::awaitable<async::Result<tunnel::Message>> ScriptedClientConn::next(std::chrono::milliseconds within) {
  conn->setReadDeadline(async::Clock::now() + within);
  tunnel::Message m;
  auto err = co_await tunnel::DecodeFrom(*conn, dec, m);
  // Cleared before the error is looked at, so a failed or timed-out call also leaves the
  // connection without a deadline.
  conn->setReadDeadline(async::kNoDeadline);
  if (err) co_return err;
  co_return m;
}

asio::awaitable<std::optional<ScriptedClientConn>> ScriptedClient::dial() {
  tcp::socket sock(ioc_);
  auto [ec] = co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port_},
                                          asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  ssl::stream<tcp::socket> stream(std::move(sock), tls_);
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return std::nullopt;
  ScriptedClientConn c;
  // This call returns a counted reference, or null when there is no certificate, so the reference
  // is released here once the pin is taken. It has to happen before the stream is moved into the
  // connection below.
  X509* cert = SSL_get1_peer_certificate(stream.native_handle());
  if (cert) {
    c.presentedPin = certificatePin(cert);
    X509_free(cert);
  }
  c.conn = async::AsioTlsConn::create(std::move(stream));
  co_return c;
}

// Strings come in by value because the coroutine suspends several times before it uses them.
// Unlike dial(), this path leaves presentedPin empty, so a test that compares pins needs dial().
asio::awaitable<async::Result<ScriptedClientConn>> ScriptedClient::dialConnector(std::string bearer,
                                                                                 std::string clientId,
                                                                                 std::string path) {
  namespace websocket = boost::beast::websocket;
  tcp::socket sock(ioc_);
  auto [ec] = co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port_},
                                          asio::as_tuple(asio::use_awaitable));
  if (ec) co_return async::Error("connect: " + ec.message());
  ssl::stream<tcp::socket> stream(std::move(sock), tls_);
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return async::Error("TLS handshake: " + hec.message());
  websocket::stream<ssl::stream<tcp::socket>> ws(std::move(stream));
  // The decorator runs later, when the handshake builds the upgrade request, so it holds its own
  // copies. An empty client id sends no header at all rather than an empty one.
  ws.set_option(websocket::stream_base::decorator([bearer, clientId](websocket::request_type& req) {
    req.set(boost::beast::http::field::authorization, "Bearer " + bearer);
    if (!clientId.empty()) req.set("X-Tunnel-Client-Id", clientId);
  }));
  websocket::response_type res;
  // The response is passed in so that its status can still be read when the server declines the
  // upgrade; the error code alone would not tell a 401 from a 404.
  auto [wec] = co_await ws.async_handshake(res, "127.0.0.1:" + std::to_string(port_), path,
                                           asio::as_tuple(asio::use_awaitable));
  if (wec) co_return async::Error("refused with HTTP status " + std::to_string(res.result_int()) + ": " + wec.message());
  ScriptedClientConn c;
  c.conn = tunnel::NewWebSocketConn(std::move(ws));
  co_return c;
}

// Uses EXPECT and explicit co_return because gtest's ASSERT macros contain a plain return, which a
// coroutine cannot have. With no connection the result has a null conn; with no reply it has the
// live connection and an empty message. A reply of the wrong type fails the test but is still
// handed back.
asio::awaitable<std::pair<ScriptedClientConn, tunnel::Message>> ScriptedClient::registered(tunnel::Message reg,
                                                                                          bool overConnector) {
  std::optional<ScriptedClientConn> c;
  if (overConnector) {
    // Only the token is passed on, so the upgrade request carries no client id header even when
    // the registration names one.
    auto ws = co_await dialConnector(reg.Key);
    EXPECT_TRUE(ws) << ws.error().text();
    if (ws) c = std::move(*ws);
  } else {
    c = co_await dial();
  }
  EXPECT_TRUE(c);
  if (!c) co_return std::pair<ScriptedClientConn, tunnel::Message>{};
  // The result is not checked: a failed send shows as a missing reply just below.
  co_await c->send(reg);
  auto reply = co_await c->next();
  EXPECT_TRUE(reply) << reply.error().text();
  if (!reply) co_return std::pair<ScriptedClientConn, tunnel::Message>{std::move(*c), tunnel::Message{}};
  EXPECT_EQ(reply->Type, "registered") << reply->Error;
  co_return std::pair<ScriptedClientConn, tunnel::Message>{std::move(*c), std::move(*reply)};
}

asio::awaitable<std::shared_ptr<async::TcpConn>> ScriptedClient::connectPublic(std::uint16_t port) {
  tcp::socket sock(ioc_);
  auto [ec] = co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                          asio::as_tuple(asio::use_awaitable));
  if (ec) co_return nullptr;
  co_return async::TcpConn::create(std::move(sock));
}

tunnel::Message registerMessage(std::string token, std::string clientId, std::string protocol) {
  tunnel::Message m;
  m.Type = "register";
  m.Key = std::move(token);
  m.ClientID = std::move(clientId);
  m.Target = "127.0.0.1:1";
  m.Version = "4.2.0";
  m.Protocol = std::move(protocol);
  m.Capabilities = {"http-stream-v1", "connector-wss-v1", "local-url-v1"};
  return m;
}

// The key goes into StreamKey and Key stays unset, the reverse of proxyHello().
tunnel::Message streamHello(const std::string& streamKey, const std::string& clientId, const std::string& id) {
  tunnel::Message m;
  m.Type = "http_stream";
  m.ID = id;
  m.ClientID = clientId;
  m.StreamKey = streamKey;
  return m;
}

tunnel::Message proxyHello(const std::string& key, const std::string& clientId, const std::string& id) {
  tunnel::Message m;
  m.Type = "proxy";
  m.Key = key;
  m.ClientID = clientId;
  m.ID = id;
  return m;
}

// One deadline covers the whole read, however many pieces it takes. A result shorter than n is the
// only sign of an early end, so callers compare sizes or contents.
asio::awaitable<std::string> readBytes(async::StreamConn& c, std::size_t n, std::chrono::milliseconds within) {
  std::string out;
  char buf[4096];
  c.setReadDeadline(async::Clock::now() + within);
  while (out.size() < n) {
    // Asks for no more than is still missing, so later bytes stay in the stream for the next
    // reader. For n = 5000 the first read takes at most 4096 bytes and, if it got them all, the
    // second at most 904.
    auto r = co_await c.readSome(asio::buffer(buf, std::min(sizeof buf, n - out.size())));
    // Appended before the error is checked, so bytes that arrive together with an error are kept.
    out.append(buf, r.bytes);
    if (r.ec) break;
  }
  c.setReadDeadline(async::kNoDeadline);
  co_return out;
}

// Throws away data until a read fails. The deadline is set once, before the loop, so a peer that
// keeps sending does not extend it.
asio::awaitable<boost::system::error_code> endOf(async::StreamConn& c, std::chrono::milliseconds within) {
  char buf[256];
  c.setReadDeadline(async::Clock::now() + within);
  for (;;) {
    auto r = co_await c.readSome(asio::buffer(buf));
    if (r.ec) {
      c.setReadDeadline(async::kNoDeadline);
      co_return r.ec;
    }
  }
}

// A timeout is deliberately not in the list: it means the connection was still open, and
// expectClosed() must fail then.
bool closedByPeer(boost::system::error_code ec) {
  // A WebSocket over TLS reports a peer that closed without TLS's own goodbye
  // as a truncated stream.
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == ssl::error::stream_truncated;
}

asio::awaitable<void> expectClosed(async::StreamConn& c, const char* what, std::chrono::milliseconds within) {
  const auto ec = co_await endOf(c, within);
  EXPECT_TRUE(closedByPeer(ec)) << what << " ended with " << ec.message();
}

// Reads only as many bytes as it wants, so anything sent after them goes unnoticed here and is
// left for the next read.
asio::awaitable<void> expectBytes(async::StreamConn& c, const std::string& want, const char* what) {
  const std::string got = co_await readBytes(c, want.size());
  EXPECT_EQ(got, want) << what;
}

}  // namespace testsupport
