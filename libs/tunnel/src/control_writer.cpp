/*
 * Queues encoded messages and writes them to a connection one at a time, in the order in which
 * they reach its executor. ControlWriter is a thin handle: each send or close is dispatched to
 * that executor, where the shared WriterQueue does the work, so the queue needs no lock. A new
 * line starts a write if none is in flight, and each finished write starts the next. A line over
 * the limit, a failed write or a close ends in shut(), after which every later line is answered
 * with the closed error.
 */
#include "tunnel/control_writer.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <deque>
#include <utility>

namespace tunnel {

namespace asio = boost::asio;
using Done = asio::any_completion_handler<void(async::Error)>;

namespace detail {

// The writer's state, touched only on the connection's executor. A write in
// flight keeps it, so what was queued is written even once the writer is
// gone; an idle queue holds nothing parked, and goes with the writer.
class WriterQueue : public std::enable_shared_from_this<WriterQueue> {
 public:
  WriterQueue(async::StreamConnPtr conn, std::chrono::nanoseconds writeTimeout, std::size_t queueLimit)
      : conn_(std::move(conn)), writeTimeout_(writeTimeout), queueLimit_(queueLimit) {}

  const async::StreamConnPtr& conn() const { return conn_; }
  bool overflowed() const { return overflowed_; }

  // Runs on the executor, and owns `line` from here on, so the bytes outlive the caller's message.
  void enqueue(std::string line, Done done) {
    if (closed_) {
      complete(std::move(done), closedError());
      return;
    }
    // Subtracting cannot wrap, because queuedBytes_ only grows past this check and so stays within
    // queueLimit_. With a limit of 100 and 70 bytes waiting, a line of 40 exceeds the 30 left and
    // closes the whole connection, not just this message.
    if (line.size() > queueLimit_ - queuedBytes_) {
      overflowed_ = true;
      complete(std::move(done), closedError());
      shut();
      return;
    }
    queuedBytes_ += line.size();
    queue_.push_back(Queued{std::move(line), std::move(done)});
    if (!writing_) writeFront();
  }

  void shut() {
    closed_ = true;
    // The message being written learns its fate from its write.
    for (std::size_t i = writing_ ? 1 : 0; i < queue_.size(); ++i) complete(std::move(queue_[i].done), closedError());
    // Entry 0 has to survive while a write is in flight, because async_write still reads its line
    // and written() pops it.
    queue_.resize(writing_ ? 1 : 0);
    queuedBytes_ = 0;
    conn_->close();
  }

 private:
  struct Queued {
    std::string line;
    Done done;
  };

  static async::Error closedError() { return async::Error::fromCode(async::ConnErrc::closed); }

  // What waits behind the message being written is what the limit bounds.
  void writeFront() {
    writing_ = true;
    // The line leaves the count as its write starts, which is why shut() can set the count to zero
    // with a write still pending.
    queuedBytes_ -= queue_.front().line.size();
    conn_->setWriteDeadline(async::Clock::now() + writeTimeout_);
    // The buffer points into the front entry. Adding to the back of a deque does not move existing
    // elements, so it stays valid while more lines are queued.
    asio::async_write(*conn_, asio::buffer(queue_.front().line),
                      asio::bind_executor(conn_->executor(),
                                          [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                            self->written(async::IoResult{ec, n});
                                          }));
  }

  void written(const async::IoResult& r) {
    conn_->setWriteDeadline(async::kNoDeadline);
    // Cleared and popped before shut() can run, so that shut() then treats all remaining entries
    // as waiting and refuses them.
    writing_ = false;
    Queued q = std::move(queue_.front());
    queue_.pop_front();
    async::Error err;
    if (r.ec) {
      err = async::Error::fromCode(r.ec);
      if (!closed_) shut();
    }
    complete(std::move(q.done), std::move(err));
    if (!queue_.empty() && !closed_) writeFront();
  }

  // Never inline, and on the waiter's own executor.
  void complete(Done done, async::Error err) {
    if (done) asio::post(conn_->executor(), asio::append(std::move(done), std::move(err)));
  }

  async::StreamConnPtr conn_;
  const std::chrono::nanoseconds writeTimeout_;
  const std::size_t queueLimit_;
  std::deque<Queued> queue_;
  std::size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  bool overflowed_ = false;
};

}  // namespace detail

ControlWriter::ControlWriter(async::StreamConnPtr conn, std::chrono::nanoseconds writeTimeout, std::size_t queueLimit)
    : queue_(std::make_shared<detail::WriterQueue>(std::move(conn), writeTimeout, queueLimit)) {}

ControlWriter::~ControlWriter() = default;

void ControlWriter::send(const Message& msg) { sendEncoded(EncodeMessage(msg)); }

// An empty handler means nobody waits for the outcome; complete() then posts nothing.
void ControlWriter::sendEncoded(std::string line) { hand(std::move(line), Done()); }

void ControlWriter::close() {
  asio::dispatch(queue_->conn()->executor(), [q = queue_] { q->shut(); });
}

bool ControlWriter::overflowed() const { return queue_->overflowed(); }

void ControlWriter::hand(std::string line, Done done) {
  asio::dispatch(queue_->conn()->executor(), [q = queue_, line = std::move(line), done = std::move(done)]() mutable {
    q->enqueue(std::move(line), std::move(done));
  });
}

}  // namespace tunnel
