/*
 * Serves a public connection as a loop: read one request, register a wait in route.replies, send
 * the request through the tunnel's writer, wait for the reply, write it back, and go round again
 * while the peer keeps the connection alive. Both helpers report failure as a Refusal, which ends
 * the loop, with an answer first unless its status is 0. The socket reads and writes here run
 * under bounded(), so a slow peer or a server stop ends them.
 */
#include "http/buffered_exchange.hpp"
#include "async/tuple_token.hpp"

#include "http/bounded_op.hpp"
#include "http/buffered_message.hpp"
#include "http/plain_answer.hpp"
#include "http/request_head.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace devserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

using async::kTok;
// A peer that does not take the response in this time is not reading.
constexpr std::chrono::seconds kWriteTimeout{30};

struct Refusal {
  unsigned status = 0;  // 0: the connection just ends
  std::string text;
};

// Reads one whole request; a refusal when it cannot or must not be served.
asio::awaitable<std::optional<Refusal>> readRequest(const StatePtr& st, const HttpRoute& route, tcp::socket& sock,
                                                    beast::flat_buffer& buf, http::request_parser<http::vector_body<std::uint8_t>>& parser) {
  // The limits belong to the parser, and each request gets a new one, so they are set every time,
  // before the first read.
  parser.header_limit(kHeadLimit);
  parser.body_limit(st->opts.httpBodyLimit);
  auto head = co_await bounded(st, st->opts.httpReadTimeout,
                             [&](auto tok) { return http::async_read_header(sock, buf, parser, std::move(tok)); });
  if (!head) co_return Refusal{};
  if (auto [ec, n] = *head; ec) {
    if (ec == http::error::header_limit) co_return Refusal{431, "request head larger than " + std::to_string(kHeadLimit) + " bytes"};
    // A Content-Length above the limit is caught while the head is parsed, so such an upload is
    // refused before it is asked for or read.
    if (ec == http::error::body_limit) co_return Refusal{413, "request body larger than " + std::to_string(st->opts.httpBodyLimit) + " bytes"};
    if (ec == http::error::end_of_stream || ec == asio::error::eof || buf.size() == 0) co_return Refusal{};
    co_return Refusal{400, "malformed request: " + ec.message()};
  }
  const auto& req = parser.get();
  // A kept-alive connection may later name another host, but this task holds one route.
  // "Demo.Localhost:8080" is compared as "demo.localhost".
  const std::string host = routeHostOf(req[http::field::host]);
  if (host != route.host) co_return Refusal{421, "this connection serves " + route.host + ", not " + host};
  if (route.gone) co_return Refusal{502, "the tunnel for " + route.host + " is not connected"};
  // The go-ahead comes after the host and gone checks, so a refused peer is not told to send its
  // body. The write's result is not looked at; the body read below has its own limit.
  if (beast::iequals(req[http::field::expect], "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await bounded(st, kWriteTimeout,
                     [&](auto tok) { return asio::async_write(sock, asio::buffer(kContinue), std::move(tok)); });
  }
  // Goes on with the same parser where the head stopped. Head and body each get the full
  // httpReadTimeout, so reading both can take up to twice that.
  auto body = co_await bounded(st, st->opts.httpReadTimeout,
                             [&](auto tok) { return http::async_read(sock, buf, parser, std::move(tok)); });
  if (!body) co_return Refusal{};
  if (auto [ec, n] = *body; ec) {
    // A chunked body declares no length up front, so it can meet the limit only here.
    if (ec == http::error::body_limit) co_return Refusal{413, "request body larger than " + std::to_string(st->opts.httpBodyLimit) + " bytes"};
    if (ec == http::error::end_of_stream || ec == asio::error::eof) co_return Refusal{};
    co_return Refusal{400, "malformed request: " + ec.message()};
  }
  co_return std::nullopt;
}

// Sends the request to the client and waits for its reply.
asio::awaitable<std::variant<tunnel::Message, Refusal>> exchange(const StatePtr& st, HttpRoute& route,
                                                                 const BufferedRequest& req) {
  auto id = randomHex(16, st->random);
  if (!id) co_return Refusal{502, "no request id: " + id.error().text()};
  auto wait = std::make_shared<BufferedWait>();
  const ClaimOwner owner{route.tun->id, {}, route.tun->clientId};
  // Registered before the request is sent; the other way round, a quick reply could arrive and
  // find nobody waiting.
  if (!route.replies.add(*id, owner, wait)) co_return Refusal{502, "the tunnel for " + route.host + " is not connected"};
  route.tun->writer->send(requestMessage(*id, req));
  auto woke =
      co_await bounded(st, st->opts.httpReplyTimeout, [&](auto tok) { return wait->done.wait(std::move(tok)); });
  // Settles the race between the limit and the reply. If remove() takes the wait out, the request
  // ends here, silently when the server is stopping. If the wait was already taken, its holder is
  // about to close `done`, so the wait below needs no limit.
  if (!woke && route.replies.remove(*id, wait)) {
    if (st->tasks.stopRequested()) co_return Refusal{};
    co_return Refusal{504, "no answer from the tunnel client within " +
                               std::to_string(st->opts.httpReplyTimeout.count()) + " ms"};
  }
  if (!woke) co_await wait->done.wait(kTok);  // answered just as the limit passed
  auto reply = wait->take();
  // `done` closed with no reply stored means abandon() was called.
  if (!reply) co_return Refusal{502, "the tunnel client went away before it answered"};
  co_return std::move(*reply);
}

}  // namespace

asio::awaitable<void> serveBuffered(StatePtr st, RoutePtr route, std::shared_ptr<tcp::socket> sock, std::string bytes) {
  // Lives outside the loop: it starts with what was already read from the socket, and keeps bytes
  // of a next request that came in with the current one.
  beast::flat_buffer buf;
  buf.commit(asio::buffer_copy(buf.prepare(bytes.size()), asio::buffer(bytes)));
  bytes = {};
  for (;;) {
    http::request_parser<http::vector_body<std::uint8_t>> parser;
    if (auto refused = co_await readRequest(st, *route, *sock, buf, parser)) {
      if (refused->status != 0) co_await answerAndClose(st, sock, refused->status, refused->text);
      co_return;
    }
    const BufferedRequest req = parser.release();
    auto replied = co_await exchange(st, *route, req);
    if (auto* refused = std::get_if<Refusal>(&replied)) {
      if (refused->status != 0) co_await answerAndClose(st, sock, refused->status, refused->text);
      co_return;
    }
    auto res = responseFrom(std::get<tunnel::Message>(replied), req.method() == http::verb::head);
    if (!res) {
      co_await answerAndClose(st, sock, 502, "invalid response from the tunnel client: " + res.error().text());
      co_return;
    }
    // Follows the request, since responseFrom drops the client's own Connection field. A peer that
    // asked to close is told so, and the loop ends after the write.
    res->keep_alive(req.keep_alive());
    auto wrote =
        co_await bounded(st, kWriteTimeout, [&](auto tok) { return http::async_write(*sock, *res, std::move(tok)); });
    if (!wrote || wrote->ec || !req.keep_alive()) co_return;
  }
}

}  // namespace devserver
