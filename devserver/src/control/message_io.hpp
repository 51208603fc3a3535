#pragma once
// Control messages on one connection, as the server reads and writes them.
// The reader bounds each message, because a peer that never finishes a JSON
// value would otherwise make the server buffer without end.
#include "async/error.hpp"
#include "async/stream_conn.hpp"
#include "tunnel/message.hpp"
#include "tunnel/message_codec.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace devserver {

// The same per-message limit the client applies to what the server sends.
inline constexpr std::size_t kMessageBudget = 20 * 1024 * 1024;
inline constexpr std::size_t kReadChunk = 64 * 1024;

// Thread safety: none; used by the one task that reads the connection.
class MessageReader {
 public:
  explicit MessageReader(async::StreamConnPtr conn, std::size_t budget = kMessageBudget)
      : conn_(std::move(conn)), budget_(budget) {}

  // Bytes already read from the connection, to be decoded before any more
  // are read.
  void prime(std::string_view bytes) { dec_.Feed(bytes); }

  // The next message, or the error that ended the stream (its text is "EOF"
  // for a clean end between two messages).
  boost::asio::awaitable<async::Error> next(tunnel::Message& msg);

  // Bytes that arrived after the last message: on a data connection they
  // already belong to the raw stream that follows it.
  std::string_view buffered() const { return dec_.Buffered(); }

  const async::StreamConnPtr& conn() const { return conn_; }

 private:
  async::StreamConnPtr conn_;
  std::size_t budget_;
  tunnel::Decoder dec_;
};

std::string encodeMessage(const tunnel::Message& msg);

}  // namespace devserver
