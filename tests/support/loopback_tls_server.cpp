/*
 * Accepts loopback connections on one loop thread and runs a coroutine for each, which drains it,
 * echoes it or hands it to the caller's session. What a connection showed is gathered in a record
 * local to its coroutine, then published under a mutex. Test threads wait on a condition variable
 * until enough records are in.
 */
#include "loopback_tls_server.hpp"
#include "async/tuple_token.hpp"

#include "async/socket_conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace testsupport {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

using async::kTok;

// Counts an orderly end, a reset, and a TLS stream cut off without its closing alert.
bool endedByPeer(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated;
}

// Reads and drops everything until the peer goes (or 5 s pass): tells
// whether the client closed its side.
asio::awaitable<bool> drainUntilClosed(tcp::socket& sock, std::string* first) {
  using namespace asio::experimental::awaitable_operators;
  char buf[512];
  // Covers the whole drain, not each read: a client sending a byte every second is still given up
  // on after 5 s.
  asio::steady_timer limit(sock.get_executor(), 5s);
  for (;;) {
    // Whichever finishes first cancels the other; index 1 means the timer won.
    auto r = co_await (sock.async_read_some(asio::buffer(buf), kTok) || limit.async_wait(kTok));
    if (r.index() == 1) co_return false;
    auto [ec, n] = std::get<0>(r);
    // Taken before the error check, so bytes that arrive together with an error count. With 10
    // bytes held and 9 read, only 6 are added.
    if (first && first->size() < 16) first->append(buf, std::min<std::size_t>(n, 16 - first->size()));
    if (ec) co_return endedByPeer(ec);
  }
}

}  // namespace

asio::awaitable<void> echoSession(async::StreamConnPtr conn, std::string* first) {
  char buf[16 * 1024];
  for (;;) {
    auto r = co_await conn->readSome(asio::buffer(buf));
    if (first && first->size() < 16) first->append(buf, std::min<std::size_t>(r.bytes, 16 - first->size()));
    // A result may carry both bytes and an error, so the bytes are echoed before the error ends
    // the loop.
    if (r.bytes > 0) {
      auto w = co_await conn->writeAll(asio::buffer(buf, r.bytes));
      if (w.ec) break;
    }
    if (r.ec) break;
  }
  conn->close();
}

LoopbackTLSServer::LoopbackTLSServer(Mode mode, std::shared_ptr<asio::ssl::context> ctx, Session session,
                                     const std::string& bindHost)
    : mode_(mode), ctx_(std::move(ctx)), session_(std::move(session)), host_(bindHost) {
  acceptor_ = std::make_unique<tcp::acceptor>(ioc_, tcp::endpoint(asio::ip::make_address(bindHost), 0));
  port_ = acceptor_->local_endpoint().port();
  asio::co_spawn(ioc_, acceptLoop(), asio::detached);
  thread_ = std::thread([this] { ioc_.run(); });
}

LoopbackTLSServer::~LoopbackTLSServer() {
  // Abandons open sessions rather than waiting for them; the join then ensures the thread no
  // longer uses the members.
  ioc_.stop();
  thread_.join();
}

std::string LoopbackTLSServer::address() const {
  // An IPv6 host needs brackets to keep its colons apart from the port: "::1" with port 4433 gives
  // "[::1]:4433".
  if (host_.find(':') != std::string::npos) return "[" + host_ + "]:" + std::to_string(port_);
  return host_ + ":" + std::to_string(port_);
}

// Returns a copy, which may hold fewer than `n` records after a timeout, or more than `n`.
std::vector<LoopbackTLSServer::Record> LoopbackTLSServer::waitRecords(std::size_t n,
                                                                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return records_.size() >= n; });
  return records_;
}

void LoopbackTLSServer::add(Record r) {
  {
    std::lock_guard g(mu_);
    records_.push_back(std::move(r));
  }
  cv_.notify_all();
}

asio::awaitable<void> LoopbackTLSServer::acceptLoop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor_->async_accept(kTok);
    if (ec) co_return;
    // Detached, so a slow connection doesn't delay the next accept.
    asio::co_spawn(ioc_, serve(std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> LoopbackTLSServer::serve(tcp::socket sock) {
  Record rec;
  if (mode_ == Mode::silent) {
    rec.clientClosed = co_await drainUntilClosed(sock, &rec.firstBytes);
    add(std::move(rec));
    co_return;
  }
  if (mode_ == Mode::plain) {
    auto conn = async::TcpConn::create(std::move(sock));
    if (session_) {
      // Added before the session runs, so `firstBytes` and `clientClosed` keep their defaults
      // here.
      add(rec);
      co_await session_(conn);
    } else {
      co_await echoSession(conn, &rec.firstBytes);
      rec.clientClosed = true;
      add(std::move(rec));
    }
    co_return;
  }
  // TLS mode needs a non-null `ctx_`; the other modes don't touch it.
  asio::ssl::stream<tcp::socket> stream(std::move(sock), *ctx_);
  asio::steady_timer limit(ioc_, 5s);
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (stream.async_handshake(asio::ssl::stream_base::server, kTok) || limit.async_wait(kTok));
  // The index is checked first, because the handshake result exists only if the handshake beat the
  // timer.
  const bool ok = r.index() == 0 && !std::get<0>(std::get<0>(r));
  // Read before looking at the outcome, so a failed handshake can still record the name the client
  // sent.
  if (const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name)) rec.serverName = sni;
  if (!ok) {
    // Reads the raw TCP socket under the TLS stream, as only the client's closing matters now.
    rec.clientClosed = co_await drainUntilClosed(stream.next_layer(), nullptr);
    add(std::move(rec));
    co_return;
  }
  rec.handshakeOK = true;
  // Published before the session starts, so a test can see the handshake while the connection is
  // still in use.
  add(rec);
  auto conn = async::AsioTlsConn::create(std::move(stream));
  if (session_) {
    co_await session_(conn);
  } else {
    co_await echoSession(conn);
  }
}

}  // namespace testsupport
