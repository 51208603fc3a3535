#include "transport/tcp_dial.hpp"

#include "platform/tcp_options.hpp"
#include "transport/connect_race.hpp"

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

asio::awaitable<async::Result<tcp::socket>> dialTCP(std::string addr, async::Clock::time_point deadline,
                                                    tcpDialOptions options) {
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
    auto found = co_await options.lookup(hp->host, port, deadline);
    if (!found) co_return async::Error::wrap(prefix + "lookup " + hp->host, found.error());
    endpoints = std::move(*found);
    if (endpoints.empty()) co_return async::Error(prefix + "lookup " + hp->host + ": no such host");
  }

  auto sock = co_await connectFirst(ex, dialOrder(endpoints), deadline, options.pacing);
  if (sock && options.deadPath.count() > 0) {
    setServerTCPOpts(*sock, options.deadPath);
  } else if (sock) {
    tuneTCPSocket(*sock, kKeepAlivePeriod);
  }
  co_return std::move(sock);
}

}  // namespace velmora
