#pragma once
// Kernel buffers of the UDP channel's socket: large, so that a burst of
// datagrams is not dropped by the system while a task is busy elsewhere.
#include "async/datagram_conn.hpp"

namespace velmora {

inline constexpr int kUDPChannelBuffer = 4 * 1024 * 1024;

// Receive and send buffers of `bytes` each. Errors are ignored: the system
// may cap the size, and a socket with smaller buffers still works.
void setUDPBuffers(async::DatagramConn& conn, int bytes);

}  // namespace velmora
