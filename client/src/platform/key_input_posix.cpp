/*
 * Reads key presses through a separate non-blocking open of the terminal behind standard input.
 * The constructor finds the terminal's name, opens it and hands the descriptor to Asio. Each early
 * return there leaves the stream closed, which is what ok reports and what readSome checks before
 * it waits. Once assigned, the descriptor belongs to impl and is closed with it.
 */
#include "platform/key_input.hpp"

#include "platform/console_terminal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

namespace velmora::platform {

namespace asio = boost::asio;

struct keyInput::impl {
  explicit impl(asio::any_io_executor ex) : desc(std::move(ex)) {}
  asio::posix::stream_descriptor desc;
};

keyInput::keyInput(asio::any_io_executor ex) : impl_(std::make_unique<impl>(std::move(ex))) {
  if (!stdinIsForegroundTerminal()) return;
  char name[PATH_MAX];
  if (::ttyname_r(STDIN_FILENO, name, sizeof name) != 0) return;
  // O_NOCTTY: opening must never make this terminal our controlling one.
  const int fd = ::open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  boost::system::error_code ec;
  impl_->desc.assign(fd, ec);
  // A failed assign takes no ownership, so the descriptor has to be closed here.
  if (ec) ::close(fd);
}

keyInput::~keyInput() = default;

bool keyInput::ok() const { return impl_->desc.is_open(); }

asio::awaitable<async::IoResult> keyInput::readSome(asio::mutable_buffer buf) {
  if (!impl_->desc.is_open()) co_return async::IoResult{asio::error::bad_descriptor, 0};
  auto [ec, n] = co_await impl_->desc.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
  co_return async::IoResult{ec, n};
}

}  // namespace velmora::platform
