#pragma once
// The byte-stream connection every transport provides: the control
// connection, each data connection and each origin connection are used
// through this one interface, so forwarding code is written once.
//
// It has Asio's own shape (AsyncReadStream and AsyncWriteStream), so Asio's
// and Beast's algorithms run over any connection directly, and a coroutine
// awaits an operation with no frame of its own in between. A deadline that
// passes fails the pending operation with timed_out; cancelling the
// operation's handler (the awaiting coroutine's race or tear-down) cancels
// it; a clean end of the stream is asio::error::eof, which those algorithms
// take as the end. Operations never complete inside the call that starts
// them.
//
// Thread safety: operations are started on the connection's executor, one
// read and one write outstanding at a time unless a connection says more.
// close and the deadline setters may be called from any task on any
// thread; they hop onto the executor themselves.
#include "async/tuple_token.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <boost/system/error_code.hpp>

namespace async {

using Clock = std::chrono::steady_clock;

// The zero time point means "no deadline", as for sockets.
inline constexpr Clock::time_point kNoDeadline{};

struct IoResult {
  boost::system::error_code ec;  // eof on a clean end, timed_out when a deadline passed
  std::size_t bytes = 0;
};

using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

// What one write sends: the first non-empty buffer whole, or, when it is
// small, the leading buffers gathered up to kGatherLimit bytes. A message
// written as many small pieces (a head, its fields, a chunk's size line)
// thus leaves as one write of the connection (one send, one TLS record)
// rather than one per piece; plain TCP sends them gathered without a copy.
class WriteBuffers {
 public:
  static constexpr std::size_t kGatherLimit = 64 * 1024;
  // As many as one gathered send of Asio's takes.
  static constexpr std::size_t kMaxPieces = 64;

  using value_type = boost::asio::const_buffer;
  using const_iterator = const boost::asio::const_buffer*;

  template <class ConstBuffers>
  explicit WriteBuffers(const ConstBuffers& buffers) {
    auto it = boost::asio::buffer_sequence_begin(buffers);
    const auto end = boost::asio::buffer_sequence_end(buffers);
    while (it != end && boost::asio::const_buffer(*it).size() == 0) ++it;
    if (it == end) return;
    add(boost::asio::const_buffer(*it));
    if (bytes_ >= kGatherLimit) return;
    for (++it; it != end && count_ < kMaxPieces && bytes_ < kGatherLimit; ++it) {
      const boost::asio::const_buffer b(*it);
      if (b.size() > 0) add(boost::asio::buffer(b, kGatherLimit - bytes_));
    }
  }

  const boost::asio::const_buffer* begin() const { return pieces_.data(); }
  const boost::asio::const_buffer* end() const { return pieces_.data() + count_; }
  std::size_t count() const { return count_; }
  std::size_t bytes() const { return bytes_; }

 private:
  void add(boost::asio::const_buffer b) {
    pieces_[count_++] = b;
    bytes_ += b.size();
  }

  std::array<boost::asio::const_buffer, kMaxPieces> pieces_;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};

class StreamConn : public std::enable_shared_from_this<StreamConn> {
 public:
  using executor_type = boost::asio::any_io_executor;

  virtual ~StreamConn() = default;

  virtual boost::asio::any_io_executor executor() const = 0;
  executor_type get_executor() const { return executor(); }

  // Reads at least one byte into the first non-empty buffer, or fails; an
  // empty sequence completes with 0 bytes.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, StreamConn* self, boost::asio::mutable_buffer buf) {
          self->beginRead(buf, IoHandler(std::move(handler)));
        },
        token, this, firstBuffer(buffers));
  }

  // Writes all of what WriteBuffers takes from `buffers`, or fails;
  // completes with how much that was.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, StreamConn* self, const WriteBuffers& out) {
          self->beginWrite(out, IoHandler(std::move(handler)));
        },
        token, this, WriteBuffers(buffers));
  }

  // The same two operations awaited with errors as values.
  boost::asio::awaitable<IoResult> readSome(boost::asio::mutable_buffer buf) {
    // Bytes the connection holds already are taken with no trip through
    // the event loop, which an operation would make to complete.
    if (buf.size() > 0) {
      if (auto r = readReady(buf)) co_return *r;
    }
    auto [ec, n] = co_await async_read_some(buf, kTok);
    co_return IoResult{ec, n};
  }
  // Writes all of `buf`, or fails.
  boost::asio::awaitable<IoResult> writeAll(boost::asio::const_buffer buf) {
    auto [ec, n] = co_await async_write_some(buf, kTok);
    co_return IoResult{ec, n};
  }

  // Idempotent. Pending and later operations fail.
  virtual void close() = 0;

  // Ends the sending side only: the peer reads an end of stream after what
  // was written, and reading goes on. Waits, under the write deadline, for
  // what ends the stream to be sent. A connection that cannot end one side
  // alone closes. Later writes fail.
  virtual boost::asio::awaitable<boost::system::error_code> closeWrite() {
    close();
    co_return boost::system::error_code();
  }

  // A deadline applies to the operation already waiting as well as to later
  // ones; moving it later re-arms it.
  virtual void setReadDeadline(Clock::time_point t) = 0;
  virtual void setWriteDeadline(Clock::time_point t) = 0;
  void setDeadline(Clock::time_point t) {
    setReadDeadline(t);
    setWriteDeadline(t);
  }

  virtual std::string remoteAddress() const = 0;
  virtual std::string localAddress() const = 0;

 protected:
  // A connection's read of a non-empty buffer and write of at least one
  // byte. Called on the executor; `handler` must not run before they return.
  virtual void startRead(boost::asio::mutable_buffer buf, IoHandler handler) = 0;
  virtual void startWrite(const WriteBuffers& out, IoHandler handler) = 0;
  // A read of a non-empty buffer when it needs no waiting (records already
  // received and decrypted), or nothing. Called on the executor.
  virtual std::optional<IoResult> readReady(boost::asio::mutable_buffer) { return std::nullopt; }

  // Completes `handler` from the executor's queue, for an operation that
  // has its result at once.
  void completeSoon(IoHandler handler, boost::system::error_code ec, std::size_t n = 0) {
    // Bound to the executor it is posted to, so no work is tracked (and
    // allocated for) on the type-erased handler's own.
    boost::asio::post(executor(),
                      boost::asio::bind_executor(executor(), boost::asio::append(std::move(handler), ec, n)));
  }

 private:
  template <class MutableBuffers>
  static boost::asio::mutable_buffer firstBuffer(const MutableBuffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) return b;
    }
    return {};
  }

  void beginRead(boost::asio::mutable_buffer buf, IoHandler handler) {
    if (buf.size() == 0) return completeSoon(std::move(handler), {});
    startRead(buf, std::move(handler));
  }
  void beginWrite(const WriteBuffers& out, IoHandler handler) {
    if (out.bytes() == 0) return completeSoon(std::move(handler), {});
    startWrite(out, std::move(handler));
  }
};

using StreamConnPtr = std::shared_ptr<StreamConn>;

// A connection as the next layer of a stream that owns its next layer by
// value (a WebSocket): shares the connection and forwards its operations.
class StreamHandle {
 public:
  using executor_type = StreamConn::executor_type;

  explicit StreamHandle(StreamConnPtr conn) : conn_(std::move(conn)) {}

  executor_type get_executor() const { return conn_->get_executor(); }
  const StreamConnPtr& conn() const { return conn_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return conn_->async_read_some(buffers, std::forward<Token>(token));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return conn_->async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  StreamConnPtr conn_;
};

}  // namespace async
