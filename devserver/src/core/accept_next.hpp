#pragma once
// Taking the next connection from a listener, shared by the server's own
// port and every tunnel's public port.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>

namespace devserver {

// The next connection, living on `onto`, with no-delay on; nothing once the
// listener is closed. Transient failures (out of descriptors and the like)
// pause briefly instead of spinning: they usually clear as connections end.
boost::asio::awaitable<std::optional<boost::asio::ip::tcp::socket>> acceptNext(boost::asio::ip::tcp::acceptor& acceptor,
                                                                              boost::asio::any_io_executor onto);

}  // namespace devserver
