#pragma once
// Reading one origin response for a buffered request, with every part that
// comes from outside bounded: the header block, each chunk-size line with
// its extensions, the trailer section, and the body. Memory held for one
// response is the body limit plus a few read buffers, whatever the origin
// sends.
//
// Trailer fields are read past and dropped: they never join the header
// fields the reply carries, and none of them (a Content-Length included)
// can fail the response. A body in any transfer coding but chunked is
// refused rather than handed on still encoded under a plain label.
#include "async/stream_conn.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora {

// The status line and header fields together.
inline constexpr std::size_t kResponseHeaderLimit = 65536;
// One chunk-size line, its extensions and its CRLF.
inline constexpr std::size_t kChunkLineLimit = 4096;
// The last chunk's trailer section, its closing blank line included.
inline constexpr std::size_t kTrailerLimit = 65536;

enum class originFailure {
  none,
  connection,   // no usable response header
  eventStream,  // an event stream, refused before its body
  coding,       // a transfer coding other than chunked
  read,         // the body could not be read whole, or broke a bound
  tooLarge,     // the body is over the buffered limit
};

// How the body after the header is delimited.
enum class bodyFraming { none, length, chunked, untilClose };

struct originHeader {
  originFailure failure = originFailure::none;
  boost::beast::http::response_header<> head;  // header fields only, never trailers
  bodyFraming framing = bodyFraming::none;
  std::uint64_t length = 0;  // with bodyFraming::length
};

// Reads interim answers and the final response header, up to the
// connection's read deadline, and decides how its body is framed. `noBody`
// is set for an answer to HEAD. What was read past the header stays in
// `buf`.
boost::asio::awaitable<originHeader> readOriginHeader(async::StreamConn& stream, boost::beast::flat_buffer& buf,
                                                      bool noBody);

// Reads the body that `header` announced into `body`, without its transfer
// coding: at most `bodyLimit` bytes, else tooLarge.
boost::asio::awaitable<originFailure> readOriginBody(async::StreamConn& stream, boost::beast::flat_buffer& buf,
                                                     const originHeader& header, std::size_t bodyLimit,
                                                     std::vector<std::uint8_t>& body);

}  // namespace velmora
