#include "transport/tcp_dial.hpp"

#include "async/signal.hpp"
#include "async/socket_conn.hpp"
#include "transport/dial_deadline.hpp"
#include "platform/tcp_options.hpp"

#include <boost/asio/ip/address.hpp>

#include <charconv>
#include <vector>

namespace velmora {

namespace asio = boost::asio;
using asio::ip::tcp;

async::Result<hostPort> splitHostPort(std::string_view addr) {
  std::string_view host;
  std::string_view rest;
  if (!addr.empty() && addr.front() == '[') {
    const auto close = addr.find(']');
    if (close == std::string_view::npos) return async::Error("missing ']' in address");
    host = addr.substr(1, close - 1);
    rest = addr.substr(close + 1);
    if (rest.empty()) return async::Error("missing port in address");
    if (rest.front() != ':') return async::Error("unexpected text after ']' in address");
    rest.remove_prefix(1);
  } else {
    const auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return async::Error("missing port in address");
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return async::Error("too many colons in address");
    rest = addr.substr(colon + 1);
  }
  return hostPort{std::string(host), std::string(rest)};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

namespace {

// The lookup runs on the resolver's own thread and cannot be interrupted, so
// it reports into shared state; a dial that gives up leaves it behind.
struct lookupState {
  async::Signal done;
  boost::system::error_code ec;
  tcp::resolver::results_type results;
};

std::string lookupErrorText(const boost::system::error_code& ec) {
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) return "no such host";
  return ioErrorText(ec);
}

}  // namespace

asio::awaitable<async::Result<tcp::socket>> dialTCP(std::string addr, async::Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  const std::string prefix = "dial tcp " + addr + ": ";
  auto hp = splitHostPort(addr);
  if (!hp) co_return async::Error(prefix + hp.error().text());
  std::uint16_t port = 0;
  {
    const auto& p = hp->port;
    auto [end, err] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (p.empty() || err != std::errc() || end != p.data() + p.size()) {
      co_return async::Error(prefix + "invalid port \"" + p + "\"");
    }
  }

  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(hp->host, ec);
  if (!ec) {
    endpoints.emplace_back(ip, port);
  } else {
    auto st = std::make_shared<lookupState>();
    auto resolver = std::make_shared<tcp::resolver>(ex);
    resolver->async_resolve(hp->host, hp->port, [st, resolver](boost::system::error_code rec, auto results) {
      st->ec = rec;
      st->results = std::move(results);
      st->done.close();
    });
    auto [wec] = co_await boundedOp(deadline, [&](auto token) { return st->done.wait(std::move(token)); });
    if (wec) {
      resolver->cancel();
      co_return async::Error(prefix + "lookup " + hp->host + ": " + ioErrorText(wec), wec);
    }
    if (st->ec) co_return async::Error(prefix + "lookup " + hp->host + ": " + lookupErrorText(st->ec), st->ec);
    for (const auto& entry : st->results) endpoints.push_back(entry.endpoint());
    if (endpoints.empty()) co_return async::Error(prefix + "lookup " + hp->host + ": no such host");
  }

  // The first address's error is the one worth showing: later ones are
  // fallbacks the user did not name.
  async::Error first;
  for (const auto& ep : endpoints) {
    tcp::socket sock(ex);
    auto [cec] = co_await boundedOp(deadline, [&](auto token) { return sock.async_connect(ep, std::move(token)); });
    if (!cec) {
      tuneTCPSocket(sock, kKeepAlivePeriod);
      co_return std::move(sock);
    }
    const bool stopped = cec == asio::error::timed_out || cec == asio::error::operation_aborted;
    async::Error err("dial tcp " + async::endpointText(ep) + ": " + (stopped ? "" : "connect: ") + ioErrorText(cec),
                     cec);
    if (!first) first = err;
    if (stopped) break;
  }
  co_return first;
}

}  // namespace velmora
