#pragma once
// Where a UDP socket of the client goes: the tunnel server (its host and the
// control connection's port number) and the local UDP service. A host name is
// looked up on the resolver's own thread, never on the loop that awaits it.
#include "async/datagram_conn.hpp"
#include "async/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <string>

namespace velmora {

// Every socket of the client reads into buffers that take the largest
// datagram UDP can carry.
inline constexpr std::size_t kUDPReceiveBuffer = 65535;

// Resolves "host:port"; an IPv4 address is preferred when the name has both
// kinds, as for the control connection's host in a plain "host:port".
boost::asio::awaitable<async::Result<boost::asio::ip::udp::endpoint>> resolveUDPAddr(std::string addr,
                                                                                     async::Clock::duration limit);

// Opens a socket on `ex` connected to `remote`, deaf to the system's reports
// of ICMP answers where it has them: every UDP socket of the client comes
// from here.
async::Result<async::DatagramConnPtr> openUDP(boost::asio::any_io_executor ex,
                                              const boost::asio::ip::udp::endpoint& remote);

// Resolves `addr` and opens a socket on `ex` connected to it.
boost::asio::awaitable<async::Result<async::DatagramConnPtr>> dialUDP(boost::asio::any_io_executor ex,
                                                                      std::string addr,
                                                                      async::Clock::duration limit);

}  // namespace velmora
