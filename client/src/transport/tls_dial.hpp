#pragma once
// TLS connections to the tunnel server: the control connection, each TCP
// data connection and each HTTP stream data connection (server_dial.hpp
// picks the transport). One absolute deadline covers the TCP connect and the
// TLS handshake; the connection comes back with no deadline left on it.
#include "async/stream_conn.hpp"
#include "transport/dial_deadline.hpp"
#include "core/tls_config.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>

namespace velmora {

struct config;

// Settings for a connection to the tunnel server. The TLS context is shared
// by every connection with the same pin and roots and must not be changed.
struct serverTLSConfig {
  TLSConfigPtr context;    // TLS 1.2 at least; system roots; the pin check when a pin is set
  std::string serverName;  // SNI and, without a pin, the name the certificate must carry
  bool pinned = false;     // the pin replaces chain and name verification
};

// Logs "[client] Explicit server certificate pin enabled" each time it
// builds settings with a pin.
serverTLSConfig buildTLSConfig(const config& cfg);

// Dials `serverAddr` ("host:port") over TLS, in the caller's coroutine: the
// connection lives on the caller's executor. `cfg` must outlive the dial.
// Cancelling the awaiting coroutine abandons the dial and closes what was
// opened.
boost::asio::awaitable<dialResult> dialTLS(const config& cfg);

}  // namespace velmora
