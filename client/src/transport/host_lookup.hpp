#pragma once
// Turning a host name into the addresses a dial tries. The system resolver
// serves the program; a dial takes any other lookup in its place, so a test
// can hand it addresses that behave in a chosen way.
#include "async/error.hpp"
#include "async/stream_conn.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmora {

using lookupResult = async::Result<std::vector<boost::asio::ip::tcp::endpoint>>;

// Resolves `host` (no brackets) for `port` by `deadline`, in the order the
// addresses should be preferred. An error carries only its cause ("no such
// host", "i/o timeout"); the dial says which lookup failed.
using hostLookup = std::function<boost::asio::awaitable<lookupResult>(std::string host, std::uint16_t port,
                                                                      async::Clock::time_point deadline)>;

// The operating system's resolver, on its own thread, abandoned (not
// waited for) when the deadline passes or the awaiting coroutine is cancelled.
boost::asio::awaitable<lookupResult> systemLookup(std::string host, std::uint16_t port,
                                                  async::Clock::time_point deadline);

}  // namespace velmora
