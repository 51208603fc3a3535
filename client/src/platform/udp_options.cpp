/*
 * Requests the same size for both kernel buffers, ignoring either result.
 */
#include "platform/udp_options.hpp"

namespace velmora {

void setUDPBuffers(async::DatagramConn& conn, int bytes) {
  (void)conn.setReceiveBufferSize(bytes);
  (void)conn.setSendBufferSize(bytes);
}

}  // namespace velmora
