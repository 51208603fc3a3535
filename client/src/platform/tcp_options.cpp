/*
 * Turns on no-delay and keep-alive, with the probe timing left to the platform's setters.
 */
#include "platform/tcp_options.hpp"

#include "platform/tcp_keepalive.hpp"

#include <algorithm>

namespace velmora {

void tuneTCPSocket(boost::asio::ip::tcp::socket& s, std::chrono::seconds period) {
  boost::system::error_code ec;
  s.set_option(boost::asio::ip::tcp::no_delay(true), ec);
  s.set_option(boost::asio::socket_base::keep_alive(true), ec);
  platform::setKeepAlivePeriod(s, period);
}

void setServerTCPOpts(boost::asio::ip::tcp::socket& s, std::chrono::seconds limit) {
  tuneTCPSocket(s, kKeepAlivePeriod);
  // Probes stay every period; fewer when the limit is short (tests).
  const auto period = limit >= 2 * kKeepAlivePeriod ? kKeepAlivePeriod : std::max(std::chrono::seconds(1), limit / 4);
  // Replaces the period set above: the default 40 s limit keeps 15 s, a 20 s limit gives 5 s and a
  // 2 s limit gives 1 s.
  platform::setDeadPathLimit(s, limit, period, kKeepAliveProbes);
}

}  // namespace velmora
