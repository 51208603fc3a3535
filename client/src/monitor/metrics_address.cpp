/*
 * Splits a listening address at its last colon into host and port. Only the port is checked in
 * full; the host passes as it stands, without its brackets, so an unknown name fails later, when
 * the endpoint resolves it.
 */
#include "monitor/metrics_address.hpp"

#include "core/log.hpp"
#include "core/text.hpp"

namespace velmora {

async::Result<metricsAddress> parseMetricsAddress(std::string_view text) {
  const std::string_view s = trimSpace(text);
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return async::Error("missing port in address " + quoteText(s));
  std::string_view host = s.substr(0, colon);
  const std::string_view port = s.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return async::Error("an IPv6 address needs brackets: " + quoteText(s));
  }
  // Five digits keep n at 99999 or less, so it cannot overflow; "70000" passes here and fails the
  // range check.
  if (port.empty() || port.size() > 5) return async::Error("invalid port " + quoteText(port));
  unsigned n = 0;
  for (const char ch : port) {
    if (ch < '0' || ch > '9') return async::Error("invalid port " + quoteText(port));
    n = n * 10 + static_cast<unsigned>(ch - '0');
  }
  if (n > 65535) return async::Error("invalid port " + quoteText(port));
  return metricsAddress{std::string(host), static_cast<std::uint16_t>(n)};
}

}  // namespace velmora
