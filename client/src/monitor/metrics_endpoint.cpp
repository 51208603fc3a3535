/*
 * Serves health, readiness and metrics over HTTP, one answer per connection. open() binds the
 * listener and start() spawns the accept loop, which keeps each connection within the cap in a
 * list and runs a coroutine for it: serve() reads a request head and answers, endGently() drains
 * what is left, then the entry is closed and erased. The coroutines hold a shared_ptr to the
 * endpoint, so it outlives them. The stop flag, the list and the last byte totals have no lock and
 * rely on the executor running one handler at a time.
 */
#include "monitor/metrics_endpoint.hpp"

#include "async/tuple_token.hpp"
#include "core/client.hpp"
#include "monitor/inspect_site.hpp"
#include "monitor/metrics_text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>

namespace velmora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using async::kTok;
// 1,048,576 bytes. The check comes before a read of up to 4096, so a drain can pass this by at
// most 4095 bytes.
constexpr std::size_t kDrainLimit = 1 << 20;

// The brackets keep the colons of an IPv6 address apart from the port: ::1 with port 9090 becomes
// "[::1]:9090".
std::string endpointText(const tcp::endpoint& ep) {
  const std::string host = ep.address().to_string();
  return (ep.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(ep.port());
}

async::Error listenError(const std::string& what, const metricsAddress& at, const boost::system::error_code& ec) {
  return async::Error(what + " " + at.host + ":" + std::to_string(at.port) + ": " + ec.message(), ec);
}

// Built as an aggregate, so assigning {status, body} also puts the last two members back to their
// defaults. contentType is not owned and must outlive the answer, as string literals do.
struct answer {
  http::status status;
  std::string body;
  const char* contentType = "text/plain; charset=utf-8";
  bool allowHeader = false;
};

}  // namespace

async::Result<std::shared_ptr<metricsEndpoint>> metricsEndpoint::open(client& c, asio::any_io_executor ex,
                                                                      const metricsAddress& at,
                                                                      metricsLimits limits) {
  boost::system::error_code ec;
  tcp::endpoint ep(tcp::v4(), at.port);
  if (!at.host.empty()) {
    tcp::resolver resolver(ex);
    // Blocks the calling thread while the name resolves. Only the first result is used, so a name
    // with several addresses listens on one of them.
    const auto found = resolver.resolve(at.host, std::to_string(at.port), tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) return listenError("resolve", at, ec);
    ep = found.begin()->endpoint();
  }
  tcp::acceptor acceptor(ex);
  // The order matters: the reuse option needs an open socket and has to be set before bind. Its
  // own failure is not fatal, as bind overwrites ec.
  if (acceptor.open(ep.protocol(), ec); ec) return listenError("listen", at, ec);
#ifndef _WIN32
  // On Windows this option would let another program take the port.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (acceptor.bind(ep, ec); ec) return listenError("listen", at, ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return listenError("listen", at, ec);
  return std::make_shared<metricsEndpoint>(c, std::move(acceptor), limits, at.host);
}

metricsEndpoint::metricsEndpoint(client& c, tcp::acceptor acceptor, metricsLimits limits, std::string host)
    : c_(c), acceptor_(std::move(acceptor)), limits_(limits) {
  boost::system::error_code ec;
  // Asked of the bound socket rather than taken from the request, so port 0 shows up here as the
  // port the system chose.
  const auto local = acceptor_.local_endpoint(ec);
  address_ = endpointText(local);
  if (c_.inspector) {
    // A bracketed host names an address, which the site knows by itself.
    if (host.starts_with('[')) host.clear();
    site_ = std::make_unique<inspectorSite>(c_, std::move(host), local.port(), limits_.exchangeTime);
  }
}

// Defined here because the header only declares inspectorSite, and unique_ptr needs the complete
// type to delete it.
metricsEndpoint::~metricsEndpoint() = default;

// Needs an endpoint already owned by a shared_ptr, as open() returns it. Call it once: a second
// call would run two accept loops on the same acceptor.
void metricsEndpoint::start() {
  asio::co_spawn(acceptor_.get_executor(), [self = shared_from_this()] { return self->acceptLoop(); },
                 asio::detached);
}

void metricsEndpoint::stop() {
  // Moves the work to the executor, where the flag and the list are used. Nothing is erased here:
  // closing makes pending operations fail, and each connection's coroutine then erases its own
  // entry.
  asio::dispatch(acceptor_.get_executor(), [self = shared_from_this()] {
    self->stopped_ = true;
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
    for (auto& s : self->open_) s.close();
  });
}

