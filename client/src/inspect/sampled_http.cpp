/*
 * Runs a sample that may be cut anywhere through Beast's incremental parser and copies what came
 * out into a sampledMessage. Requests and responses share one template and differ in the start
 * line and in how an answer to HEAD is treated. A parse error is not handed to the caller: what
 * was decoded before it is kept, and headComplete and bodyComplete tell how far the message went.
 */
#include "inspect/sampled_http.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cctype>

namespace velmora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

bool sameFoldText(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of `b` as `a` has.
  // The casts matter: tolower is undefined for a negative char.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lowerText(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Feeds the sample to a parser that keeps the body; returns how far the
// message went.
template <bool isRequest>
sampledMessage parseSample(std::string_view sample, bool ended, bool answersHead) {
  sampledMessage out;
  http::parser<isRequest, http::string_body> p;
  // A sample of 300 bytes gets a limit of 301, so a head is never refused for its size; the cap
  // keeps the cast from wrapping.
  p.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(sample.size() + 1, UINT32_MAX)));
  p.body_limit(boost::none);
  // Lets one put go on from the head into the body.
  p.eager(true);
  // An answer to HEAD may carry a Content-Length with no body after it; skipping makes the message
  // complete at the end of its head.
  if constexpr (!isRequest) p.skip(answersHead);
  std::size_t used = 0;
  boost::system::error_code ec;
  while (used < sample.size() && !p.is_done()) {
    const std::size_t n = p.put(asio::buffer(sample.data() + used, sample.size() - used), ec);
    used += n;
    // The usual result for a cut sample. It is cleared so that the end-of-stream step below still
    // runs.
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
    // Without progress the loop would never end.
    if (ec || n == 0) break;
  }
  // Completes a body that runs to the end of the connection. With Content-Length: 100 and 40 bytes
  // seen, put_eof fails instead: the 40 bytes stay in the body and bodyComplete stays false.
  if (!ec && ended && p.is_header_done() && !p.is_done()) {
    p.put_eof(ec);
    if (ec) ec = {};
  }
  // With an unfinished head nothing is filled in, not even a start line that was read.
  if (!p.is_header_done()) return out;
  out.headComplete = true;
  const auto& m = p.get();
  for (const auto& f : m) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  if constexpr (isRequest) {
    out.method = std::string(m.method_string());
    out.target = std::string(m.target());
  } else {
    out.status = static_cast<int>(m.result_int());
  }
  out.body = m.body();
  out.bodyComplete = p.is_done();
  // `used` stands at the first byte the parser did not take, which is where the other protocol
  // begins.
  if (p.is_done() && p.upgrade()) out.after.assign(sample.substr(used));
  if constexpr (!isRequest) {
    // Status 101 is enough by itself, whether or not the parser saw an upgrade.
    if (out.status == 101) out.after.assign(sample.substr(used));
  }
  return out;
}

}  // namespace

sampledMessage parseSampledRequest(std::string_view sample, bool ended) {
  return parseSample<true>(sample, ended, false);
}

sampledMessage parseSampledResponse(std::string_view sample, bool ended, bool answersHead) {
  return parseSample<false>(sample, ended, answersHead);
}

std::string upgradeOf(const sampledMessage& response) {
  // The first matching header decides. Upgrade counts only with status 101, and a protocol other
  // than websocket is returned by its own name in lower case.
  for (const auto& [name, value] : response.headers) {
    if (response.status == 101 && sameFoldText(name, "Upgrade")) {
      return lowerText(value) == "websocket" ? "websocket" : lowerText(value);
    }
    // A prefix match, so "text/event-stream; charset=utf-8" counts too.
    if (sameFoldText(name, "Content-Type") && lowerText(value).rfind("text/event-stream", 0) == 0) {
      return "event-stream";
    }
  }
  return "";
}

}  // namespace velmora
