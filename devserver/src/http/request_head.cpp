/*
 * Gathers raw bytes up to the blank line that ends a request head, and separately parses such a
 * head for its Host alone.
 */
#include "http/request_head.hpp"

#include "http/bounded_op.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace devserver {

namespace asio = boost::asio;
namespace http = boost::beast::http;

std::size_t headEnd(std::string_view bytes) {
  const auto at = bytes.find("\r\n\r\n");
  // For "GET / HTTP/1.1\r\n\r\n" the match is at 14 and the result 18, just past the blank line.
  return at == std::string_view::npos ? std::string_view::npos : at + 4;
}

std::optional<std::string> hostOfHead(std::string_view head) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kHeadLimit);
  // The parser would otherwise hold the announced body to its default
  // limit (1 MiB) and fail a head whose body is larger, before the front
  // decides anything about bodies.
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  parser.put(asio::buffer(head.data(), head.size()), ec);
  // `need_more` alone is no failure, as the body isn't passed in; the next check decides whether
  // the head was whole.
  if (ec && ec != http::error::need_more) return std::nullopt;
  if (!parser.is_header_done()) return std::nullopt;
  const auto host = parser.get()[http::field::host];
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

asio::awaitable<HeadStatus> readHead(StatePtr st, std::shared_ptr<asio::ip::tcp::socket> sock,
                                     std::shared_ptr<std::string> bytes) {
  // One deadline spans all reads, so a peer sending byte by byte gains no extra time.
  const auto until = std::chrono::steady_clock::now() + st->opts.httpReadTimeout;
  char buf[8192];
  for (;;) {
    // Tested before the size, which also counts bytes after the head. The buffer can reach 65,535
    // + 8,192 = 73,727 bytes.
    if (headEnd(*bytes) != std::string_view::npos) co_return HeadStatus::complete;
    if (bytes->size() >= kHeadLimit) co_return HeadStatus::tooLarge;
    auto r = co_await bounded(st, until - std::chrono::steady_clock::now(),
                              [&](auto tok) { return sock->async_read_some(asio::buffer(buf), std::move(tok)); });
    if (!r) co_return HeadStatus::ended;
    auto [ec, n] = *r;
    bytes->append(buf, n);
    // After a read error a complete head still counts, and the next pass reports it.
    if (ec && headEnd(*bytes) == std::string_view::npos) co_return HeadStatus::ended;
  }
}

}  // namespace devserver
