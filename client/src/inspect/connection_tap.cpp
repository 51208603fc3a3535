/*
 * Wraps a connection in one that forwards each operation to the connection underneath and notes in
 * a shared tapRecord what passed. A read or write goes down with the caller's handler inside a
 * seeingHandler; on completion its lambda updates the record, and then the caller's handler runs.
 * Read bytes join the sample at that point, because the buffer holds nothing before. The record is
 * shared between the wrapper and the lambda of each pending operation, so it stays alive until the
 * last of them has finished.
 */
#include "inspect/connection_tap.hpp"

#include "async/conn_errors.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>

#include <algorithm>

namespace velmora {

namespace asio = boost::asio;

// Fills the sample across buffer boundaries. With a limit of 10 and 6 bytes held, buffers of 3 and
// 5 bytes add 3 and then 1, and a further buffer would end the loop at room 0.
void tapRecord::sawWritten(const async::WriteBuffers& out) {
  // A full sample returns before the callback, so the call that fills it is the last one to reach
  // onSample.
  if (written.size() >= sampleLimit) return;
  for (const auto& b : out) {
    const std::size_t room = sampleLimit - written.size();
    if (room == 0) break;
    written.append(static_cast<const char*>(b.data()), std::min(room, b.size()));
  }
  // Once per call, after all buffers, so the callback sees the sample with the whole write in it.
  if (onSample) onSample();
}

void tapRecord::sawRead(const void* data, std::size_t n) {
  if (read.size() >= sampleLimit || n == 0) return;
  read.append(static_cast<const char*>(data), std::min(sampleLimit - read.size(), n));
  if (onSample) onSample();
}

void tapRecord::sawEnd(end how, const boost::system::error_code& ec) {
  // The first end wins. An eof that follows our own closeWrite leaves serverEnded in place, and
  // `failure` is set only together with `failed`.
  if (ended != end::none) return;
  ended = how;
  if (how == end::failed) failure = ec.message();
}

namespace {

// The caller's handler with the bytes seen on the way; the caller's
// executor, allocator and cancellation slot pass through, so a race or a
// tear-down cancels the operation underneath as it would without the tap.
template <class OnDone>
struct seeingHandler {
  async::IoHandler inner;
  // Where the completion runs when the caller's handler has no executor of its own.
  asio::any_io_executor fallback;
  OnDone onDone;

  using executor_type = asio::any_completion_executor;
  executor_type get_executor() const noexcept { return asio::get_associated_executor(inner, fallback); }
  using allocator_type = async::IoHandler::allocator_type;
  allocator_type get_allocator() const noexcept { return inner.get_allocator(); }
  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return inner.get_cancellation_slot(); }

  void operator()(boost::system::error_code ec, std::size_t n) {
    // The record comes first: calling `inner` gives control back to the caller, who may read the
    // record or start the next operation at once.
    onDone(ec, n);
    // Moved from, so this handler can be called once only.
    std::move(inner)(ec, n);
  }
};

template <class OnDone>
seeingHandler<OnDone> seeing(async::IoHandler h, asio::any_io_executor ex, OnDone f) {
  return {std::move(h), std::move(ex), std::move(f)};
}

// An end the inspector reports: not the cancel of an operation or the
// close that our own side made.
bool isFailure(const boost::system::error_code& ec) {
  // eof is left out because the read path records it as localEnded.
  return ec && ec != asio::error::eof && ec != asio::error::operation_aborted && ec != async::ConnErrc::closed;
}

class tappedConn final : public async::StreamConn {
 public:
  tappedConn(async::StreamConnPtr inner, std::shared_ptr<tapRecord> rec)
      : inner_(std::move(inner)), rec_(std::move(rec)) {}

  boost::asio::any_io_executor executor() const override { return inner_->executor(); }
  // Notes no end: a connection closed here before anything else happened keeps `none`.
  void close() override { inner_->close(); }
  boost::asio::awaitable<boost::system::error_code> closeWrite() override {
    // Noted before the close is tried, so the end stays serverEnded even if closeWrite then
    // returns an error.
    rec_->sawEnd(tapRecord::end::serverEnded);
    co_return co_await inner_->closeWrite();
  }
  void setReadDeadline(async::Clock::time_point t) override { inner_->setReadDeadline(t); }
  void setWriteDeadline(async::Clock::time_point t) override { inner_->setWriteDeadline(t); }
  std::string remoteAddress() const override { return inner_->remoteAddress(); }
  std::string localAddress() const override { return inner_->localAddress(); }

 protected:
  void startRead(boost::asio::mutable_buffer buf, async::IoHandler handler) override {
    // The lambda copies `buf`, which is only a pointer and a length; the caller's memory has to
    // stay valid until the read completes.
    inner_->async_read_some(buf, seeing(std::move(handler), inner_->executor(),
                                        [rec = rec_, buf](boost::system::error_code ec, std::size_t n) {
                                          // Bytes and an error are looked at separately, so data
                                          // that arrives with an error is still counted and
                                          // sampled before the end is noted.
                                          if (n > 0) {
                                            rec->live->up.fetch_add(n, std::memory_order_relaxed);
                                            rec->sawRead(buf.data(), n);
                                          }
                                          if (ec == asio::error::eof) rec->sawEnd(tapRecord::end::localEnded);
                                          if (isFailure(ec)) rec->sawEnd(tapRecord::end::failed, ec);
                                        }));
  }

  void startWrite(const async::WriteBuffers& out, async::IoHandler handler) override {
    rec_->sawWritten(out);
    inner_->async_write_some(out, seeing(std::move(handler), inner_->executor(),
                                         [rec = rec_](boost::system::error_code ec, std::size_t n) {
                                           // Counts what the write reports as taken, not what was
                                           // offered. Relaxed order is enough for a plain counter
                                           // that guards no other data.
                                           rec->live->down.fetch_add(n, std::memory_order_relaxed);
                                           if (isFailure(ec)) rec->sawEnd(tapRecord::end::failed, ec);
                                         }));
  }

 private:
  async::StreamConnPtr inner_;
  std::shared_ptr<tapRecord> rec_;
};

}  // namespace

// Both pointers must be set, since they are used unchecked. A caller that keeps its own share of
// `rec` can still read it after the connection is gone.
async::StreamConnPtr tapConnection(async::StreamConnPtr conn, std::shared_ptr<tapRecord> rec) {
  return std::make_shared<tappedConn>(std::move(conn), std::move(rec));
}

}  // namespace velmora
