/*
 * Turns the path and header fields of a relayed message into text that can be written into an
 * HTTP/1.1 request. The target is checked and escaped in one pass over the path and one over the
 * query. Header fields are merged by name in a map, validated, then flattened into a list. Refusal
 * shows as an empty target or an error result, so callers must test for it before sending.
 */
#include "http/origin_request.hpp"

#include "core/text.hpp"

#include <array>
#include <map>

namespace velmora {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }
bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Characters a path segment may hold unescaped (RFC 3986 pchar and "/"),
// plus the brackets that common URL libraries leave alone.
bool stayUnescapedInPath(char c) {
  return isAlnum(c) || std::string_view("-._~!$&'()*+,;=:@/[]").find(c) != std::string_view::npos;
}

void appendEscaped(std::string& out, unsigned char c) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  // The high four bits come first: a blank, 0x20, becomes "%20".
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

// Names compared without regard to letter case that never go to the origin
// as received.
bool isReplacedOnTheWay(std::string_view name) {
  static constexpr std::array<std::string_view, 4> kNames{"host", "content-length", "transfer-encoding", "trailer"};
  const std::string lower = asciiLower(name);
  for (auto n : kNames) {
    if (lower == n) return true;
  }
  return false;
}

}  // namespace

std::string originRequestTarget(std::string_view path) {
  if (path.empty() || path.front() != '/') return {};
  for (const char c : path) {
    if (isControl(static_cast<unsigned char>(c))) return {};
  }
  const auto q = path.find('?');
  // Without a "?" q is npos and the path part is the whole text.
  const std::string_view pathPart = path.substr(0, q);
  std::string out;
  out.reserve(path.size() + 8);
  for (std::size_t i = 0; i < pathPart.size(); ++i) {
    const char c = pathPart[i];
    if (c == '%') {
      // Both digits must lie before the "?": in "/a%2?x" the path part has 4 characters, the "%"
      // is at index 2, and 4 >= 4 refuses it.
      if (i + 2 >= pathPart.size() || !isHex(pathPart[i + 1]) || !isHex(pathPart[i + 2])) return {};
      out.append(pathPart.substr(i, 3));
      i += 2;
    } else if (stayUnescapedInPath(c)) {
      out += c;
    } else {
      appendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  // Tested by position, not by emptiness, so "/a?" keeps its bare "?".
  if (q == std::string_view::npos) return out;
  out += '?';
  for (const char c : path.substr(q + 1)) {
    if (c == ' ') {
      appendEscaped(out, ' ');
    } else {
      out += c;
    }
  }
  return out;
}

bool isHTTPToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!isAlnum(c) && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool isHTTPFieldValue(std::string_view s) {
  for (const char c : s) {
    if (isControl(static_cast<unsigned char>(c)) && c != '\t') return false;
  }
  return true;
}

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!isHTTPToken(name)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Decides the case of the next letter: "x-REQUEST-id" becomes "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

async::Result<headerFields> forwardedHeaders(const tunnel::Message& msg) {
  // Keyed by the exact name: "x-a" from header_values stands beside "X-A".
  std::map<std::string, std::vector<std::string>> byName;
  // Names differing only in case share one key here, so the later one overwrites the earlier.
  for (const auto& [name, value] : msg.Headers) byName[canonicalHeaderKey(name)] = {value};
  for (const auto& [name, values] : msg.HeaderValues) byName[name] = values;

  headerFields out;
  // Map order sends fields sorted by the bytes of their names, "X-A" before "x-a".
  for (const auto& [name, values] : byName) {
    if (!isHTTPToken(name)) return async::Error("invalid header field name " + name);
    for (const auto& v : values) {
      if (!isHTTPFieldValue(v)) return async::Error("invalid header field value for " + name);
    }
    // Comes after the checks, so a malformed Host still fails the whole message instead of
    // vanishing.
    if (isReplacedOnTheWay(name)) continue;
    // One field line per value; a name with an empty list sends nothing.
    for (const auto& v : values) out.emplace_back(name, v);
  }
  return out;
}

}  // namespace velmora
