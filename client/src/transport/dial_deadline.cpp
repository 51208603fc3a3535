#include "transport/dial_deadline.hpp"

#include <boost/asio/co_spawn.hpp>

#include <cctype>
#include <exception>
#include <optional>

namespace velmora {

boost::asio::awaitable<dialResult> runDial(boost::asio::awaitable<dialResult> body) {
  namespace asio = boost::asio;
  // A cancelled dial reports its error as a value; it must not throw out of
  // the clean-up steps that follow the cancelled operation. The setting
  // belongs to the caller's whole coroutine, so it is put back after.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  dialResult result = co_await std::move(body);
  co_await asio::this_coro::throw_if_cancelled(throwing);
  co_return result;
}

boost::asio::awaitable<dialResult> withoutCancellation(boost::asio::awaitable<dialResult> dial) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto run = [dial = std::move(dial)]() mutable -> asio::awaitable<std::optional<dialResult>> {
    co_return co_await std::move(dial);
  };
  auto [ep, result] = co_await asio::co_spawn(
      ex, std::move(run), asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  if (ep) std::rethrow_exception(ep);
  co_return std::move(*result);
}

std::string ioErrorText(const boost::system::error_code& ec) {
  namespace asio = boost::asio;
  if (ec == asio::error::timed_out) return "i/o timeout";
  if (ec == asio::error::operation_aborted) return "operation was canceled";
  if (ec == asio::error::eof) return "EOF";
  // Platform texts start with a capital ("Connection refused"); ours read
  // as the tail of a sentence.
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace velmora
