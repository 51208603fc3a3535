#pragma once
// The bounded reader of the control connection. Bytes travel connection ->
// 64 KiB buffered reader -> byte budget -> decoder; the budget is renewed
// before each message, so it bounds every message on its own rather than the
// connection as a whole.
//
// Thread safety: Decode may be called from any task; calls are serialised.
#include "async/async_mutex.hpp"
#include "async/error.hpp"
#include "async/stream_conn.hpp"
#include "tunnel/message_codec.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace velmora {

inline constexpr std::size_t kControlReadBuffer = 65536;
inline constexpr std::int64_t kMessageBudget = 20 * 1024 * 1024;

// Reads from a connection through a buffer, so a stream of small messages
// costs few reads. A read at least as large as the buffer, with nothing
// buffered, goes straight to the connection.
class bufferedReader {
 public:
  bufferedReader(async::StreamConnPtr conn, std::size_t size)
      : conn_(std::move(conn)), buf_(std::make_unique_for_overwrite<char[]>(size)), size_(size) {}

  boost::asio::awaitable<async::IoResult> readSome(boost::asio::mutable_buffer dst);

  const async::StreamConnPtr& conn() const { return conn_; }

 private:
  async::StreamConnPtr conn_;
  std::unique_ptr<char[]> buf_;
  std::size_t size_;
  std::size_t r_ = 0;
  std::size_t w_ = 0;
  boost::system::error_code pending_;  // a failure that came with data, reported next
};

// Delivers at most `remaining` more bytes, then reports the end of the stream.
struct limitedReader {
  bufferedReader* source;
  std::int64_t remaining;

  boost::asio::awaitable<async::IoResult> readSome(boost::asio::mutable_buffer dst);
};

class jsonReader {
 public:
  // `budget` of zero or less reads without a budget (`lr` absent).
  explicit jsonReader(async::StreamConnPtr conn, std::int64_t budget = kMessageBudget);
  // `lr` points into this object.
  jsonReader(const jsonReader&) = delete;
  jsonReader& operator=(const jsonReader&) = delete;

  // Reads the next message into `msg`. Returns "EOF" (isEOF accepts it) at a
  // clean end between messages, "unexpected EOF" at an end inside a message
  // or when the message outgrows the budget, a syntax error for malformed
  // JSON, or the connection's read error.
  boost::asio::awaitable<async::Error> Decode(tunnel::Message& msg);

  tunnel::Decoder dec;
  std::optional<limitedReader> lr;
  async::AsyncMutex mu;

 private:
  boost::asio::awaitable<async::Error> decodeHere(tunnel::Message& msg);

  bufferedReader src_;
  std::int64_t budget_;
};

}  // namespace velmora
