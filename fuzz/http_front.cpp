// The development server's public HTTP front, as far as it is a function of
// the bytes a public peer sends: where the request head ends, its Host, the
// route name made of it and the lookup, and, for a tunnel served in buffered
// mode, the whole request parsed and turned into the message for the client,
// and the response the server writes back from a reply.
// The socket reads around these steps stay out: they only collect bytes.
//
// Checks, for a request that parses:
// - written out again (its body framed anew) and parsed, it is the same
//   request (method, target, version, end-to-end fields in order, body):
//   what the server read is what it means;
// - its message, encoded and decoded, carries the same text (bytes that are
//   not UTF-8 replaced, as on the wire) and decodes to itself from then on;
// - that message answered as a reply: the response written and parsed has
//   the reply's status, its end-to-end fields and its body, framed by one
//   Content-Length (none for a HEAD answer, a 204 or a 304).
// Byte forms are never compared: HTTP and JSON both have many for one meaning.
#include "http/buffered_message.hpp"
#include "http/host_routes.hpp"
#include "http/request_head.hpp"
#include "tunnel/json_text.hpp"
#include "tunnel/message_codec.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace http = boost::beast::http;

using FieldList = std::vector<std::pair<std::string, std::string>>;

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

// The route name a well-formed Host value ("name[:port]" or "[literal][:port]")
// must give: port and one trailing dot gone, lower case. Nothing for a value
// outside that form, whose name only has to find no other tunnel's route.
std::optional<std::string> modelRouteName(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = host.substr(0, close + 1);
    port = host.substr(close + 1);
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon);
  }
  if (!port.empty() && (port.front() != ':' || port.find_first_not_of("0123456789", 1) != std::string_view::npos)) {
    return std::nullopt;
  }
  if (!name.starts_with('[') && name.ends_with('.')) name.remove_suffix(1);
  std::string out(name);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void routeHead(std::string_view bytes) {
  const std::size_t end = devserver::headEnd(bytes);
  if (end == std::string_view::npos) return;
  if (end > bytes.size() || bytes.substr(end - 4, 4) != "\r\n\r\n") std::abort();
  const auto host = devserver::hostOfHead(bytes.substr(0, end));
  if (!host) return;
  const std::string name = devserver::routeHostOf(*host);
  if (const auto model = modelRouteName(*host); model && *model != name) std::abort();
  if (auto route = routes().find(name); route && route->host != name) std::abort();
}

// One whole message from the front of `bytes`: a request as the server
// reads it, a response as a peer with no limit of ours on its head would.
template <bool isRequest>
std::optional<http::message<isRequest, http::vector_body<std::uint8_t>>> parseOne(std::string_view bytes,
                                                                                  bool headOnly = false) {
  http::parser<isRequest, http::vector_body<std::uint8_t>> parser;
  // A field's bytes that are not UTF-8 come back three times as long.
  parser.header_limit(isRequest ? devserver::kHeadLimit : 4 * devserver::kHeadLimit);
  parser.body_limit(64 * 1024);
  parser.skip(headOnly);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (used < bytes.size() && !parser.is_done()) {
    const std::size_t n = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    if (ec == http::error::need_more) {
      ec = {};
      if (n == 0) break;
    }
    if (ec) return std::nullopt;
    used += n;
  }
  if (!parser.is_done()) {
    if (!parser.got_some()) return std::nullopt;  // the parser's precondition for an end
    parser.put_eof(ec);
    if (ec || !parser.is_done()) return std::nullopt;
  }
  return parser.release();
}

template <bool isRequest>
std::string written(const http::message<isRequest, http::vector_body<std::uint8_t>>& msg) {
  std::ostringstream out;
  out << msg;
  return std::move(out).str();
}

FieldList fieldsOf(const http::fields& fields) {
  FieldList out;
  for (const auto& f : fields) out.emplace_back(f.name_string(), f.value());
  return out;
}

bool isFraming(std::string_view name) {
  return boost::beast::iequals(name, "Content-Length") || boost::beast::iequals(name, "Transfer-Encoding");
}

// The request written out as a proxy would: its body framed anew by one
// Content-Length. Beast's writer decides on chunking from the first
// Transfer-Encoding field alone while its reader (rightly) takes them all,
// so the framing as received cannot be written back as it is.
devserver::BufferedRequest reframed(devserver::BufferedRequest req) {
  req.erase(http::field::content_length);
  req.erase(http::field::transfer_encoding);
  req.content_length(req.body().size());
  return req;
}

FieldList endToEndFields(const http::fields& fields) {
  FieldList out = fieldsOf(fields);
  std::erase_if(out, [](const auto& f) { return isFraming(f.first); });
  return out;
}

bool sameRequest(const devserver::BufferedRequest& a, const devserver::BufferedRequest& b) {
  return a.method_string() == b.method_string() && a.target() == b.target() && a.version() == b.version() &&
         endToEndFields(a.base()) == endToEndFields(b.base()) && a.body() == b.body();
}

// Text as the wire carries it: each byte that starts no valid UTF-8
// sequence becomes U+FFFD.
std::string asOnTheWire(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const std::size_t n = tunnel::ValidUTF8Prefix(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

tunnel::Message asOnTheWire(const tunnel::Message& sent) {
  tunnel::Message m = sent;
  m.Method = asOnTheWire(sent.Method);
  m.Path = asOnTheWire(sent.Path);
  for (auto& [name, value] : m.Headers) value = asOnTheWire(value);
  for (auto& [name, values] : m.HeaderValues) {
    for (auto& v : values) v = asOnTheWire(v);
  }
  return m;
}

// The message's end-to-end fields answered back as a reply (names are
// already canonical here) and the response a public peer then reads.
void answerBack(tunnel::Message reply, bool toHead, std::size_t pick) {
  static constexpr std::array<int, 7> kStatus = {200, 201, 204, 304, 404, 502, 999};
  reply.Type = "http_response";
  reply.StatusCode = kStatus[pick % kStatus.size()];
  auto res = devserver::responseFrom(reply, toHead);
  if (!res) return;
  const bool noBody = reply.StatusCode == 204 || reply.StatusCode == 304;
  auto read = parseOne<false>(written(*res), toHead);
  if (!read) std::abort();  // the server wrote a response no peer can read
  FieldList expected;
  for (const auto& [name, values] : reply.HeaderValues) {
    for (const auto& v : values) expected.emplace_back(name, v);  // no hop field got into the message
  }
  if (!toHead && !noBody) expected.emplace_back("Content-Length", std::to_string(reply.Body.size()));
  const std::vector<std::uint8_t> body = toHead || noBody ? std::vector<std::uint8_t>{} : reply.Body;
  if (read->result_int() != reply.StatusCode || fieldsOf(read->base()) != expected || read->body() != body) {
    std::abort();
  }
}

void bufferedRequest(std::string_view bytes) {
  auto req = parseOne<true>(bytes);
  if (!req) return;
  auto again = parseOne<true>(written(reframed(*req)));
  if (!again || !sameRequest(*req, *again)) std::abort();

  const tunnel::Message sent = devserver::requestMessage("fuzz-1", *req);
  auto received = tunnel::DecodeMessage(tunnel::EncodeMessage(sent));
  if (!received || *received != asOnTheWire(sent)) std::abort();
  auto relayed = tunnel::DecodeMessage(tunnel::EncodeMessage(*received));
  if (!relayed || *relayed != *received) std::abort();

  answerBack(std::move(*received), req->method() == http::verb::head, bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  routeHead(bytes);
  bufferedRequest(bytes);
  return 0;
}
