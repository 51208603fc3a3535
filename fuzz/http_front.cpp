// The development server's public HTTP front, as far as it is a function of
// the bytes a public peer sends: where the request head ends, its Host, the
// route name made of it and the lookup, and, for a tunnel served in buffered
// mode, the whole request parsed and turned into the message for the client.
// The socket reads around these steps stay out: they only collect bytes.
#include "http/buffered_message.hpp"
#include "http/host_routes.hpp"
#include "http/request_head.hpp"
#include "tunnel/message_codec.hpp"

#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace {

namespace http = boost::beast::http;

devserver::HostRoutes& routes() {
  static devserver::HostRoutes table;
  static const bool filled = [] {
    auto tun = std::make_shared<devserver::Tunnel>();
    tun->clientId = "fuzz";
    for (const char* host : {"app.velmora.test", "x.velmora.test"}) {
      auto route = std::make_shared<devserver::HttpRoute>();
      route->tun = tun;
      route->host = host;
      table.claim(route);
    }
    return true;
  }();
  (void)filled;
  return table;
}

void routeHead(std::string_view bytes) {
  const std::size_t end = devserver::headEnd(bytes);
  if (end == std::string_view::npos) return;
  if (end > bytes.size() || bytes.substr(end - 4, 4) != "\r\n\r\n") std::abort();
  const auto host = devserver::hostOfHead(bytes.substr(0, end));
  if (!host) return;
  const std::string name = devserver::routeHostOf(*host);
  if (devserver::routeHostOf(name) != name) std::abort();  // a route name is its own route name
  if (auto route = routes().find(name); route && route->host != name) std::abort();
}

void bufferedRequest(std::string_view bytes) {
  http::request_parser<http::vector_body<std::uint8_t>> parser;
  parser.header_limit(devserver::kHeadLimit);
  parser.body_limit(64 * 1024);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (used < bytes.size() && !parser.is_done()) {
    const std::size_t n = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    if (ec == http::error::need_more) {
      ec = {};
      if (n == 0) break;
    }
    if (ec) return;
    used += n;
  }
  if (!parser.is_done()) {
    parser.put_eof(ec);
    if (ec || !parser.is_done()) return;
  }
  // Header bytes that are not UTF-8 are replaced on the wire, so the check
  // is that the message the client receives is stable from then on.
  const std::string wire = tunnel::EncodeMessage(devserver::requestMessage("fuzz-1", parser.get()));
  auto received = tunnel::DecodeMessage(wire);
  if (!received || tunnel::EncodeMessage(*received) != wire) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  routeHead(bytes);
  bufferedRequest(bytes);
  return 0;
}
