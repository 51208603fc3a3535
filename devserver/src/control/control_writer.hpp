#pragma once
// Sends messages on one control connection in the order they were handed
// over, from any task: the session's own replies and the "proxy"
// announcements of its public listener share the connection, and two writes
// in flight at once would interleave their bytes.
//
// Thread safety: send and close may be called from any thread.
#include "async/stream_conn.hpp"
#include "tunnel/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <string>

namespace devserver {

class ControlWriter : public std::enable_shared_from_this<ControlWriter> {
 public:
  // A peer that stops reading for this long is cut off, so the queue of a
  // dead client cannot grow without end.
  static constexpr std::chrono::seconds kWriteTimeout{10};

  static std::shared_ptr<ControlWriter> create(async::StreamConnPtr conn);

  void send(const tunnel::Message& msg);
  void sendEncoded(std::string line);

  // Closes the connection; queued messages are dropped.
  void close();

 private:
  explicit ControlWriter(async::StreamConnPtr conn) : conn_(std::move(conn)) {}
  static boost::asio::awaitable<void> drain(std::shared_ptr<ControlWriter> self);

  async::StreamConnPtr conn_;
  // Touched only on the connection's executor.
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace devserver
