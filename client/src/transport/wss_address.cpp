#include "transport/wss_address.hpp"

#include "core/text.hpp"
#include "tunnel/origin.hpp"

#include <optional>

namespace velmora {
namespace {

constexpr std::string_view kConnectorPath = "/_connector/wss";
constexpr const char* kBadAddress = "WSS server must be wss://host[:port]/_connector/wss without credentials or query";

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool allDigits(std::string_view s) {
  for (const char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Characters a host may hold as written: unreserved, sub-delimiters, the
// IPv6 punctuation, and bytes above ASCII. A percent-escape must be
// well-formed and may only stand for "%" or a byte above ASCII, so an escape
// can never smuggle a delimiter into the host.
bool hostCharsOK(std::string_view host) {
  constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:[]<>\"";
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '%') {
      if (i + 2 >= host.size() || !isHex(host[i + 1]) || !isHex(host[i + 2])) return false;
      const bool highByte = host[i + 1] >= '8';  // hex digits 8-f
      if (!highByte && host.substr(i, 3) != "%25") return false;
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x80 || isAlpha(c) || isDigit(c)) continue;
    if (kAllowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The host part of an authority without port and brackets, or nothing when
// the authority does not split into a host and an optional numeric port.
std::optional<std::string_view> hostOf(std::string_view authority) {
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && (after[0] != ':' || !allDigits(after.substr(1)))) return std::nullopt;
    return authority.substr(1, close - 1);
  }
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && !allDigits(authority.substr(colon + 1))) return std::nullopt;
  return authority.substr(0, colon);
}

}  // namespace

bool isWSSAddress(std::string_view text) { return hasPrefixFold(text, "wss://"); }

async::Result<wssAddress> parseWSSAddress(std::string_view text) {
  const async::Error bad(kBadAddress);
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return bad;
  }
  // Scheme, compared without regard to case, and an authority after "//".
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || asciiLower(text.substr(0, colon)) != "wss") return bad;
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return bad;
  rest.remove_prefix(2);
  const auto authorityEnd = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authorityEnd);
  const std::string_view tail = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);

  // Credentials, queries and fragments would reach the server in the opening
  // request or be silently dropped; refuse them, even when empty.
  if (authority.find('@') != std::string_view::npos) return bad;
  if (tail.find_first_of("?#") != std::string_view::npos) return bad;

  const auto host = hostOf(authority);
  if (!host || host->empty() || !hostCharsOK(authority)) return bad;

  // Compared as written: a percent-encoded spelling of the same path is refused.
  if (tail != kConnectorPath) return bad;

  // The authority passes the same host and port rules as an HTTPS origin.
  auto origin = tunnel::ParseOrigin("https://" + std::string(authority));
  if (!origin) return origin.error();

  const std::string dial = tunnel::OriginAddress(*origin);
  const auto portColon = dial.rfind(':');
  std::string dialHost = dial.substr(0, portColon);
  if (dialHost.size() >= 2 && dialHost.front() == '[' && dialHost.back() == ']') {
    dialHost = dialHost.substr(1, dialHost.size() - 2);
  }

  wssAddress out;
  out.host = std::move(dialHost);
  out.port = dial.substr(portColon + 1);
  out.path = std::string(kConnectorPath);
  out.url = "wss://" + origin->authority + out.path;
  return out;
}

}  // namespace velmora
