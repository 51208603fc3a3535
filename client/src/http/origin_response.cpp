#include "http/origin_response.hpp"

#include "async/tuple_token.hpp"
#include "core/text.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace velmora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using async::kTok;

// Interim answers (100 Continue, 103 Early Hints) skipped before the final
// one; an origin that sends more is treated as broken.
constexpr int kMaxInterimResponses = 5;
constexpr std::size_t kReadSize = 64 * 1024;

std::string_view viewOf(const beast::flat_buffer& buf) {
  return {static_cast<const char*>(buf.data().data()), buf.size()};
}

// One read of the connection appended to `buf`.
asio::awaitable<boost::system::error_code> fill(async::StreamConn& stream, beast::flat_buffer& buf) {
  auto [ec, n] = co_await stream.async_read_some(buf.prepare(kReadSize), kTok);
  buf.commit(n);
  co_return ec;
}

// Grows `body` by `n` bytes without ever reserving past `limit`, so a body
// within the limit never costs more than the limit.
void appendBounded(std::vector<std::uint8_t>& body, const void* p, std::size_t n, std::size_t limit) {
  const std::size_t need = body.size() + n;
  if (body.capacity() < need) body.reserve(std::min(limit, std::max(need, body.capacity() * 2)));
  const auto* bytes = static_cast<const std::uint8_t*>(p);
  body.insert(body.end(), bytes, bytes + n);
}

// The next line of `buf`, without its CRLF, reading more as needed; empty
// when the line with its CRLF would be longer than `cap` or the connection
// fails first. The line stays in `buf` until the caller consumes it.
asio::awaitable<std::optional<std::size_t>> lineLength(async::StreamConn& stream, beast::flat_buffer& buf,
                                                       std::size_t cap) {
  std::size_t searched = 0;
  for (;;) {
    const std::string_view data = viewOf(buf);
    const auto end = data.find("\r\n", searched);
    if (end != std::string_view::npos) {
      if (end + 2 > cap) co_return std::nullopt;
      co_return end;
    }
    if (data.size() >= cap) co_return std::nullopt;
    // A CR may be waiting for its LF at the end.
    searched = data.empty() ? 0 : data.size() - 1;
    if (co_await fill(stream, buf)) co_return std::nullopt;
  }
}

// chunk-size [ BWS ";" chunk-ext ]: the size, or empty when malformed.
std::optional<std::uint64_t> chunkSize(std::string_view line) {
  std::uint64_t size = 0;
  std::size_t digits = 0;
  for (; digits < line.size(); ++digits) {
    const char ch = line[digits];
    int v;
    if (ch >= '0' && ch <= '9') v = ch - '0';
    else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
    else break;
    if (digits == 16) return std::nullopt;
    size = size * 16 + static_cast<std::uint64_t>(v);
  }
  if (digits == 0) return std::nullopt;
  std::string_view rest = line.substr(digits);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (!rest.empty() && rest.front() != ';') return std::nullopt;
  return size;
}

// Exactly `n` bytes onto `body`: first what `buf` holds, then from the
// connection straight into the body.
asio::awaitable<bool> readExactly(async::StreamConn& stream, beast::flat_buffer& buf, std::uint64_t n,
                                  std::size_t limit, std::vector<std::uint8_t>& body) {
  const std::size_t buffered = std::min<std::size_t>(buf.size(), n);
  appendBounded(body, buf.data().data(), buffered, limit);
  buf.consume(buffered);
  std::size_t left = n - buffered;
  if (left == 0) co_return true;
  const std::size_t at = body.size();
  if (body.capacity() < at + left) body.reserve(std::min(limit, std::max(at + left, body.capacity() * 2)));
  body.resize(at + left);
  std::size_t got = 0;
  while (got < left) {
    auto [ec, m] = co_await stream.async_read_some(asio::buffer(body.data() + at + got, left - got), kTok);
    got += m;
    if (ec && got < left) co_return false;
  }
  co_return true;
}

// The trailer section after the last chunk: read past, never kept.
asio::awaitable<originFailure> skipTrailers(async::StreamConn& stream, beast::flat_buffer& buf) {
  std::size_t total = 0;
  for (;;) {
    auto len = co_await lineLength(stream, buf, kTrailerLimit - total);
    if (!len) co_return originFailure::read;
    buf.consume(*len + 2);
    total += *len + 2;
    if (*len == 0) co_return originFailure::none;
  }
}

