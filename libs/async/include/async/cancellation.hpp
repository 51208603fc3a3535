#pragma once
// How a coroutine takes the cancellation of a step it awaits: as an error
// value the step reports, so the step can close what it opened, or not at
// all, for a step that must run to its own end.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace async {

// Awaits `step` in the caller's coroutine with cancellation reported by the
// step's operations as a value rather than thrown out of it. The setting
// belongs to the caller's whole coroutine, so it is put back after.
template <class T>
boost::asio::awaitable<T> cancellationAsValue(boost::asio::awaitable<T> step) {
  namespace asio = boost::asio;
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  T result = co_await std::move(step);
  co_await asio::this_coro::throw_if_cancelled(throwing);
  co_return result;
}

// Awaits `step` with the caller's cancellation cut off. The caller's own
// state still records a cancellation that came meanwhile, so its next await
// sees it.
template <class T>
boost::asio::awaitable<T> withoutCancellation(boost::asio::awaitable<T> step) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  // co_spawn needs a default-constructible result, hence the optional.
  auto run = [step = std::move(step)]() mutable -> asio::awaitable<std::optional<T>> {
    std::optional<T> result(co_await std::move(step));
    co_return result;
  };
  auto [ep, result] = co_await asio::co_spawn(
      ex, std::move(run), asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  if (ep) std::rethrow_exception(ep);
  T value = std::move(*result);
  co_return value;
}

}  // namespace async
