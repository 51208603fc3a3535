#pragma once
// The locked writer of the control connection: every task that sends a
// control message goes through the one jsonWriter of the current connection,
// and its lock keeps each message whole on the wire.
//
// Thread safety: Encode may be called from any number of tasks at once; the
// members below are not to be touched directly while Encode calls run.
#include "async/async_mutex.hpp"
#include "async/error.hpp"
#include "async/stream_conn.hpp"
#include "tunnel/message_codec.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace velmora {

class jsonWriter {
 public:
  // `conn` is the connection whose write deadline bounds each message; it
  // may be null, and then messages are written without a deadline.
  jsonWriter(tunnel::Encoder encoder, async::StreamConnPtr deadlineConn)
      : enc(std::move(encoder)), conn(std::move(deadlineConn)) {}

  // Writes one message; returns the write error, if any (a time-out when the
  // deadline passed first). The deadline is cleared again either way; a
  // failed write closes the connection, on every transport.
  boost::asio::awaitable<async::Error> Encode(const tunnel::Message& msg);

  tunnel::Encoder enc;
  async::StreamConnPtr conn;
  async::AsyncMutex mu;
  // How long one message may take to write before the write fails.
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(10);
};

// The writer of a control connection: encoder and deadlines on `conn`.
std::shared_ptr<jsonWriter> newJSONWriter(async::StreamConnPtr conn, std::chrono::nanoseconds writeTimeout);

}  // namespace velmora
