// Stands in until the public UDP channel lands with its session table; the
// channel's real count (a strong definition) takes precedence at link time.
// Delete this file when that definition arrives.
#include "udp/public_udp_sessions.hpp"

namespace velmora {

__attribute__((weak)) std::size_t publicUDPSessionCount(publicUDPClient&) { return 0; }

}  // namespace velmora
