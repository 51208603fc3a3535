#pragma once
// Whether a UDP socket hears of ICMP answers to its earlier datagrams.
// Windows reports a "port unreachable" or a "TTL expired" answer as a reset
// on the socket's next receive, on connected and unconnected sockets alike;
// Linux reports them on connected sockets, and the connection layer skips
// them there (async::isDatagramPathError).
#include <boost/asio/ip/udp.hpp>

namespace velmora::platform {

// Turns the reports off where the system allows it (SIO_UDP_CONNRESET and
// SIO_UDP_NETRESET on Windows); nothing elsewhere. Errors are ignored: the
// reads skip such errors all the same.
void ignoreUDPResetReports(boost::asio::ip::udp::socket& s);

}  // namespace velmora::platform
