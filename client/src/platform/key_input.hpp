#pragma once
// Key presses from the terminal behind standard input, read from the event
// loop without blocking a thread.
//
// On POSIX systems the terminal is opened afresh rather than used through
// descriptor 0: the event loop switches its descriptor to non-blocking mode,
// and descriptors 0, 1 and 2 usually share one open terminal, which would
// make every write to standard output and standard error able to fail
// half-way. A Windows console delivers keys as input events instead, read
// only when the console says some are waiting.
#include "async/stream_conn.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <memory>

namespace velmora::platform {

// Thread safety: use from one coroutine at a time (the key reader's own).
class keyInput {
 public:
  explicit keyInput(boost::asio::any_io_executor ex);
  ~keyInput();
  keyInput(const keyInput&) = delete;
  keyInput& operator=(const keyInput&) = delete;

  // False when standard input is not a foreground terminal or could not be
  // opened; readSome then fails at once.
  bool ok() const;

  // Reads the bytes of one or more key presses.
  boost::asio::awaitable<async::IoResult> readSome(boost::asio::mutable_buffer buf);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace velmora::platform
