/*
 * Supplies the transport-dependent parts of WebSocketConn. Overloads for a TCP socket and a
 * StreamHandle give endpoint text and close the connection, and an error category describes frames
 * that are not binary. The template is instantiated here for three stream types.
 */
#include "tunnel/websocket_conn.hpp"

#include "async/socket_conn.hpp"

namespace tunnel {

namespace {
class WebSocketCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "websocket-conn"; }
  std::string message(int) const override { return "connector requires binary websocket frames"; }
};
}  // namespace

const boost::system::error_category& webSocketCategory() {
  // One shared object, because error categories are compared by address.
  static const WebSocketCategory c;
  return c;
}

std::string WebSocketEndpointText(const boost::asio::ip::tcp::socket& s, bool remote) {
  // Taking the error code avoids an exception when the socket is not connected; a default endpoint
  // is formatted instead.
  boost::system::error_code ec;
  return async::endpointText(remote ? s.remote_endpoint(ec) : s.local_endpoint(ec));
}

std::string WebSocketEndpointText(const async::StreamHandle& s, bool remote) {
  return remote ? s.conn()->remoteAddress() : s.conn()->localAddress();
}

// A failed shutdown, as on a disconnected socket, is ignored so that close still runs.
void CloseWebSocketTransport(boost::asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  s.close(ec);
}

void CloseWebSocketTransport(async::StreamHandle& s) { s.conn()->close(); }

// The layers the client and the development server use; compiled once here.
template class WebSocketConn<boost::asio::ip::tcp::socket>;
template class WebSocketConn<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;
template class WebSocketConn<async::StreamHandle>;

}  // namespace tunnel
