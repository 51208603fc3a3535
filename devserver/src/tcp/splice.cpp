/*
 * Runs the shared async splice with the server's block size and optional line-feed drop, and moves
 * a socket to another executor by handing its native descriptor to a new socket object.
 */
#include "tcp/splice.hpp"

#include "async/splice.hpp"

#include <unistd.h>

namespace devserver {

namespace asio = boost::asio;

asio::awaitable<void> splice(StatePtr st, async::StreamConnPtr a, async::StreamConnPtr b, bool dropLineFeedFromB) {
  async::SpliceOptions opts;
  opts.blockSize = kSpliceBlockSize;
  if (dropLineFeedFromB) opts.dropFirstFromB = '\n';
  co_await async::splice(std::move(a), std::move(b), st->tasks, {}, opts);
}

asio::ip::tcp::socket rehome(asio::ip::tcp::socket sock, const asio::any_io_executor& ex,
                             boost::system::error_code& ec) {
  asio::ip::tcp::socket out(ex);
  const auto ep = sock.local_endpoint(ec);
  if (ec) return out;
  // From here until assign() succeeds neither socket object owns the descriptor, so a failed
  // assign has to close it by hand or it leaks.
  const auto fd = sock.release(ec);
  if (ec) return out;
  out.assign(ep.protocol(), fd, ec);
  if (ec) ::close(fd);
  return out;
}

}  // namespace devserver
