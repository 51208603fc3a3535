#include "tunnel/origin.hpp"

#include "tunnel/detail/hex_digit.hpp"

#include <cstdint>
#include <optional>

namespace tunnel {

namespace {

constexpr std::string_view kNotExplicit = "origin must be an explicit HTTP or HTTPS URL";
constexpr std::string_view kInvalidURL = "invalid origin URL";
constexpr std::string_view kBadShape =
    "origin requires http(s), a host, and no credentials, query, fragment or base path";
constexpr std::string_view kBracketsNeedIPv6 = "brackets require an IPv6 origin address";
constexpr std::string_view kInvalidHostname = "invalid origin hostname";
constexpr std::string_view kIPv6Unbracketed = "IPv6 origin must be bracketed";
constexpr std::string_view kPortEmpty = "origin port is empty";
constexpr std::string_view kPortRange = "origin port must be between 1 and 65535";

async::Error refuse(std::string_view text) { return async::Error(std::string(text)); }

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
bool isSchemeChar(char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; }
bool allDigits(std::string_view s) {
  for (char c : s)
    if (!isDigit(c)) return false;
  return true;
}

std::string lowerASCII(std::string_view s) {
  // ASCII only on purpose: a Unicode-aware lower-casing maps some non-ASCII
  // letters (the Kelvin sign) onto ASCII ones, which would let a
  // percent-escaped host pass the host name rule.
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// One UTF-8 sequence that fills `s` exactly, or nothing when it is malformed;
// a malformed edge byte is not white space.
std::optional<char32_t> decodeRune(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  size_t len;
  char32_t r;
  if (b(0) < 0x80) {
    len = 1, r = b(0);
  } else if (b(0) >= 0xC2 && b(0) <= 0xDF) {
    len = 2, r = b(0) & 0x1F;
  } else if (b(0) >= 0xE0 && b(0) <= 0xEF) {
    len = 3, r = b(0) & 0x0F;
  } else if (b(0) >= 0xF0 && b(0) <= 0xF4) {
    len = 4, r = b(0) & 0x07;
  } else {
    return std::nullopt;
  }
  if (s.size() != len) return std::nullopt;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    r = (r << 6) | (b(i) & 0x3F);
  }
  static constexpr char32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMinForLength[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return std::nullopt;
  return r;
}

// The Unicode White_Space property.
bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool hasOuterSpace(std::string_view text) {
  auto lead = static_cast<unsigned char>(text.front());
  size_t firstLen = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (firstLen <= text.size()) {
    auto r = decodeRune(text.substr(0, firstLen));
    if (r && isUnicodeSpace(*r)) return true;
  }
  size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
    --start;
  auto r = decodeRune(text.substr(start));
  return r && isUnicodeSpace(*r);
}

// Every byte is allowed by `allowed` or starts a well-formed percent-escape.
template <class Allowed>
bool validComponent(std::string_view s, Allowed allowed) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
    } else if (!allowed(s[i])) {
      return false;
    }
  }
  return true;
}

bool isPChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }

// Decodes a host as written. Only "%25" and escapes of bytes 0x80 and above
// are let through: they can never form a valid host name, so whatever they
// decode to is refused later with the host's own error, while an escape of a
// plain ASCII character is a malformed URL. A ":" stays so that an unbracketed
// IPv6 address reaches the rule that names that mistake.
std::optional<std::string> decodeHost(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      int v = detail::hexDigitValue(s[i + 1]) * 16 + detail::hexDigitValue(s[i + 2]);
      if (v < 0x80 && v != 0x25) return std::nullopt;
      out.push_back(static_cast<char>(v));
      i += 2;
    } else if (isUnreserved(c) || isSubDelim(c) || c == ':') {
      out.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The components of a URL as parsed, before any origin rule is applied.
struct ParsedURL {
  std::string scheme;
  bool hasAuthority = false;
  bool hasUserInfo = false;
  std::string hostPort;  // the authority after any user info, as written
  std::string host;      // decoded, brackets removed
  std::string rawPath;
  bool hasQuery = false;
};

std::optional<ParsedURL> parseURL(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return std::nullopt;
  }
  ParsedURL url;

  std::string_view fragment;
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }

  size_t i = 0;
  if (!s.empty() && isAlpha(s[0])) {
    while (i < s.size() && isSchemeChar(s[i])) ++i;
  }
  if (i > 0 && i < s.size() && s[i] == ':') {
    url.scheme = std::string(s.substr(0, i));
    s = s.substr(i + 1);
  } else if (s.substr(0, s.find_first_of("/?")).find(':') != std::string_view::npos) {
    // Without a scheme, a colon in the first segment has no valid reading.
    return std::nullopt;
  }

  std::string_view query;
  if (auto q = s.find('?'); q != std::string_view::npos) {
    url.hasQuery = true;
    query = s.substr(q + 1);
    s = s.substr(0, q);
  }

  std::string_view authority;
  if (s.substr(0, 2) == "//") {
    url.hasAuthority = true;
    s = s.substr(2);
    size_t slash = s.find('/');
    authority = s.substr(0, slash);
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  url.rawPath = std::string(s);

  auto pathChar = [](char c) { return isPChar(c) || c == '/'; };
  auto queryChar = [](char c) { return isPChar(c) || c == '/' || c == '?'; };
  if (!validComponent(url.rawPath, pathChar) || !validComponent(query, queryChar) ||
      !validComponent(fragment, queryChar))
    return std::nullopt;

  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.hasUserInfo = true;
    auto userChar = [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; };
    if (!validComponent(authority.substr(0, at), userChar)) return std::nullopt;
    authority = authority.substr(at + 1);
  }
  url.hostPort = std::string(authority);

  std::string_view hostText;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hostText = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !allDigits(after.substr(1)))) return std::nullopt;
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && !allDigits(authority.substr(colon + 1))) return std::nullopt;
    hostText = authority.substr(0, colon);
  }
  auto host = decodeHost(hostText);
  if (!host) return std::nullopt;
  url.host = std::move(*host);
  return url;
}

