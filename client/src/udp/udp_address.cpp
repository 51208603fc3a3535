/*
 * Turns a "host:port" string into a UDP endpoint and opens a connected socket toward it. dialUDP
 * awaits resolveUDPAddr, then hands the endpoint to openUDP; an error from either step becomes the
 * result, without a retry.
 */
#include "udp/udp_address.hpp"

#include "platform/udp_reset_reports.hpp"
#include "transport/host_lookup.hpp"
#include "transport/tcp_dial.hpp"

#include <algorithm>
#include <charconv>

namespace velmora {

namespace asio = boost::asio;
using asio::ip::udp;

asio::awaitable<async::Result<udp::endpoint>> resolveUDPAddr(std::string addr, async::Clock::duration limit) {
  auto hp = splitHostPort(addr);
  if (!hp) co_return async::Error("address " + addr + ": " + hp.error().text());
  std::uint16_t port = 0;
  const auto& p = hp->port;
  auto [end, err] = std::from_chars(p.data(), p.data() + p.size(), port);
  // from_chars stops at the first non-digit, so "80x" yields 80 and only the end check rejects it;
  // "70000" overflows 16 bits and fails, while "0" passes.
  if (p.empty() || err != std::errc() || end != p.data() + p.size()) {
    co_return async::Error("address " + addr + ": invalid port \"" + p + "\"");
  }
  boost::system::error_code ec;
  // A literal IPv4 or IPv6 address returns here, so `limit` bounds only the name lookup below.
  if (const auto ip = asio::ip::make_address(hp->host, ec); !ec) co_return udp::endpoint(ip, port);

  auto found = co_await systemLookup(hp->host, port, async::Clock::now() + limit);
  if (!found) co_return async::Error::wrap("lookup " + hp->host, found.error());
  const auto& eps = *found;
  if (eps.empty()) co_return async::Error("lookup " + hp->host + ": no such host");
  auto v4 = std::find_if(eps.begin(), eps.end(), [](const auto& e) { return e.address().is_v4(); });
  // front() is valid because an empty result has already returned.
  const auto& chosen = v4 != eps.end() ? *v4 : eps.front();
  co_return udp::endpoint(chosen.address(), chosen.port());
}

asio::awaitable<async::Result<async::DatagramConnPtr>> dialUDP(asio::any_io_executor ex, std::string addr,
                                                              async::Clock::duration limit) {
  auto remote = co_await resolveUDPAddr(std::move(addr), limit);
  if (!remote) co_return remote.error();
  co_return openUDP(std::move(ex), *remote);
}

async::Result<async::DatagramConnPtr> openUDP(asio::any_io_executor ex, const udp::endpoint& remote) {
  auto opened = async::DatagramConn::open(std::move(ex), remote);
  // Applied before the caller receives the socket; a failed open passes through unchanged.
  if (opened) platform::ignoreUDPResetReports((*opened)->socket());
  return opened;
}

}  // namespace velmora
