#pragma once
// The completion token nearly every coroutine here uses: errors come back as
// the first element of a tuple instead of as exceptions. Defined once so that
// files compiled together in one batch share it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace async {

inline constexpr auto kTok = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace async
