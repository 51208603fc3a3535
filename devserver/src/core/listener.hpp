#pragma once
// Listening sockets of the server: its own TLS port, the public HTTP front and
// every TCP tunnel's public port.
#include "async/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

namespace devserver {

using AcceptorPtr = std::shared_ptr<boost::asio::ip::tcp::acceptor>;

// Listens on `ep`. Address reuse is on: a fixed port must be free again
// right after the previous user of it ended.
async::Result<AcceptorPtr> listenOn(const boost::asio::any_io_executor& ex, const boost::asio::ip::tcp::endpoint& ep);

// Listens on "host:port" (numeric port; 0 picks a free one).
async::Result<AcceptorPtr> listenOn(const boost::asio::any_io_executor& ex, const std::string& address);

// "host:port" of a bound endpoint, an IPv6 host in brackets.
std::string endpointAddress(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace devserver
