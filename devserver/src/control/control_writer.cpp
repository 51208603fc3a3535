#include "control/control_writer.hpp"

#include "control/message_io.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>

namespace devserver {

namespace asio = boost::asio;

std::shared_ptr<ControlWriter> ControlWriter::create(async::StreamConnPtr conn) {
  return std::shared_ptr<ControlWriter>(new ControlWriter(std::move(conn)));
}

void ControlWriter::send(const tunnel::Message& msg) { sendEncoded(encodeMessage(msg)); }

void ControlWriter::sendEncoded(std::string line) {
  asio::dispatch(conn_->executor(), [self = shared_from_this(), line = std::move(line)]() mutable {
    if (self->closed_) return;
    self->queue_.push_back(std::move(line));
    if (self->writing_) return;
    self->writing_ = true;
    asio::co_spawn(self->conn_->executor(), drain(self), asio::detached);
  });
}

void ControlWriter::close() {
  asio::dispatch(conn_->executor(), [self = shared_from_this()] {
    self->closed_ = true;
    self->queue_.clear();
    self->conn_->close();
  });
}

asio::awaitable<void> ControlWriter::drain(std::shared_ptr<ControlWriter> self) {
  auto& conn = *self->conn_;
  while (!self->queue_.empty() && !self->closed_) {
    std::string line = std::move(self->queue_.front());
    self->queue_.pop_front();
    conn.setWriteDeadline(async::Clock::now() + kWriteTimeout);
    auto r = co_await conn.writeAll(asio::buffer(line));
    conn.setWriteDeadline(async::kNoDeadline);
    if (r.ec) {
      // The reader of this connection sees the close and ends the session.
      self->closed_ = true;
      self->queue_.clear();
      conn.close();
    }
  }
  self->writing_ = false;
}

}  // namespace devserver
