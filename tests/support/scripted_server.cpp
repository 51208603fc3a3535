/*
 * Plays the tunnel server: listens on a loopback port of the system's choosing and hands out
 * connections once their TLS handshake is done. A test gives the client the server's address and
 * pin, then awaits accept() or registerClient() and scripts the connection it gets. ScriptedConn
 * reads through one buffer: fill() appends what arrives, and the line, byte and to-the-end readers
 * take from the front, so bytes read past a line serve the next call of whatever kind. Time limits
 * apply to accepting and the handshake; reads on an accepted connection set none here.
 */
#include "scripted_server.hpp"
#include "async/tuple_token.hpp"

#include "test_certs.hpp"
#include "tunnel/message_codec.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace testsupport {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {
using async::kTok;
}

// When a read brings both bytes and an error, the bytes win and the error is left for the next
// read to report. Callers can therefore use up the buffer before they see the end.
asio::awaitable<async::Error> ScriptedConn::fill() {
  char chunk[16384];
  auto r = co_await conn_->readSome(asio::buffer(chunk));
  buf_.append(chunk, r.bytes);
  if (r.ec && r.bytes == 0) co_return async::Error::fromCode(r.ec);
  co_return async::Error{};
}

asio::awaitable<async::Result<std::string>> ScriptedConn::readLine() {
  // Only the bytes not searched yet: a line of many megabytes (a buffered
  // HTTP body) arrives in thousands of reads.
  std::size_t searched = 0;
  for (;;) {
    // With "ab\ncd" buffered this returns "ab" and leaves "cd" for the next call. If the
    // connection ends first, the partial line stays in the buffer, where readToEnd() can still
    // fetch it.
    if (auto nl = buf_.find('\n', searched); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      co_return line;
    }
    searched = buf_.size();
    if (auto err = co_await fill()) co_return err;
  }
}

// The line is taken from the buffer before it is decoded, so one that does not decode is gone and
// the next call starts at the line after it.
asio::awaitable<async::Result<tunnel::Message>> ScriptedConn::readMessage() {
  auto line = co_await readLine();
  if (!line) co_return line.error();
  co_return tunnel::DecodeMessage(*line);
}

// On an error nothing is taken: the bytes that did arrive stay buffered.
asio::awaitable<async::Result<std::string>> ScriptedConn::readBytes(std::size_t n) {
  while (buf_.size() < n) {
    if (auto err = co_await fill()) co_return err;
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  co_return out;
}

void ScriptedConn::reset() {
  // A zero linger turns the close into a reset. The socket is closed here,
  // before the connection's own close, whose shutdown would send a FIN first.
  auto& sock = conn_->stream().lowest_layer();
  boost::system::error_code ignored;
  sock.set_option(asio::socket_base::linger(true, 0), ignored);
  sock.close(ignored);
  conn_->close();
}

// Any error counts as the end, so a reset and an orderly close look the same here.
asio::awaitable<std::string> ScriptedConn::readToEnd() {
  for (;;) {
    const async::Error err = co_await fill();
    if (err) break;
  }
  co_return std::exchange(buf_, {});
}

asio::awaitable<async::Error> ScriptedConn::send(const tunnel::Message& m) {
  // The encoded string is a temporary that lives until this whole expression is done, which covers
  // the write. Other callers of sendRaw() must likewise keep their bytes alive until it completes,
  // since it takes only a view.
  co_return co_await sendRaw(tunnel::EncodeMessage(m));
}

asio::awaitable<async::Error> ScriptedConn::sendRaw(std::string_view bytes) {
  auto r = co_await conn_->writeAll(asio::buffer(bytes.data(), bytes.size()));
  if (r.ec) co_return async::Error::fromCode(r.ec);
  co_return async::Error{};
}

ScriptedServer::ScriptedServer(asio::any_io_executor strand)
    : ex_(strand), acceptor_(strand) {
  const TestCert cert = selfSigned({"127.0.0.1"});
  tls_ = serverContext(cert);
  pin_ = cert.fingerprint();
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  // The port was bound as 0, so the real one is known only after bind().
  port_ = acceptor_.local_endpoint().port();
  address_ = "127.0.0.1:" + std::to_string(port_);
}

ScriptedServer::~ScriptedServer() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

// Accepted connections own their sockets, so closing the acceptor does not touch them. The
// destructor closes it again, with the error ignored.
void ScriptedServer::stopListening() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

asio::awaitable<async::Result<std::shared_ptr<ScriptedConn>>> ScriptedServer::accept(
    std::chrono::milliseconds timeout) {
  asio::steady_timer timer(ex_, timeout);
  // The first to complete wins and the other is cancelled: index 0 is the accept, index 1 the
  // timer. Errors arrive inside the tuple instead of being thrown, so a failed accept wins too and
  // is reported at once.
  auto accepted = co_await (acceptor_.async_accept(ex_, kTok) || timer.async_wait(kTok));
  if (accepted.index() == 1) co_return async::Error("scripted server: no connection in time");
  auto [ec, sock] = std::move(std::get<0>(accepted));
  if (ec) co_return async::Error::fromCode(ec);

  asio::ssl::stream<tcp::socket> stream(std::move(sock), *tls_);
  // The timer starts afresh, so the handshake gets the full timeout as well: with the default 5000
  // ms the call can take about 10 seconds.
  timer.expires_after(timeout);
  auto shaken = co_await (stream.async_handshake(asio::ssl::stream_base::server, kTok) || timer.async_wait(kTok));
  if (shaken.index() == 1) co_return async::Error("scripted server: handshake not done in time");
  if (auto [hec] = std::get<0>(shaken); hec) co_return async::Error::fromCode(hec);
  co_return std::make_shared<ScriptedConn>(async::AsioTlsConn::create(std::move(stream)));
}

// On failure the test is told here and the Registration comes back with a null conn, which scripts
// must check before using it. The timeout goes to accept() and does not bound the wait for the
// line.
asio::awaitable<Registration> ScriptedServer::registerClient(std::optional<tunnel::Message> reply,
                                                             std::chrono::milliseconds timeout) {
  Registration r;
  auto conn = co_await accept(timeout);
  if (!conn) {
    ADD_FAILURE() << "no control connection: " << conn.error().text();
    co_return r;
  }
  auto line = co_await (*conn)->readLine();
  auto reg = tunnel::DecodeMessage(line ? *line : "");
  if (!reg || reg->Type != "register") {
    ADD_FAILURE() << "expected a registration, got " << (line ? *line : line.error().text());
    co_return r;
  }
  if (reply) co_await (*conn)->send(*reply);
  r.conn = *conn;
  r.message = std::move(*reg);
  r.line = std::move(*line);
  co_return r;
}

// The key is the same in every reply made here; a test that needs another changes the returned
// message.
tunnel::Message registeredReply(std::int64_t remotePort) {
  tunnel::Message m;
  m.Type = "registered";
  m.Key = "proxy-key";
  m.RemotePort = remotePort;
  return m;
}

}  // namespace testsupport
