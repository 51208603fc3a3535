#pragma once
// Connects to a port on 127.0.0.1 (the generator never reaches further) and
// turns Nagle off, as every relay under test is asked to.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <utility>

namespace loadgen {

// timed_out when `timeout` passes first.
boost::asio::awaitable<std::pair<boost::system::error_code, boost::asio::ip::tcp::socket>> dial(
    std::uint16_t port, std::chrono::steady_clock::duration timeout);

}  // namespace loadgen