asio::awaitable<void> metricsEndpoint::acceptLoop() {
  auto self = shared_from_this();
  while (!stopped_) {
    auto [ec, socket] = co_await acceptor_.async_accept(kTok);
    if (ec) {
      if (ec == asio::error::operation_aborted || stopped_) co_return;
      // Out of descriptors and the like: wait a moment rather than spin.
      asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(100));
      // A stop() during this pause finds no accept to abort; the loop condition notices it
      // instead.
      co_await pause.async_wait(kTok);
      continue;
    }
    // With the default cap of 32, a 33rd connection is closed without an answer. A connection
    // counts until its drain has ended, not just until its answer is written.
    if (open_.size() >= limits_.maxConnections) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // List iterators stay valid while other entries come and go, so the coroutine can keep this
    // one across its waits. A vector would move the streams under it.
    auto it = open_.emplace(open_.end(), std::move(socket));
    asio::co_spawn(
        acceptor_.get_executor(),
        [self, it]() -> asio::awaitable<void> {
          co_await self->serve(*it);
          it->close();
          self->open_.erase(it);
        },
        asio::detached);
  }
}

asio::awaitable<void> metricsEndpoint::serve(beast::tcp_stream& stream) {
  // With the default limit this holds at most 9216 bytes. The extra 1024 leave room for input that
  // arrives behind the head.
  beast::flat_buffer buf(limits_.headLimit + 1024);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits_.headLimit));
  // One deadline for the whole head: a client that sends a byte at a time does not extend it.
  stream.expires_after(limits_.exchangeTime);
  auto [readErr, n] = co_await http::async_read_header(stream, buf, parser, kTok);
  (void)n;
  if (readErr == beast::error::timeout || readErr == http::error::end_of_stream || stopped_) co_return;

  answer a{http::status::ok, {}};
  bool head = false;
  if (readErr == http::error::header_limit || readErr == http::error::buffer_overflow) {
    a = {http::status::request_header_fields_too_large, "request head too large\n"};
  } else if (readErr) {
    a = {http::status::bad_request, "bad request\n"};
  } else {
    const auto& req = parser.get();
    const std::string_view target = req.target();
    // Without a '?' find() gives npos and the whole target is kept; "/metrics?x=1" becomes
    // "/metrics".
    const std::string_view path = target.substr(0, target.find('?'));
    head = req.method() == http::verb::head;
    // Comes before the path and method checks, which therefore do not apply to the inspector's
    // paths. The site writes its own answer and returns whether the connection should still be
    // drained.
    if (site_ && inspectorSite::owns(path)) {
      if (co_await site_->serve(stream, buf, parser, stopped_)) co_await endGently(stream);
      co_return;
    }
    // The path is judged before the method: POST to an unknown path gets 404, POST to /metrics
    // gets 405 with an Allow header.
    if (path != "/healthz" && path != "/ready" && path != "/metrics") {
      a = {http::status::not_found, "not found\n"};
    } else if (req.method() != http::verb::get && !head) {
      a = {http::status::method_not_allowed, "method not allowed\n"};
      a.allowHeader = true;
    } else if (path == "/healthz") {
      a = {http::status::ok, "ok\n"};
    } else if (path == "/ready") {
      const auto health = c_.health.read();
      a = health.state == controlState::registered ? answer{http::status::ok, "ready\n"}
                                                   : answer{http::status::service_unavailable, health.reason + "\n"};
    } else {
      a = {http::status::ok, metricsText(), "text/plain; version=0.0.4; charset=utf-8"};
    }
  }

  http::response<http::string_body> res{a.status, 11};
  res.set(http::field::content_type, a.contentType);
  res.set(http::field::cache_control, "no-store");
  if (a.allowHeader) res.set(http::field::allow, "GET, HEAD");
  res.keep_alive(false);
  res.body() = std::move(a.body);
  // Takes Content-Length from the body as it is now, so it must run before the body is cleared: a
  // HEAD for /healthz reports 3.
  res.prepare_payload();
  // HEAD: the length of what GET would send, and no body.
  if (head) res.body().clear();
  // A fresh deadline, which the write shares with the drain after it, since endGently() sets none
  // of its own.
  stream.expires_after(limits_.exchangeTime);
  auto [writeErr, written] = co_await http::async_write(stream, res, kTok);
  (void)written;
  if (writeErr) co_return;
  co_await endGently(stream);
}

asio::awaitable<void> metricsEndpoint::endGently(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  // Tells the client that the answer is complete while still letting us read; its own close then
  // ends the loop below.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Closing with unread input would reset the connection and could destroy
  // the answer on its way: read what the client still sends, within the
  // limits, until it closes its side.
  std::size_t drained = 0;
  char sink[4096];
  while (drained < kDrainLimit) {
    auto [err, got] = co_await stream.async_read_some(asio::buffer(sink), kTok);
    if (err) break;
    drained += got;
  }
}

// Raises each total to the highest one served so far: after 500, a reading of 480 is served as 500
// and a later 530 as 530. A scraper would take a drop for a counter reset.
std::string metricsEndpoint::metricsText() {
  auto s = takeMetricsSnapshot(c_);
  lastUp_ = s.bytesUp = std::max(lastUp_, s.bytesUp);
  lastDown_ = s.bytesDown = std::max(lastDown_, s.bytesDown);
  return renderMetrics(s);
}

}  // namespace velmora
