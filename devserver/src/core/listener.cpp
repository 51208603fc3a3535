/*
 * Opens listening sockets from an endpoint or from "host:port" text, and turns endpoints back into
 * such text. The text form is split and resolved, then handed to the endpoint form.
 */
#include "core/listener.hpp"

#include "core/server.hpp"

namespace devserver {

namespace asio = boost::asio;
using asio::ip::tcp;

async::Result<AcceptorPtr> listenOn(const asio::any_io_executor& ex, const tcp::endpoint& ep) {
  auto acc = std::make_shared<tcp::acceptor>(ex);
  boost::system::error_code ec;
  acc->open(ep.protocol(), ec);
  // Each step runs only if the previous ones succeeded, so `ec` keeps the first failure. Address
  // reuse has to be set before bind to have an effect.
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return async::Error("listen on " + endpointAddress(ep) + ": " + ec.message(), ec);
  return acc;
}

async::Result<AcceptorPtr> listenOn(const asio::any_io_executor& ex, const std::string& address) {
  auto where = splitListenAddress(address);
  if (!where) return where.error();
  boost::system::error_code ec;
  tcp::resolver resolver(ex);
  // This resolve blocks the calling thread. With the passive flag an empty host means every local
  // address; only the first result is used.
  auto results = resolver.resolve(where->first, std::to_string(where->second),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return async::Error("resolve " + address + ": " + ec.message(), ec);
  auto acc = listenOn(ex, results.begin()->endpoint());
  // Reworded to name the address as the caller wrote it, keeping the error code.
  if (!acc) return async::Error("listen on " + address + ": " + acc.error().code().message(), acc.error().code());
  return acc;
}

std::string endpointAddress(const tcp::endpoint& ep) {
  const auto a = ep.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

}  // namespace devserver
