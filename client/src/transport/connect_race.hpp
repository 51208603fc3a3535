#pragma once
// Connection attempts to the addresses of one host, raced: attempts start
// one after another in dial order, each under its share of the time left,
// overlapping only when the host has both address families; the first
// connection wins and every other attempt is stopped and its socket closed
// before the result is returned.
#include "async/error.hpp"
#include "async/stream_conn.hpp"
#include "transport/dial_plan.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <vector>

namespace velmora {

// `order` must not be empty. The winning socket lives on `socketEx`. When
// nothing connects, the error is the first address's ("dial tcp
// [::1]:443: i/o timeout"): the others are fallbacks the user did not name.
// Cancelling the awaiting coroutine stops every attempt.
boost::asio::awaitable<async::Result<boost::asio::ip::tcp::socket>> connectFirst(
    boost::asio::any_io_executor socketEx, std::vector<boost::asio::ip::tcp::endpoint> order,
    async::Clock::time_point deadline, tcpDialPacing pacing);

}  // namespace velmora
