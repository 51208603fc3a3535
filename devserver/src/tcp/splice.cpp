#include "tcp/splice.hpp"

#include "async/copy_stream.hpp"

#include <unistd.h>

namespace devserver {

namespace asio = boost::asio;

namespace {

// Larger than the client's blocks: fewer system calls per byte on the
// server's side of every forwarded connection.
constexpr std::size_t kSpliceBlockSize = 64 * 1024;

// Only the first read needs looking at; the hot loop stays copyStream's.
// A coroutine of its own, so its buffer is freed before the copy starts
// instead of staying in the frame for the life of the connection. Returns
// whether the copy should go on.
asio::awaitable<bool> forwardFirstReadWithoutLineFeed(async::StreamConn& dst, async::StreamConn& src) {
  char first[4096];
  const auto r = co_await src.readSome(asio::buffer(first));
  const std::size_t skip = r.bytes > 0 && first[0] == '\n' ? 1 : 0;
  if (r.bytes > skip) {
    const auto w = co_await dst.writeAll(asio::buffer(first + skip, r.bytes - skip));
    if (w.ec) co_return false;
  }
  co_return !r.ec;
}

}  // namespace

asio::awaitable<void> spliceOneWay(async::StreamConnPtr dst, async::StreamConnPtr src, bool dropLineFeed) {
  bool more = true;
  if (dropLineFeed) more = co_await forwardFirstReadWithoutLineFeed(*dst, *src);
  if (more) co_await async::copyStream(*dst, *src, nullptr, kSpliceBlockSize);
  // Whichever direction ends first ends the other: its next read or write
  // meets a closed connection.
  src->close();
  dst->close();
}

asio::awaitable<void> splice(StatePtr st, async::StreamConnPtr a, async::StreamConnPtr b, bool dropLineFeedFromB) {
  // Two tasks rather than one parallel group of two: the group's frames
  // would stay for the whole life of an idle pair.
  spawnTask(st, a->executor(), [a, b] { return spliceOneWay(b, a); });
  co_await spliceOneWay(a, b, dropLineFeedFromB);
}

asio::ip::tcp::socket rehome(asio::ip::tcp::socket sock, const asio::any_io_executor& ex,
                             boost::system::error_code& ec) {
  asio::ip::tcp::socket out(ex);
  const auto ep = sock.local_endpoint(ec);
  if (ec) return out;
  const auto fd = sock.release(ec);
  if (ec) return out;
  out.assign(ep.protocol(), fd, ec);
  if (ec) ::close(fd);
  return out;
}

}  // namespace devserver
