#pragma once
// The metrics endpoint's listening address, "host:port": a host name or an
// IP literal (IPv6 in brackets), or no host for every interface. Port 0
// takes a free port, which the client logs.
#include "async/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

struct metricsAddress {
  std::string host;  // empty: every interface
  std::uint16_t port = 0;
};

async::Result<metricsAddress> parseMetricsAddress(std::string_view text);

}  // namespace velmora
