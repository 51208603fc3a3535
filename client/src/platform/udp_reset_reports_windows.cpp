#include "platform/udp_reset_reports.hpp"

#include <winsock2.h>
#include <mswsock.h>

// Older MinGW headers name only the first of the two controls.
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif

namespace velmora::platform {

namespace {

void turnOff(SOCKET s, DWORD control) {
  BOOL report = FALSE;
  DWORD returned = 0;
  WSAIoctl(s, control, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
}

}  // namespace

void ignoreUDPResetReports(boost::asio::ip::udp::socket& s) {
  turnOff(s.native_handle(), SIO_UDP_CONNRESET);
  turnOff(s.native_handle(), SIO_UDP_NETRESET);
}

}  // namespace velmora::platform
