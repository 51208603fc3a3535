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
  static const WebSocketCategory c;
  return c;
}

std::string WebSocketEndpointText(const boost::asio::ip::tcp::socket& s, bool remote) {
  boost::system::error_code ec;
  return async::endpointText(remote ? s.remote_endpoint(ec) : s.local_endpoint(ec));
}

// The two layers the client and the development server use; compiled once here.
template class WebSocketConn<boost::asio::ip::tcp::socket>;
template class WebSocketConn<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

}  // namespace tunnel
