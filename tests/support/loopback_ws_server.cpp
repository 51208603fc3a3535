/*
 * Serves WebSocket connections over TLS, taking each through the TLS handshake, the HTTP upgrade
 * request and then a refusal or a session. The request is read by hand rather than by the
 * WebSocket stream, so it can be recorded and refused. Connections run as coroutines on one loop
 * thread, and the request list is shared with waiting test threads under a mutex.
 */
#include "loopback_ws_server.hpp"
#include "async/tuple_token.hpp"

#include "loopback_tls_server.hpp"
#include "tunnel/websocket_conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <cctype>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {
using async::kTok;

bool sameFold(const std::string& a, const std::string& b) {
  // The size check comes first because `std::equal` gets no end for `b`. The casts matter because
  // `std::tolower` is undefined for negative values other than EOF.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

std::string LoopbackWSServer::Request::header(const std::string& name) const {
  // The first match wins when a field is repeated. An empty result can also mean an empty value;
  // `has` tells the two apart.
  for (const auto& [k, v] : fields)
    if (sameFold(k, name)) return v;
  return {};
}

bool LoopbackWSServer::Request::has(const std::string& name) const {
  return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return sameFold(f.first, name); });
}

LoopbackWSServer::LoopbackWSServer(std::shared_ptr<asio::ssl::context> ctx, Session session, unsigned refuseStatus)
    : ctx_(std::move(ctx)), session_(std::move(session)), refuseStatus_(refuseStatus) {
  acceptor_ = std::make_unique<tcp::acceptor>(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = acceptor_->local_endpoint().port();
  // Queued before the thread starts, so the loop has work and `run` doesn't return at once.
  asio::co_spawn(ioc_, acceptLoop(), asio::detached);
  thread_ = std::thread([this] { ioc_.run(); });
}

LoopbackWSServer::~LoopbackWSServer() {
  ioc_.stop();
  thread_.join();
}

std::string LoopbackWSServer::url(const std::string& path) const {
  return "wss://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<LoopbackWSServer::Request> LoopbackWSServer::waitRequests(std::size_t n,
                                                                      std::chrono::milliseconds timeout) {
  // The predicate is checked before waiting, so requests that arrived earlier count.
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  return requests_;
}

asio::awaitable<void> LoopbackWSServer::acceptLoop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor_->async_accept(kTok);
    if (ec) co_return;
    asio::co_spawn(ioc_, serve(std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> LoopbackWSServer::serve(tcp::socket sock) {
  WebSocket ws(std::move(sock), *ctx_);
  auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, kTok);
  // A connection that fails here or while sending its request leaves no entry in `requests_`.
  if (hec) co_return;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  auto [rec, rn] = co_await http::async_read(ws.next_layer(), buf, req, kTok);
  if (rec) co_return;
  Request seen;
  seen.target = std::string(req.target());
  // Repeated fields stay separate entries.
  for (const auto& f : req) seen.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  {
    std::lock_guard g(mu_);
    // Recorded before any answer, so refused upgrades are counted too.
    requests_.push_back(std::move(seen));
  }
  cv_.notify_all();

  if (refuseStatus_ != 0) {
    http::response<http::string_body> res{static_cast<http::status>(refuseStatus_), req.version()};
    res.set(http::field::connection, "close");
    res.body() = "refused";
    // Sets the length from the body, so it must follow the assignment: "refused" gives 7.
    res.prepare_payload();
    co_await http::async_write(ws.next_layer(), res, kTok);
    co_return;
  }
  // Takes the parsed request, since its bytes are already consumed from the stream.
  auto [aec] = co_await ws.async_accept(req, kTok);
  if (aec) co_return;
  if (session_) {
    // The session borrows `ws`, which lives in this coroutine and is destroyed once the session
    // returns.
    co_await session_(ws);
  } else {
    // Here the adapter takes over the stream, and `echoSession` closes it when the echo ends.
    co_await echoSession(tunnel::NewWebSocketConn(std::move(ws)));
  }
}

}  // namespace testsupport
