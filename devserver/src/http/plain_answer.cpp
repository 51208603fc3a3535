#include "http/plain_answer.hpp"

#include "http/bounded_op.hpp"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace devserver {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {
// A peer that does not take a few hundred bytes in this time is not reading.
constexpr std::chrono::seconds kAnswerTimeout{10};
// How long what the peer still sends is read and dropped after the answer.
constexpr std::chrono::seconds kLingerTimeout{2};

// Closing with unread bytes waiting makes the kernel reset the connection,
// and a reset can overtake the answer at the peer; so the sending side is
// shut first and the rest of the refused request is read away.
asio::awaitable<void> drain(StatePtr st, std::shared_ptr<asio::ip::tcp::socket> sock) {
  boost::system::error_code ignored;
  sock->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  const auto until = std::chrono::steady_clock::now() + kLingerTimeout;
  char buf[16384];
  for (;;) {
    auto r = co_await bounded(st, until - std::chrono::steady_clock::now(),
                              [&](auto tok) { return sock->async_read_some(asio::buffer(buf), std::move(tok)); });
    if (!r || r->ec) break;
  }
}
}  // namespace

asio::awaitable<void> answerAndClose(StatePtr st, std::shared_ptr<asio::ip::tcp::socket> sock, unsigned status,
                                     std::string text) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = std::move(text) + "\n";
  res.prepare_payload();
  auto w =
      co_await bounded(st, kAnswerTimeout, [&](auto tok) { return http::async_write(*sock, res, std::move(tok)); });
  if (w && !w->ec) co_await drain(st, sock);
  boost::system::error_code ignored;
  sock->close(ignored);
}

}  // namespace devserver