// Host and port of an authority: the port is the tail after the last ":"
// when that tail is all digits; brackets around the host are removed.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view authority) {
  std::string_view host = authority, port;
  if (auto colon = authority.rfind(':');
      colon != std::string_view::npos && allDigits(authority.substr(colon + 1))) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

// Dotted-decimal with no leading zeros, as the embedded form of RFC 4291 requires.
bool isDottedIPv4(std::string_view s) {
  int parts = 0;
  while (true) {
    size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (part.empty() || part.size() > 3 || !allDigits(part) || (part.size() > 1 && part[0] == '0')) return false;
    int v = 0;
    for (char c : part) v = v * 10 + (c - '0');
    if (v > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s = s.substr(dot + 1);
  }
  return parts == 4;
}

// Counts the 16-bit groups a run of ":"-separated fields stands for, or -1.
int countGroups(std::string_view s, bool ipv4TailAllowed) {
  if (s.empty()) return 0;
  int groups = 0;
  while (true) {
    size_t colon = s.find(':');
    std::string_view field = s.substr(0, colon);
    if (colon == std::string_view::npos && ipv4TailAllowed && field.find('.') != std::string_view::npos) {
      if (!isDottedIPv4(field)) return -1;
      return groups + 2;
    }
    if (field.empty() || field.size() > 4) return -1;
    for (char c : field)
      if (!isHex(c)) return -1;
    ++groups;
    if (colon == std::string_view::npos) return groups;
    s = s.substr(colon + 1);
  }
}

// RFC 4291 text form, with the dotted IPv4 tail; no zone.
bool isIPv6(std::string_view s) {
  size_t gap = s.find("::");
  if (gap == std::string_view::npos) return countGroups(s, true) == 8;
  if (s.find("::", gap + 1) != std::string_view::npos) return false;
  int head = countGroups(s.substr(0, gap), false);
  int tail = countGroups(s.substr(gap + 2), true);
  return head >= 0 && tail >= 0 && head + tail <= 7;
}

bool isHostName(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  while (true) {
    size_t dot = host.find('.');
    std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || isDigit(c) || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    host = host.substr(dot + 1);
  }
}

}  // namespace

async::Result<OriginURL> ParseOrigin(std::string_view text) {
  if (text.empty() || hasOuterSpace(text) || text.find_first_of("\r\n\t\\") != std::string_view::npos)
    return refuse(kNotExplicit);

  auto parsed = parseURL(text);
  if (!parsed) return refuse(kInvalidURL);
  ParsedURL& url = *parsed;

  std::string scheme = lowerASCII(url.scheme);
  if ((scheme != "http" && scheme != "https") || !url.hasAuthority || url.hostPort.empty() ||
      url.host.empty() || url.hasUserInfo || url.hasQuery || text.find('#') != std::string_view::npos ||
      !(url.rawPath.empty() || url.rawPath == "/"))
    return refuse(kBadShape);

  const std::string_view written = url.hostPort;
  const std::string host = lowerASCII(url.host);
  std::string_view port = splitHostPort(written).second;

  if (written.find_first_of("[]") != std::string_view::npos && !isIPv6(host)) return refuse(kBracketsNeedIPv6);
  if (host.find_first_of(" %/?#@") != std::string::npos) return refuse(kInvalidHostname);
  if (host.find(':') != std::string::npos) {
    if (!isIPv6(host) || written.front() != '[') return refuse(kIPv6Unbracketed);
  } else if (!isHostName(host)) {
    return refuse(kInvalidHostname);
  }

  if (written.back() == ':') return refuse(kPortEmpty);
  std::string canonicalPort;
  if (!port.empty()) {
    // Saturates instead of overflowing, so any number of leading zeros reads
    // fine while too many significant digits land out of range.
    std::uint32_t value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) break;
    }
    if (value < 1 || value > 65535) return refuse(kPortRange);
    unsigned defaultPort = scheme == "https" ? 443 : 80;
    if (value != defaultPort) canonicalPort = std::to_string(value);
  }

  OriginURL origin;
  origin.scheme = std::move(scheme);
  origin.authority = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!canonicalPort.empty()) origin.authority += ":" + canonicalPort;
  return origin;
}

std::string OriginAddress(const OriginURL& origin) {
  auto [host, port] = splitHostPort(origin.authority);
  if (port.empty()) port = origin.scheme == "https" ? "443" : "80";
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

}  // namespace tunnel
