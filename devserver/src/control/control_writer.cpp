/*
 * Queues encoded messages for one connection and writes them one after another. Calls from any
 * thread are dispatched to the connection's executor, where the queue and flags are touched
 * without a lock. The first queued line starts a drain coroutine, which runs until the queue is
 * empty or the writer is shut.
 */
#include "control/control_writer.hpp"

#include "control/message_io.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>

namespace devserver {

namespace asio = boost::asio;

std::shared_ptr<ControlWriter> ControlWriter::create(async::StreamConnPtr conn, std::size_t queueLimit) {
  return std::shared_ptr<ControlWriter>(new ControlWriter(std::move(conn), queueLimit));
}

void ControlWriter::send(const tunnel::Message& msg) { sendEncoded(encodeMessage(msg)); }

void ControlWriter::sendEncoded(std::string line) {
  asio::dispatch(conn_->executor(), [self = shared_from_this(), line = std::move(line)]() mutable {
    self->enqueue(std::move(line));
  });
}

void ControlWriter::close() {
  asio::dispatch(conn_->executor(), [self = shared_from_this()] { self->shut(); });
}

void ControlWriter::enqueue(std::string line) {
  if (closed_) return;
  // queuedBytes_ never exceeds queueLimit_, so the subtraction cannot wrap. With a limit of 100
  // and 80 queued, 20 more bytes fit and 21 close the connection.
  if (line.size() > queueLimit_ - queuedBytes_) {
    // The reader of this connection sees the close and ends the session.
    overflowed_ = true;
    shut();
    return;
  }
  queuedBytes_ += line.size();
  queue_.push_back(std::move(line));
  // The running drain will reach this line; a second one would interleave writes.
  if (writing_) return;
  writing_ = true;
  asio::co_spawn(conn_->executor(), drain(shared_from_this()), asio::detached);
}

void ControlWriter::shut() {
  closed_ = true;
  queue_.clear();
  queuedBytes_ = 0;
  conn_->close();
}

asio::awaitable<void> ControlWriter::drain(std::shared_ptr<ControlWriter> self) {
  auto& conn = *self->conn_;
  while (!self->queue_.empty() && !self->closed_) {
    // Moved out of the queue so that shut, running during the write, cannot free the bytes being
    // sent.
    std::string line = std::move(self->queue_.front());
    self->queue_.pop_front();
    self->queuedBytes_ -= line.size();
    conn.setWriteDeadline(async::Clock::now() + kWriteTimeout);
    auto r = co_await conn.writeAll(asio::buffer(line));
    conn.setWriteDeadline(async::kNoDeadline);
    // The reader of this connection sees the close and ends the session.
    if (r.ec) self->shut();
  }
  self->writing_ = false;
}

}  // namespace devserver
