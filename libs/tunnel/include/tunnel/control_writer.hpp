#pragma once
// Sends control messages on one connection, by either end, from any task on
// any loop, in the order they were handed over: a session's own replies,
// the server's announcements and the client's error reports share the
// connection, and two writes in flight at once would interleave their bytes.
//
// A message is encoded on the caller's thread; only its bytes move to the
// connection's executor, where they are written in turn, each message under
// a deadline of its own. An awaited send completes on the caller's executor. A failed write closes the connection: the peer
// may hold part of a message that nothing can follow, and the reader of the
// connection sees the close and ends the session.
//
// Thread safety: every member may be called from any thread. Once the
// writer is gone, what is queued is still written.
#include "async/conn_errors.hpp"
#include "async/error.hpp"
#include "async/stream_conn.hpp"
#include "tunnel/message.hpp"
#include "tunnel/message_codec.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>

namespace tunnel {

namespace detail {
class WriterQueue;
}

class ControlWriter {
 public:
  static constexpr std::size_t kNoQueueLimit = std::numeric_limits<std::size_t>::max();

  // `writeTimeout` bounds each message. A peer that reads, but slower than
  // messages are made, is cut off once more than `queueLimit` bytes wait
  // behind the message being written; the time limit alone would let the
  // queue grow while each write still makes progress.
  ControlWriter(async::StreamConnPtr conn, std::chrono::nanoseconds writeTimeout,
                std::size_t queueLimit = kNoQueueLimit);
  ~ControlWriter();
  ControlWriter(const ControlWriter&) = delete;
  ControlWriter& operator=(const ControlWriter&) = delete;

  // Completes with the write's error, if any (a time-out when the deadline
  // passed first; "closed" when the writer was closed before the message
  // went out) once the message has left.
  template <class Token>
  auto asyncSend(const Message& msg, Token&& token) {
    return boost::asio::async_initiate<Token, void(async::Error)>(
        [this](auto handler, std::string line) { hand(std::move(line), Done(std::move(handler))); }, token,
        EncodeMessage(msg));
  }

  // Without waiting for the write, nor hearing how it went.
  void send(const Message& msg);
  void sendEncoded(std::string line);

  // Closes the connection; queued messages are dropped.
  void close();

  // Whether the queue's limit closed the connection. On the connection's
  // executor only.
  bool overflowed() const;

 private:
  using Done = boost::asio::any_completion_handler<void(async::Error)>;
  void hand(std::string line, Done done);

  std::shared_ptr<detail::WriterQueue> queue_;
};

}  // namespace tunnel
