#include "wss_address.hpp"

#include "text.hpp"
#include "tunnel/origin.hpp"

#include <boost/url/parse.hpp>

namespace velmora {
namespace {

constexpr std::string_view kConnectorPath = "/_connector/wss";
constexpr const char* kBadAddress = "WSS server must be wss://host[:port]/_connector/wss without credentials or query";

}  // namespace

bool isWSSAddress(std::string_view text) { return hasPrefixFold(text, "wss://"); }

async::Result<wssAddress> parseWSSAddress(std::string_view text) {
  const async::Error bad(kBadAddress);
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return bad;
  const auto& u = *parsed;

  if (asciiLower(u.scheme()) != "wss" || !u.has_authority()) return bad;
  // The host as written, without port or brackets, must name something.
  if (u.encoded_host().empty()) return bad;

  // Credentials, queries and fragments would reach the server in the opening
  // request or be silently dropped; refuse them, even when empty.
  if (u.has_userinfo() || u.has_query() || u.has_fragment() || text.find('#') != std::string_view::npos) return bad;

  // Compared as written: a percent-encoded spelling of the same path is refused.
  if (u.encoded_path() != kConnectorPath) return bad;

  // The authority passes the same host and port rules as an HTTPS origin.
  auto origin = tunnel::ParseOrigin("https://" + std::string(u.encoded_authority()));
  if (!origin) return origin.error();

  const std::string dial = tunnel::OriginAddress(*origin);
  const auto colon = dial.rfind(':');
  std::string host = dial.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  wssAddress out;
  out.host = std::move(host);
  out.port = dial.substr(colon + 1);
  out.path = std::string(kConnectorPath);
  out.url = "wss://" + origin->authority + out.path;
  return out;
}

}  // namespace velmora
