#pragma once
// The inspector (VELMORA_INSPECT) as the metrics endpoint serves it, on the
// monitor loop and at the endpoint's address only:
//
//   GET  /inspect/                the page (static files compiled in)
//   GET  /inspect/api/entries     every captured entry, summarised
//   GET  /inspect/api/entries/N   one entry with its heads and bodies
//   GET  /inspect/api/events      an event stream of changed entries
//   POST /inspect/api/replay      sends a request to the origin again
//
// The page and its API answer only requests that name the endpoint itself
// in Host (an IP address, "localhost" or the configured host, with its
// port), so a web page elsewhere cannot reach them through a name that
// resolves to loopback. A replay makes the client send a request, so it
// also wants a JSON body (which a page of another site cannot send
// without the browser asking first, and nothing here says yes) and, when
// the browser names one, an Origin and a Sec-Fetch-Site of this same site.
//
// Thread safety: used on the endpoint's executor only.
#include "core/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

class inspectorSite {
 public:
  // A replay's JSON: a 10 MiB body in base64 and its head.
  static constexpr std::size_t kReplayRequestLimit = 15 * 1024 * 1024;
  // How often the event stream looks for changes.
  static constexpr std::chrono::milliseconds kEventPoll{100};

  // `host` as VELMORA_METRICS_ADDR names it (empty: every interface),
  // `port` the one listened on.
  inspectorSite(client& c, std::string host, std::uint16_t port, std::chrono::milliseconds exchangeTime);

  static bool owns(std::string_view path);

  // Serves one request whose head is in `parser`. True when a whole answer
  // was written and the connection may end gently.
  boost::asio::awaitable<bool> serve(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buf,
                                     boost::beast::http::request_parser<boost::beast::http::empty_body>& parser,
                                     const bool& stopped);

 private:
  boost::asio::awaitable<bool> replay(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buf,
                                      boost::beast::http::request_parser<boost::beast::http::empty_body>& parser);
  boost::asio::awaitable<void> events(boost::beast::tcp_stream& stream, const bool& stopped);

  client& c_;
  const std::string host_;
  const std::uint16_t port_;
  const std::chrono::milliseconds exchangeTime_;
};

// Whether a Host field names the endpoint at `host` (as configured) and
// `port`.
bool inspectHostAllowed(std::string_view hostField, std::string_view host, std::uint16_t port);

}  // namespace velmora
