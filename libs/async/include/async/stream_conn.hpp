#pragma once
// The byte-stream connection every transport provides: the control
// connection, each data connection and each origin connection are used
// through this one interface, so forwarding code is written once.
//
// Thread safety: readSome and writeAll run on the connection's executor (the
// caller's coroutine is spawned there). close and the deadline setters may be
// called from any task on any thread; they hop onto the executor themselves.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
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

class StreamConn : public std::enable_shared_from_this<StreamConn> {
 public:
  virtual ~StreamConn() = default;

  virtual boost::asio::any_io_executor executor() const = 0;

  // Reads at least one byte into `buf`, or fails.
  virtual boost::asio::awaitable<IoResult> readSome(boost::asio::mutable_buffer buf) = 0;
  // Writes all of `buf`, or fails.
  virtual boost::asio::awaitable<IoResult> writeAll(boost::asio::const_buffer buf) = 0;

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
};

using StreamConnPtr = std::shared_ptr<StreamConn>;

}  // namespace async
