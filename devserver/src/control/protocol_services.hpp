#pragma once
// Which service serves each protocol a client may register.
#include "control/tunnel.hpp"
#include "control/tunnel_service.hpp"
#include "core/server_state.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string_view>

namespace devserver {

// Makes the service of one registered tunnel, on the control connection's
// executor.
using ServiceMaker = std::unique_ptr<TunnelService> (*)(StatePtr st, TunnelPtr tun,
                                                        boost::asio::any_io_executor ex);

// The maker for a protocol in its normal form (trimmed, lower case), or
// nullptr when this server does not serve it.
ServiceMaker serviceFor(std::string_view protocol);

}  // namespace devserver
