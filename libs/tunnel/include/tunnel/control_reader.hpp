#pragma once
// Control messages as they are read from one connection, by either end. Each
// message is bounded: a peer that never finishes a JSON value would otherwise
// make the reader buffer without end. The budget is renewed before each
// message and counts what is read while it is incomplete; bytes read ahead
// were paid for by the message before.
//
// Thread safety: none; used by the one task that reads the connection, on
// the connection's executor.
#include "async/error.hpp"
#include "async/stream_conn.hpp"
#include "tunnel/message.hpp"
#include "tunnel/message_codec.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string_view>

namespace tunnel {

// The per-message limit both ends apply to what the other sends.
inline constexpr std::size_t kMessageBudget = 20 * 1024 * 1024;
// The most one read asks for, so a stream of small messages costs few reads.
inline constexpr std::size_t kControlReadChunk = 64 * 1024;

class ControlReader {
 public:
  explicit ControlReader(async::StreamConnPtr conn, std::size_t budget = kMessageBudget)
      : conn_(std::move(conn)), budget_(budget) {}

  // Bytes already read from the connection, to be decoded before any more
  // are read.
  void prime(std::string_view bytes) { dec_.Feed(bytes); }

  // The next message. Otherwise "EOF" (ErrEndOfStream) at a clean end
  // between messages; "unexpected EOF" at an end inside a message or when
  // the message outgrows the budget; a syntax error for malformed JSON; or
  // the connection's read error. The error that ended the stream stays.
  boost::asio::awaitable<async::Error> next(Message& msg);

  // Bytes that arrived after the last message: on a data connection they
  // already belong to the raw stream that follows it.
  std::string_view buffered() const { return dec_.Buffered(); }

  const async::StreamConnPtr& conn() const { return conn_; }

 private:
  async::StreamConnPtr conn_;
  std::size_t budget_;
  Decoder dec_;
};

}  // namespace tunnel