asio::awaitable<originFailure> readChunked(async::StreamConn& stream, beast::flat_buffer& buf, std::size_t limit,
                                           std::vector<std::uint8_t>& body) {
  for (;;) {
    auto len = co_await lineLength(stream, buf, kChunkLineLimit);
    if (!len) co_return originFailure::read;
    const auto size = chunkSize(viewOf(buf).substr(0, *len));
    if (!size) co_return originFailure::read;
    buf.consume(*len + 2);
    if (*size == 0) co_return co_await skipTrailers(stream, buf);
    if (*size > limit - body.size()) co_return originFailure::tooLarge;
    if (!co_await readExactly(stream, buf, *size, limit, body)) co_return originFailure::read;
    while (buf.size() < 2) {
      if (co_await fill(stream, buf)) co_return originFailure::read;
    }
    if (viewOf(buf).substr(0, 2) != "\r\n") co_return originFailure::read;
    buf.consume(2);
  }
}

asio::awaitable<originFailure> readUntilClose(async::StreamConn& stream, beast::flat_buffer& buf, std::size_t limit,
                                              std::vector<std::uint8_t>& body) {
  for (;;) {
    if (body.size() + buf.size() > limit) co_return originFailure::tooLarge;
    appendBounded(body, buf.data().data(), buf.size(), limit);
    buf.consume(buf.size());
    const auto ec = co_await fill(stream, buf);
    if (ec == asio::error::eof) {
      if (body.size() + buf.size() > limit) co_return originFailure::tooLarge;
      appendBounded(body, buf.data().data(), buf.size(), limit);
      buf.consume(buf.size());
      co_return originFailure::none;
    }
    if (ec) co_return originFailure::read;
  }
}

// Only "chunked" on its own is a coding this client takes off; anything
// else ("gzip", "gzip, chunked") would reach the public client still
// encoded under a plain label.
bool onlyChunked(const http::response_header<>& head) {
  std::vector<std::string> codings;
  for (const auto& f : head) {
    if (f.name() != http::field::transfer_encoding) continue;
    const std::string lower = asciiLower(f.value());
    std::size_t start = 0;
    while (start <= lower.size()) {
      const auto comma = std::min(lower.find(',', start), lower.size());
      const auto coding = trimSpace(std::string_view(lower).substr(start, comma - start));
      if (!coding.empty()) codings.emplace_back(coding);
      start = comma + 1;
    }
  }
  return codings.size() == 1 && codings.front() == "chunked";
}

bool hasTransferEncoding(const http::response_header<>& head) {
  return head.find(http::field::transfer_encoding) != head.end();
}

}  // namespace

asio::awaitable<originHeader> readOriginHeader(async::StreamConn& stream, beast::flat_buffer& buf, bool noBody) {
  originHeader out;
  std::optional<http::response_parser<http::empty_body>> parser;
  for (int interim = 0;; ++interim) {
    parser.emplace();
    parser->header_limit(kResponseHeaderLimit);
    // The body is read here, not by the parser; its limit applies there.
    parser->body_limit(boost::none);
    parser->skip(noBody);
    auto [ec, n] = co_await http::async_read_header(stream, buf, *parser, kTok);
    const unsigned status = ec ? 0 : parser->get().result_int();
    if (ec || (status / 100 == 1 && status != 101 && interim == kMaxInterimResponses)) {
      out.failure = originFailure::connection;
      co_return out;
    }
    if (status / 100 != 1 || status == 101) break;
  }

  out.head = parser->get().base();
  if (auto ct = out.head.find(http::field::content_type);
      ct != out.head.end() && asciiLower(ct->value()).starts_with("text/event-stream")) {
    out.failure = originFailure::eventStream;
    co_return out;
  }
  // A response that has no body (to HEAD, 204, 304, or of length 0)
  // declares what it likes.
  if (parser->is_done()) co_return out;
  if (hasTransferEncoding(out.head)) {
    if (!onlyChunked(out.head)) out.failure = originFailure::coding;
    out.framing = bodyFraming::chunked;
  } else if (const auto declared = parser->content_length()) {
    out.framing = bodyFraming::length;
    out.length = *declared;
  } else {
    out.framing = bodyFraming::untilClose;
  }
  co_return out;
}

asio::awaitable<originFailure> readOriginBody(async::StreamConn& stream, beast::flat_buffer& buf,
                                              const originHeader& header, std::size_t bodyLimit,
                                              std::vector<std::uint8_t>& body) {
  switch (header.framing) {
    case bodyFraming::none:
      co_return originFailure::none;
    case bodyFraming::length:
      // Refused without reading: a declared length over the limit.
      if (header.length > bodyLimit) co_return originFailure::tooLarge;
      co_return co_await readExactly(stream, buf, header.length, bodyLimit, body) ? originFailure::none
                                                                                  : originFailure::read;
    case bodyFraming::chunked:
      co_return co_await readChunked(stream, buf, bodyLimit, body);
    case bodyFraming::untilClose:
      co_return co_await readUntilClose(stream, buf, bodyLimit, body);
  }
  co_return originFailure::read;
}

}  // namespace velmora
