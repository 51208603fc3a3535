#pragma once
// Sends messages on one control connection in the order they were handed
// over, from any task: the session's own replies and the "proxy"
// announcements of its public listener share the connection, and two writes
// in flight at once would interleave their bytes.
//
// Thread safety: send and close may be called from any thread; overflowed
// only on the connection's executor.
#include "async/stream_conn.hpp"
#include "tunnel/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>

namespace devserver {

class ControlWriter : public std::enable_shared_from_this<ControlWriter> {
 public:
  // A peer that stops reading for this long is cut off, so the queue of a
  // dead client cannot grow without end.
  static constexpr std::chrono::seconds kWriteTimeout{10};

  // A client that reads, but slower than its public side makes work, is cut
  // off once more than `queueLimit` bytes wait behind the message being
  // written; the time limit alone would let the queue grow while each write
  // still makes progress.
  static std::shared_ptr<ControlWriter> create(async::StreamConnPtr conn, std::size_t queueLimit);

  void send(const tunnel::Message& msg);
  void sendEncoded(std::string line);

  // Closes the connection; queued messages are dropped.
  void close();

  // Whether the queue's limit closed the connection.
  bool overflowed() const { return overflowed_; }

 private:
  ControlWriter(async::StreamConnPtr conn, std::size_t queueLimit)
      : conn_(std::move(conn)), queueLimit_(queueLimit) {}
  static boost::asio::awaitable<void> drain(std::shared_ptr<ControlWriter> self);
  void enqueue(std::string line);
  void shut();

  async::StreamConnPtr conn_;
  const std::size_t queueLimit_;
  // Touched only on the connection's executor.
  std::deque<std::string> queue_;
  std::size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  bool overflowed_ = false;
};

}  // namespace devserver
