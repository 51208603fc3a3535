/*
 * Translates between Beast's HTTP messages and the tunnel's. Both directions drop the hop-by-hop
 * fields through isHopField, because each side of the tunnel has its own connection and framing.
 * On the way out, repeated fields are gathered under one canonical name. On the way back, names
 * and values are checked before they reach the response, and one bad field fails the whole reply.
 */
#include "http/buffered_message.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace devserver {

namespace http = boost::beast::http;

namespace {

// Comparing sizes first keeps std::equal within b. The casts matter because tolower is undefined
// for negative char values.
bool sameFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Fields that describe one connection or its framing, never forwarded.
bool isHopField(std::string_view name) {
  // Content-Length and Transfer-Encoding go because the body travels whole and is framed again;
  // Expect goes because the server answers it itself.
  static constexpr std::array<std::string_view, 9> kHop = {
      "Connection", "Keep-Alive", "Proxy-Connection", "TE",    "Trailer",
      "Transfer-Encoding", "Upgrade", "Content-Length", "Expect"};
  return std::any_of(kHop.begin(), kHop.end(), [&](std::string_view h) { return sameFold(h, name); });
}

// Names the Connection field lists are hop-by-hop as well.
bool listedInConnection(std::string_view name, std::string_view connection) {
  // With "close, X-Trace", the first round tests "close", the second trims " X-Trace" and matches
  // "x-trace". Empty items are skipped.
  while (!connection.empty()) {
    const auto comma = connection.find(',');
    std::string_view token = connection.substr(0, comma);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (!token.empty() && sameFold(token, name)) return true;
    if (comma == std::string_view::npos) break;
    connection.remove_prefix(comma + 1);
  }
  return false;
}

bool isTokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// all_of is true for an empty range, hence the separate test for an empty name.
bool validName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(c); });
}

// CR or LF would end the field early and let the rest pose as fields of its
// own; NUL cuts it short in many peers.
bool validValue(std::string_view value) {
  // The length 3 is explicit because the literal contains a NUL, where a view made without it
  // would end.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

tunnel::Message requestMessage(std::string id, const BufferedRequest& req) {
  tunnel::Message m;
  m.Type = "http_request";
  m.ID = std::move(id);
  m.Method = std::string(req.method_string());
  m.Path = std::string(req.target());
  const std::string_view connection = req[http::field::connection];
  for (const auto& f : req) {
    const std::string_view name = f.name_string();
    if (isHopField(name) || listedInConnection(name, connection)) continue;
    const std::string canonical = canonicalHeaderName(name);
    // Fields "accept: a" and "ACCEPT: b" meet under "Accept": try_emplace keeps "a" in Headers,
    // while HeaderValues holds both in order.
    m.Headers.try_emplace(canonical, std::string(f.value()));
    m.HeaderValues[canonical].emplace_back(f.value());
  }
  m.Body = req.body();
  return m;
}

async::Result<BufferedResponse> responseFrom(const tunnel::Message& reply, bool toHead) {
  // A 1xx status is only interim and would leave the peer waiting for a final answer, but a
  // request gets just one reply.
  if (reply.StatusCode < 200 || reply.StatusCode > 999) {
    return async::Error("status code " + std::to_string(reply.StatusCode));
  }
  BufferedResponse res{static_cast<http::status>(reply.StatusCode), 11};
  std::map<std::string, std::vector<std::string>> fields = reply.HeaderValues;
  if (fields.empty()) {
    for (const auto& [name, value] : reply.Headers) fields[name].push_back(value);
  }
  std::string contentLength;
  for (const auto& [name, values] : fields) {
    if (!validName(name)) return async::Error("header name \"" + name + "\"");
    for (const auto& v : values) {
      if (!validValue(v)) return async::Error("value of header " + name);
    }
    // Noted before the hop-by-hop test drops the field; only the answer to a HEAD request uses it.
    if (sameFold(name, "Content-Length") && !values.empty()) contentLength = values.front();
    if (isHopField(name)) continue;
    // insert, not set, so that repeated fields such as Set-Cookie stay separate.
    for (const auto& v : values) res.insert(name, v);
  }
  const unsigned code = res.result_int();
  // 204 and 304 never carry a body, so one in the reply is dropped and no length is set.
  const bool noBody = code == 204 || code == 304;
  if (toHead) {
    // A HEAD reply with Content-Length "1234" keeps that length with no body. Otherwise the length
    // is counted from the body itself, whatever the reply claimed.
    if (!contentLength.empty() && !noBody) res.set(http::field::content_length, contentLength);
  } else if (!noBody) {
    res.body() = reply.Body;
    res.content_length(reply.Body.size());
  }
  return res;
}

}  // namespace devserver
