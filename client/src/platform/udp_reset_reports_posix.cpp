/*
 * Has an empty body, so callers need no platform check.
 */
#include "platform/udp_reset_reports.hpp"

namespace velmora::platform {

void ignoreUDPResetReports(boost::asio::ip::udp::socket&) {}

}  // namespace velmora::platform
